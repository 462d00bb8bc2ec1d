// Module over dlopen, for the native libqmr517.so.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "panel/host.h"

namespace panel {
namespace {

class PosixModule : public Module {
 public:
  PosixModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // The library stays loaded until the process ends: it releases nothing
  // when it is unloaded (open records stay where they are), so unloading it
  // would only cut its memory loose.
  ~PosixModule() override = default;
  void* Find(const char* name) override { return dlsym(handle_, name); }
  std::string Path() const override { return path_; }

 private:
  void* handle_;
  std::string path_;
};

// readlink writes no terminating null, so one byte of buf is held back for it. A failed read gives
// ".", and a program in the root directory gives an empty string, which still joins to
// /libqmr517.so.
std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

bool UsesDecoratedNames() {
  return false;
}

// Tries the candidates in order and takes the first that loads. A given path is the sole
// candidate, so a bad one is reported and not replaced by a default library.
std::unique_ptr<Module> OpenModule(const std::string& path, std::string* error) {
  std::vector<std::string> candidates;
  if (!path.empty()) {
    candidates.push_back(path);
  } else {
    if (const char* env = std::getenv("TRX517_LIBRARY"); env && *env) candidates.push_back(env);
    std::string dir = ExecutableDir();
    candidates.push_back(dir + "/libqmr517.so");
    candidates.push_back(dir + "/../libqmr517.so");
#ifdef PANEL_LIBRARY_PATH
    candidates.push_back(PANEL_LIBRARY_PATH);
#endif
  }
  std::string reasons;
  for (const auto& c : candidates) {
    // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load and not a
    // later call.
    if (void* h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return std::make_unique<PosixModule>(h, c);
    }
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* e = dlerror();
    reasons += "\n  " + c + ": " + (e ? e : "cannot load");
    if (!path.empty()) break;
  }
  *error = "cannot load the driver library:" + reasons;
  return nullptr;
}

bool ConvertSvgToPng(const std::string& svg, const std::string& png, std::string* tool) {
  auto quote = [](const std::string& s) {
    std::string q = "'";
    // Within single quotes the shell takes everything but a quote literally. A quote therefore
    // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const char* const tools[][2] = {{"rsvg-convert", "rsvg-convert -o %2 %1"},
                                  {"convert", "convert %1 %2"}};
  for (const auto& t : tools) {
    std::string probe = std::string("command -v ") + t[0] + " >/dev/null 2>&1";
    // A tool that is not installed, or one that fails below, makes way for the next.
    if (std::system(probe.c_str()) != 0) continue;
    std::string cmd = t[1];
    cmd.replace(cmd.find("%1"), 2, quote(svg));
    cmd.replace(cmd.find("%2"), 2, quote(png));
    cmd += " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      *tool = t[0];
      return true;
    }
  }
  return false;
}

// TRX517_SIM_STATE names the file itself, while the other variables give a base directory:
// HOME=/home/u yields /home/u/.local/state/trx517/sim-state. A variable set to nothing counts as
// unset.
std::string DefaultStatePath() {
  if (const char* env = std::getenv("TRX517_SIM_STATE"); env && *env) return env;
  std::string base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/state";
  } else {
    base = "/tmp";
  }
  return base + "/trx517/sim-state";
}

}  // namespace panel
