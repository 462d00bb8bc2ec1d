// Registers the kernel port I/O driver's service keys and its System
// event-log source. A key is filled only when this call created it; keys that
// already exist are left exactly as they are.
#include <cstdint>

#include "config_ui/config.h"

namespace qmr {
namespace {

constexpr const char* kDaqServiceKey = "SYSTEM\\CurrentControlSet\\Services\\QMRDAQ";
constexpr const char* kIoServiceKey = "SYSTEM\\CurrentControlSet\\Services\\QMRIO";
constexpr const char* kEventLogParentKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\";
constexpr const char* kEventLogSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\QMRIO";

constexpr uint32_t kServiceKernelDriver = 1;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDisabled = 4;
constexpr uint32_t kServiceErrorNormal = 1;
constexpr uint32_t kEventTypesSupported = 7;  // error, warning and information events
constexpr char kGroup[] = "Extended Base";
constexpr char kEventMessageFile[] = "%SystemRoot%\\System32\\IoLogMsg.dll";

bool SetDword(Library& lib, OsHandle key, const char* name, uint32_t value) {
  return lib.os->RegSetValueEx(key, name, os::kRegDword, reinterpret_cast<const uint8_t*>(&value),
                               sizeof value) == err::kSuccess;
}

bool SetText(Library& lib, OsHandle key, const char* name, uint32_t type, const char* text,
             uint32_t size) {
  return lib.os->RegSetValueEx(key, name, type, reinterpret_cast<const uint8_t*>(text), size) ==
         err::kSuccess;
}

// Creates or opens HKLM\`path`; true with the key and whether it is new.
bool CreateKey(Library& lib, const char* path, OsHandle* key, bool* created) {
  uint32_t disposition = 0;
  *key = nullptr;
  if (lib.os->RegCreateKeyEx(HkeyLocalMachine(), path, os::kRegOptionNonVolatile, os::kKeyAllAccess,
                             key, &disposition) != err::kSuccess) {
    return false;
  }
  *created = disposition == os::kRegCreatedNewKey;
  return true;
}

// One service key: 0 when it exists afterwards (filled if new), 1 when it
// cannot be created or opened or one of its values fails.
uint32_t RegisterService(Library& lib, const char* path, uint32_t start) {
  OsHandle key;
  bool created = false;
  if (!CreateKey(lib, path, &key, &created)) return 1;
  const bool ok = !created || (SetDword(lib, key, "Type", kServiceKernelDriver) &&
                               SetDword(lib, key, "Start", start) &&
                               SetText(lib, key, "Group", os::kRegSz, kGroup, sizeof kGroup) &&
                               SetDword(lib, key, "ErrorControl", kServiceErrorNormal));
  lib.os->RegCloseKey(key);
  return ok ? 0 : 1;
}

}  // namespace

uint32_t RegisterKernelService(Library& lib) {
  if (RegisterService(lib, kDaqServiceKey, kServiceDisabled) != 0) return 1;
  if (RegisterService(lib, kIoServiceKey, kServiceAutoStart) != 0) return 1;

  // The System log must exist and be writable; without it there is no source.
  OsHandle parent = nullptr;
  if (lib.os->RegOpenKeyEx(HkeyLocalMachine(), kEventLogParentKey, 0, os::kKeyAllAccess, &parent) !=
      err::kSuccess) {
    return 0;
  }
  lib.os->RegCloseKey(parent);

  OsHandle key;
  bool created = false;
  if (!CreateKey(lib, kEventLogSourceKey, &key, &created)) return 0;
  const bool ok = !created || (SetText(lib, key, "EventMessageFile", os::kRegExpandSz,
                                       kEventMessageFile, sizeof kEventMessageFile) &&
                               SetDword(lib, key, "TypesSupported", kEventTypesSupported));
  lib.os->RegCloseKey(key);
  return ok ? 0 : 1;
}

}  // namespace qmr
