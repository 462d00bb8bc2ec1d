// The board settings in the registry: the device settings key
// HKLM\SYSTEM\CurrentControlSet\Services\QMRIO\DeviceNNN, which is read back,
// and the device entry key HKLM\SYSTEM\CurrentControlSet\Services\QMRDAQ\DeviceNNN,
// which is only written. Every 16-bit field is stored as a 4-byte REG_DWORD.
#include "device/board_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dispatch/library.h"
#include "platform/os.h"

namespace qmr {
namespace {

constexpr char kIoServiceKeyPath[] = "SYSTEM\\CurrentControlSet\\Services\\QMRIO";
constexpr char kDaqServiceKeyPath[] = "SYSTEM\\CurrentControlSet\\Services\\QMRDAQ";
constexpr char kDriverName[] = "qmr517.dll";
constexpr char kKernelKey[] = "QMRIO";
constexpr const char* kFilterValueNames[kChannelCount] = {"Filter0", "Filter1", "Filter2",
                                                          "Filter3", "Filter4", "Filter5"};
constexpr uint32_t kFilterFreqMask = 0xFFFFF;    // bits 0-19: the frequency in Hz
constexpr uint32_t kFilterEnableBit = 0x100000;  // bit 20: the filter is on

// The service key path, "\Device" and the number with at least three digits
// (Device007, Device1234). The longest number fits with room to spare.
constexpr size_t kDeviceKeyPathSize = 64;
// "TRX-517 I/O=" and up to four hex digits, "H" and the NUL.
constexpr size_t kDeviceNameSize = 20;

void FormatDeviceKeyPath(char (&path)[kDeviceKeyPathSize], const char* serviceKey,
                         int32_t deviceNumber) {
  std::snprintf(path, sizeof path, "%s\\Device%03d", serviceKey, static_cast<int>(deviceNumber));
}

void FormatDeviceName(char (&text)[kDeviceNameSize], uint16_t baseAddress) {
  std::snprintf(text, sizeof text, "TRX-517 I/O=%xH", static_cast<unsigned>(baseAddress));
}

uint32_t PackFilter(uint16_t enable, uint32_t frequency) {
  // The format holds 20 bits of frequency; a larger one is stored as the
  // largest it holds instead of spilling into the enable bit and above.
  uint32_t value = frequency > kFilterFreqMask ? kFilterFreqMask : frequency;
  if (enable != 0) value |= kFilterEnableBit;
  return value;
}

void UnpackFilter(uint32_t packed, uint16_t& enable, uint32_t& frequency) {
  enable = (packed & kFilterEnableBit) != 0 ? 1 : 0;
  frequency = packed & kFilterFreqMask;
}

// Reads one value into a 32-bit temporary. The query offers four bytes, so a
// value that is missing or longer fails; the type is not looked at. A shorter
// value leaves the bytes it does not fill at 0.
bool ReadValue(Library& lib, OsHandle key, const char* name, uint32_t& out) {
  uint32_t temp = 0;
  uint32_t size = sizeof temp;
  if (lib.os->RegQueryValueEx(key, name, nullptr, reinterpret_cast<uint8_t*>(&temp), &size) !=
      err::kSuccess) {
    return false;
  }
  out = temp;
  return true;
}

bool ReadField(Library& lib, OsHandle key, const char* name, uint16_t& field) {
  uint32_t value = 0;
  if (!ReadValue(lib, key, name, value)) return false;
  field = static_cast<uint16_t>(value);
  return true;
}

bool ReadField(Library& lib, OsHandle key, const char* name, uint32_t& field) {
  return ReadValue(lib, key, name, field);
}

// One number as a 4-byte REG_DWORD, whatever the width of its field.
bool WriteNumber(Library& lib, OsHandle key, const char* name, uint32_t value) {
  return lib.os->RegSetValueEx(key, name, os::kRegDword, reinterpret_cast<const uint8_t*>(&value),
                               sizeof value) == err::kSuccess;
}

// A REG_SZ whose size counts the terminating NUL.
bool WriteText(Library& lib, OsHandle key, const char* name, const char* text) {
  return lib.os->RegSetValueEx(key, name, os::kRegSz, reinterpret_cast<const uint8_t*>(text),
                               static_cast<uint32_t>(std::strlen(text) + 1)) == err::kSuccess;
}

// Deletes HKLM\`path` with everything below it (a missing key is fine) and
// creates it afresh. Null when the key cannot be created.
OsHandle RecreateKey(Library& lib, const char* path) {
  DeleteKeyTree(lib, HkeyLocalMachine(), path);
  OsHandle key = nullptr;
  if (lib.os->RegCreateKeyEx(HkeyLocalMachine(), path, os::kRegOptionNonVolatile, os::kKeyAllAccess,
                             &key, nullptr) != err::kSuccess) {
    return nullptr;
  }
  return key;
}

void SetDefaults(const Library& lib, BoardSettings& s) {
  s.Interrupt = 2;
  s.BoardID = lib.ConfiguredBoardId;
  s.CountEdge = 0;
  s.BaseAddress = 0x240;
  s.IoPortCount = 32;
  s.AllowConflicts = 1;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    s.FilterEnable[ch] = 0;
    s.FilterFreq[ch] = 0;
  }
}

}  // namespace

