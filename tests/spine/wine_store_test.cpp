// The settings store and DeviceOpen on the Windows backend, against the real
// registry of the run's Wine prefix: the device keys of numbers 901 to 909
// under HKEY_LOCAL_MACHINE, inspected with the registry API directly. No
// kernel driver serves these numbers, so their channels do not open.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "device/board_settings.h"
#include "device/device_ops.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/win32/win32_os.h"

namespace {

// Builds a path relative to HKEY_LOCAL_MACHINE, so callers pass it to the registry functions next
// to that root. The number is padded to at least three digits: ("QMRIO", 901) ends in
// QMRIO\Device901.
std::string Key(const char* service, int n) {
  char text[96];
  std::snprintf(text, sizeof text, "SYSTEM\\CurrentControlSet\\Services\\%s\\Device%03d", service,
                n);
  return text;
}

// One registry value as stored. The defaulted comparison covers both type and bytes, so a number
// stored as text, or with a different length, does not match the expected map.
struct Value {
  DWORD type = 0;
  std::vector<uint8_t> data;
  bool operator==(const Value&) const = default;
};
// Spells out the little-endian bytes that the registry returns for a REG_DWORD: 0x2A0 becomes A0
// 02 00 00.
Value Dword(uint32_t v) {
  return {REG_DWORD,
          {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
           static_cast<uint8_t>(v >> 24)}};
}
// The extra byte is the terminating zero, which has to be stored with the string for the
// comparison to hold.
Value Text(const char* s) {
  return {REG_SZ, std::vector<uint8_t>(s, s + std::strlen(s) + 1)};
}

// googletest finds this by argument-dependent lookup when a map comparison fails. The cast to int
// makes the bytes print as numbers rather than characters.
void PrintTo(const Value& v, std::ostream* os) {
  *os << "type " << v.type << ", " << v.data.size() << " bytes:";
  for (uint8_t b : v.data) *os << ' ' << static_cast<int>(b);
}

using ValueMap = std::map<std::string, Value>;

// Every value of HKLM\`path`, by name.
ValueMap Values(const std::string& path) {
  // A key that cannot be opened gives the same empty map as a key without values, so tests of a
  // key's presence use Exists instead.
  ValueMap out;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    // RegEnumValueA overwrites both sizes with the lengths it returned, so they are set again on
    // each pass. Any result other than success ends the loop, which means names are limited to 255
    // characters and data to 512 bytes.
    DWORD nameSize = sizeof name;
    BYTE data[512];
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) {
      break;
    }
    out[name] = {type, std::vector<uint8_t>(data, data + dataSize)};
  }
  RegCloseKey(key);
  return out;
}

bool Exists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// RegCreateKeyExA creates missing parent keys too, so a deep path needs one call. The ASSERT
// macros return from this helper only, not from the test that called it, and require it to return
// void.
void SetRaw(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}
void SetDword(const std::string& path, const char* name, DWORD value) {
  SetRaw(path, name, REG_DWORD, &value, sizeof value);
}

// Filter 0 is enabled, filter 1 has a frequency but is disabled, and filter 5 is enabled with
// 2,000,000, which does not fit below the enable bit 0x100000.
qmr::BoardSettings Sample() {
  qmr::BoardSettings s{};
  s.BoardID = 84;
  s.BaseAddress = 0x2A0;
  s.Interrupt = 5;
  s.IoPortCount = 32;
  s.AllowConflicts = 1;
  s.CountEdge = 1;
  s.FilterEnable[0] = 1;
  s.FilterFreq[0] = 100;
  s.FilterFreq[1] = 100;
  s.FilterEnable[5] = 1;
  s.FilterFreq[5] = 2'000'000;
  return s;
}

class WineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  // Results are ignored because most of these keys do not normally exist. Running before as well
  // as after a test also removes what an interrupted run left behind.
  static void Clean() {
    for (int n = 901; n <= 909; ++n) {
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, Key("QMRIO", n).c_str());
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, Key("QMRDAQ", n).c_str());
    }
  }
  // The number is passed through the library's CurrentDeviceNumber, which stays set afterwards.
  // The 0xA5 fill makes a field that ReadBoardSettings leaves unwritten show up in the checks.
  uint32_t Read(int n, qmr::BoardSettings& s) {
    lib.CurrentDeviceNumber = n;
    std::memset(&s, 0xA5, sizeof s);
    return qmr::ReadBoardSettings(lib, s);
  }

  qmr::Win32Os os;
  qmr::SimDialogOs dialogs;
  qmr::Library lib{os, dialogs};
};

