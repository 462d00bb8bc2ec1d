// Module over LoadLibraryA/GetProcAddress, for qmr517.dll.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "panel/host.h"

namespace panel {
namespace {

class Win32Module : public Module {
 public:
  Win32Module(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
  // The library stays loaded until the process ends (it releases nothing
  // when it is unloaded).
  ~Win32Module() override = default;
  void* Find(const char* name) override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }
  std::string Path() const override { return path_; }

 private:
  HMODULE module_;
  std::string path_;
};

std::string ExecutableDir() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string p(buf, n);
  auto slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

bool UsesDecoratedNames() {
  return true;
}

std::unique_ptr<Module> OpenModule(const std::string& path, std::string* error) {
  std::vector<std::string> candidates;
  if (!path.empty()) {
    candidates.push_back(path);
  } else {
    if (const char* env = std::getenv("TRX517_LIBRARY"); env && *env) candidates.push_back(env);
    std::string dir = ExecutableDir();
    candidates.push_back(dir + "\\qmr517.dll");
    candidates.push_back(dir + "\\..\\qmr517.dll");
  }
  std::string reasons;
  for (const auto& c : candidates) {
    if (HMODULE m = LoadLibraryA(c.c_str())) return std::make_unique<Win32Module>(m, c);
    reasons += "\n  " + c + ": error " + std::to_string(GetLastError());
    if (!path.empty()) break;
  }
  *error = "cannot load the driver library:" + reasons;
  return nullptr;
}

// No converter is looked for under Windows: the SVG is the picture.
bool ConvertSvgToPng(const std::string&, const std::string&, std::string*) {
  return false;
}

// The card and its state live in the kernel driver; the registry is the real one.
std::string DefaultStatePath() {
  return "";
}

}  // namespace panel
