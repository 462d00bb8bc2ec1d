// The panel's platform pieces: loading the driver library and finding its
// exports, and the few host services the commands use. host_posix.cpp (dlopen)
// and host_win32.cpp (LoadLibraryA) implement them; CMake picks one.
#pragma once

#include <memory>
#include <string>

namespace panel {

class Module {
 public:
  virtual ~Module() = default;
  // The address of export `name`, or null.
  virtual void* Find(const char* name) = 0;
  // Where the module was loaded from.
  virtual std::string Path() const = 0;
};

// Opens the library at `path` ("" for the default: next to the panel, then the
// build tree's top). Null with `error` set when it cannot be loaded.
std::unique_ptr<Module> OpenModule(const std::string& path, std::string* error);

// True where the library exports its seven stdcall raw-port, generator and
// CounterConfig operations under decorated names (_WritePortByte@12, ...).
bool UsesDecoratedNames();

// Converts an SVG file to PNG with a converter found on this host
// (rsvg-convert, ImageMagick's convert). False when there is none or it fails;
// `tool` names the converter used.
bool ConvertSvgToPng(const std::string& svg, const std::string& png, std::string* tool);

// The default file of the simulated card's state ("" where there is none).
std::string DefaultStatePath();

}  // namespace panel