TEST_F(WineStoreTest, WritesTheLayoutAndReadsItBack) {
  // Leftovers that the write removes: a subkey tree and a value.
  SetDword(Key("QMRIO", 907) + "\\Sub\\Deeper", "X", 1);
  SetDword(Key("QMRIO", 907), "Extra", 1);
  lib.CurrentDeviceNumber = 907;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, Sample()), 0u);

  const ValueMap expected = {
      {"DeviceName", Text("TRX-517 I/O=2a0H")},
      {"DriverName", Text("qmr517.dll")},
      {"KernelKey", Text("QMRIO")},
      {"BaseAddress", Dword(0x2A0)},
      {"BoardID", Dword(84)},
      {"IoPortCount", Dword(32)},
      {"AllowConflicts", Dword(1)},
      {"Interrupt", Dword(5)},
      {"CountEdge", Dword(1)},
      {"Filter0", Dword(0x100000 + 100)},
      {"Filter1", Dword(100)},
      {"Filter2", Dword(0)},
      {"Filter3", Dword(0)},
      {"Filter4", Dword(0)},
      {"Filter5", Dword(0x1FFFFF)},
  };
  // Comparing the whole map also proves that Extra is gone. Filter0 is 0x100000 + 100 because the
  // enable flag shares the value with the frequency; Filter5 is 0x1FFFFF because 2,000,000 is
  // capped at 0xFFFFF before the flag is added.
  EXPECT_EQ(Values(Key("QMRIO", 907)), expected);
  EXPECT_FALSE(Exists(Key("QMRIO", 907) + "\\Sub"));
  EXPECT_EQ(Values(Key("QMRDAQ", 907)), (ValueMap{{"DeviceName", Text("TRX-517 I/O=2a0H")},
                                                  {"DriverName", Text("qmr517.dll")},
                                                  {"KernelKey", Text("QMRIO")},
                                                  {"BoardID", Dword(84)}}));

  qmr::BoardSettings back;
  ASSERT_EQ(Read(907, back), 0u);
  EXPECT_EQ(back.BaseAddress, 0x2A0);
  EXPECT_EQ(back.Interrupt, 5);
  EXPECT_EQ(back.CountEdge, 1);
  EXPECT_EQ(back.FilterEnable[0], 1);
  EXPECT_EQ(back.FilterFreq[0], 100u);
  EXPECT_EQ(back.FilterEnable[1], 0);
  EXPECT_EQ(back.FilterFreq[1], 100u);
  EXPECT_EQ(back.FilterEnable[5], 1);
  EXPECT_EQ(back.FilterFreq[5], 0xFFFFFu);
}

TEST_F(WineStoreTest, ReadFailuresAndDefaults) {
  // 77 differs from the stored 84, so the checks can tell a fallback to the configured id from a
  // value read from the registry.
  lib.ConfiguredBoardId = 77;
  qmr::BoardSettings s;
  EXPECT_EQ(Read(901, s), 1u) << "no key";
  EXPECT_EQ(s.BoardID, 77u);
  EXPECT_EQ(s.BaseAddress, 0x240);
  EXPECT_EQ(s.Interrupt, 2);
  EXPECT_EQ(s.IoPortCount, 32);
  EXPECT_EQ(s.AllowConflicts, 1);
  EXPECT_EQ(s.CountEdge, 0);
  EXPECT_EQ(s.FilterEnable[0], 0);
  EXPECT_EQ(s.FilterFreq[0], 0u);

  lib.CurrentDeviceNumber = 902;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, Sample()), 0u);
  // One missing filter value makes the read return 1 and drops the filters as a group: filter 0
  // was stored enabled at 100 but comes back as 0 and 0, while the base address and CountEdge keep
  // their stored values.
  RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, Key("QMRIO", 902).c_str(), "Filter5");
  EXPECT_EQ(Read(902, s), 1u) << "no Filter5";
  EXPECT_EQ(s.BaseAddress, 0x2A0);
  EXPECT_EQ(s.CountEdge, 1);
  EXPECT_EQ(s.FilterEnable[0], 0);
  EXPECT_EQ(s.FilterFreq[0], 0u);

  const uint8_t eight[8] = {84, 0, 0, 0, 0, 0, 0, 0};
  // Puts Filter5 back so that BoardID is the only value left to fail. Its first four bytes would
  // read as 84, so getting 77 shows that they were not used.
  SetRaw(Key("QMRIO", 902), "Filter5", REG_DWORD, "\0\0\0\0", 4);
  SetRaw(Key("QMRIO", 902), "BoardID", REG_BINARY, eight, 8);
  EXPECT_EQ(Read(902, s), 1u) << "8-byte BoardID";
  EXPECT_EQ(s.BaseAddress, 0x2A0);
  EXPECT_EQ(s.BoardID, 77u);

  SetDword(Key("QMRIO", 902), "BoardID", 84);
  SetDword(Key("QMRIO", 902), "BaseAddress", 0x12345);
  EXPECT_EQ(Read(902, s), 0u);
  // The stored 32-bit value is cut to the 16-bit field without an error: 0x12345 becomes 0x2345.
  EXPECT_EQ(s.BaseAddress, 0x2345);
}

TEST_F(WineStoreTest, DeleteKeyTreeOnTheRealRegistry) {
  const std::string top = Key("QMRIO", 903);
  for (const char* sub : {"\\A\\B\\C", "\\A\\B2", "\\D"}) SetDword(top + sub, "V", 1);
  HKEY services;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QMRIO", 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  // The empty name comes first: the later success on Device903 shows that neither refused call
  // removed the tree. 1010 equals ERROR_BADKEY and 2 equals ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(qmr::DeleteKeyTree(lib, services, ""), 1010);
  EXPECT_EQ(qmr::DeleteKeyTree(lib, services, "Device904"), 2);
  EXPECT_EQ(qmr::DeleteKeyTree(lib, services, "Device903"), 0);
  RegCloseKey(services);
  EXPECT_FALSE(Exists(top));
}

// No kernel driver serves the device: 26, nothing stays behind, and the
// next open tries the channel again.
TEST_F(WineStoreTest, DeviceOpenWithoutKernelDriverGivesTwentySix) {
  lib.CurrentDeviceNumber = 905;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, Sample()), 0u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The marker value shows that a failed open does not write to the caller's handle.
    uint32_t handle = 0xDEADBEEF;
    EXPECT_EQ(qmr::DeviceOpen(lib, 905, &handle), 26u);
    EXPECT_EQ(handle, 0xDEADBEEFu);
    EXPECT_EQ(lib.OpenDeviceList, nullptr);
  }
  uint32_t handle = 0xDEADBEEF;
  EXPECT_EQ(qmr::DeviceOpen(lib, 906, &handle), 2u) << "no settings";
}

}  // namespace