uint32_t ReadBoardSettings(Library& lib, BoardSettings& settings) {
  SetDefaults(lib, settings);

  char path[kDeviceKeyPathSize];
  FormatDeviceKeyPath(path, kIoServiceKeyPath, lib.CurrentDeviceNumber);
  OsHandle key = nullptr;
  if (lib.os->RegOpenKeyEx(HkeyLocalMachine(), path, 0, os::kKeyRead, &key) != err::kSuccess) {
    return 1;
  }

  uint32_t filters[kChannelCount] = {};
  bool ok = ReadField(lib, key, "BaseAddress", settings.BaseAddress) &&
            ReadField(lib, key, "BoardID", settings.BoardID) &&
            ReadField(lib, key, "IoPortCount", settings.IoPortCount) &&
            ReadField(lib, key, "AllowConflicts", settings.AllowConflicts) &&
            ReadField(lib, key, "Interrupt", settings.Interrupt) &&
            ReadField(lib, key, "CountEdge", settings.CountEdge);
  for (int ch = 0; ok && ch < kChannelCount; ++ch) {
    ok = ReadValue(lib, key, kFilterValueNames[ch], filters[ch]);
  }
  if (ok) {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      UnpackFilter(filters[ch], settings.FilterEnable[ch], settings.FilterFreq[ch]);
    }
  }
  lib.os->RegCloseKey(key);
  return ok ? 0 : 1;
}

uint32_t WriteBoardSettings(Library& lib, const BoardSettings& settings) {
  char deviceName[kDeviceNameSize];
  FormatDeviceName(deviceName, settings.BaseAddress);
  char path[kDeviceKeyPathSize];

  // The device entry key.
  FormatDeviceKeyPath(path, kDaqServiceKeyPath, lib.CurrentDeviceNumber);
  OsHandle key = RecreateKey(lib, path);
  if (key == nullptr) return 1;
  WriteText(lib, key, "DeviceName", deviceName);
  WriteText(lib, key, "DriverName", kDriverName);
  if (!WriteText(lib, key, "KernelKey", kKernelKey) ||
      !WriteNumber(lib, key, "BoardID", settings.BoardID)) {
    lib.os->RegCloseKey(key);
    return 1;
  }
  lib.os->RegCloseKey(key);

  // The device settings key.
  FormatDeviceKeyPath(path, kIoServiceKeyPath, lib.CurrentDeviceNumber);
  key = RecreateKey(lib, path);
  if (key == nullptr) return 1;
  WriteText(lib, key, "DeviceName", deviceName);
  WriteText(lib, key, "DriverName", kDriverName);
  if (!WriteText(lib, key, "KernelKey", kKernelKey)) {
    lib.os->RegCloseKey(key);
    return 1;
  }
  uint32_t filters[kChannelCount];
  for (int ch = 0; ch < kChannelCount; ++ch) {
    filters[ch] = PackFilter(settings.FilterEnable[ch], settings.FilterFreq[ch]);
  }
  bool ok = WriteNumber(lib, key, "BaseAddress", settings.BaseAddress) &&
            WriteNumber(lib, key, "BoardID", settings.BoardID) &&
            WriteNumber(lib, key, "IoPortCount", settings.IoPortCount) &&
            WriteNumber(lib, key, "AllowConflicts", settings.AllowConflicts) &&
            WriteNumber(lib, key, "Interrupt", settings.Interrupt) &&
            WriteNumber(lib, key, "CountEdge", settings.CountEdge);
  for (int ch = 0; ok && ch < kChannelCount; ++ch) {
    ok = WriteNumber(lib, key, kFilterValueNames[ch], filters[ch]);
  }
  lib.os->RegCloseKey(key);
  return ok ? 0 : 1;
}

int32_t DeleteKeyTree(Library& lib, void* parent, const char* subKey) {
  if (subKey == nullptr || subKey[0] == '\0') return static_cast<int32_t>(err::kBadKey);
  OsHandle key = nullptr;
  int32_t rc =
      lib.os->RegOpenKeyEx(parent, subKey, 0, os::kDelete | os::kKeyEnumerateSubKeys, &key);
  if (rc != err::kSuccess) return rc;
  for (;;) {
    char name[256];
    uint32_t size = sizeof name;
    rc = lib.os->RegEnumKeyEx(key, 0, name, &size);
    if (rc == static_cast<int32_t>(err::kNoMoreItems)) {
      rc = lib.os->RegDeleteKey(parent, subKey);
      lib.os->RegCloseKey(key);
      return rc;
    }
    if (rc == err::kSuccess) rc = DeleteKeyTree(lib, key, name);
    if (rc != err::kSuccess) {
      lib.os->RegCloseKey(key);
      return rc;
    }
  }
}

}  // namespace qmr
