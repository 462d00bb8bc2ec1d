// RegisterKernelService on the real registry of the run's Wine prefix, through
// the library's Windows backend. Each case runs against a root key of its own
// that stands in for HKEY_LOCAL_MACHINE (RegOverridePredefKey), so it starts
// from exactly the keys it sets up; one case runs on the prefix's own
// HKEY_LOCAL_MACHINE and puts back what it found.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config_ui/config.h"
#include "dispatch/library.h"

namespace {

// Paths carry no root name, so they work both under HKEY_LOCAL_MACHINE and under a test's own root
// key.
constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kEventLogSystem[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";

// "key" -> "" for a key, "key:value" -> type and data for a value.
using Tree = std::map<std::string, std::string>;

// Builds the string Dump produces for a REG_DWORD (type 4): the type, a colon, the raw bytes. The
// length is given explicitly because small numbers contain zero bytes.
std::string Dword(uint32_t v) {
  return std::string("4:") + std::string(reinterpret_cast<const char*>(&v), 4);
}
// The + 1 keeps the terminating null, which is stored as part of the value's data and so shows up
// in Dump too.
std::string Text(uint32_t type, const char* s) {
  return std::to_string(type) + ":" + std::string(s, std::strlen(s) + 1);
}

// Records the key itself, then its values, then its subkeys recursively. The result is a flat map,
// so two registry states can be compared with ==.
void Dump(HKEY key, const std::string& path, Tree* out) {
  (*out)[path] = "";
  // Both sizes are in-out parameters that the call overwrites with the actual lengths, so they are
  // set again for each value.
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameSize = sizeof name;
    BYTE data[512];
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    // Any result other than success ends the loop, normally the one for no more items. Values
    // therefore have to fit the 512-byte buffer.
    if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) {
      break;
    }
    (*out)[path + ":" + name] =
        std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(data), dataSize);
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY sub;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
      // The root has an empty path, so its children are named without a leading backslash, as in
      // "SYSTEM".
      Dump(sub, path.empty() ? name : path + "\\" + name, out);
      RegCloseKey(sub);
    }
  }
}

// RegCreateKeyExA also creates missing parent keys and simply opens a key that exists, so one call
// sets up a whole path.
void CreateKey(HKEY root, const std::string& path) {
  HKEY k;
  ASSERT_EQ(
      RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(k);
}

void SetDword(HKEY root, const std::string& path, const char* name, DWORD value) {
  HKEY k;
  ASSERT_EQ(
      RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

// The keys and values one registration adds to a registry that has the System
// event log and none of the three keys.
Tree Registered() {
  const std::string daq = std::string(kServices) + "\\QMRDAQ";
  const std::string io = std::string(kServices) + "\\QMRIO";
  const std::string source = std::string(kEventLogSystem) + "\\QMRIO";
  return {
      {daq, ""},
      {daq + ":Type", Dword(1)},
      {daq + ":Start", Dword(4)},
      {daq + ":Group", Text(REG_SZ, "Extended Base")},
      {daq + ":ErrorControl", Dword(1)},
      {io, ""},
      {io + ":Type", Dword(1)},
      {io + ":Start", Dword(2)},
      {io + ":Group", Text(REG_SZ, "Extended Base")},
      {io + ":ErrorControl", Dword(1)},
      {source, ""},
      {source + ":EventMessageFile", Text(REG_EXPAND_SZ, "%SystemRoot%\\System32\\IoLogMsg.dll")},
      {source + ":TypesSupported", Dword(7)},
  };
}

// Dump lists the keys on the way down too, so an exact comparison needs them. The entry with the
// empty name is the root itself.
Tree Parents(bool eventLog) {
  Tree t = {{"", ""}, {"SYSTEM", ""}, {"SYSTEM\\CurrentControlSet", ""}, {kServices, ""}};
  if (eventLog) {
    t[std::string(kServices) + "\\EventLog"] = "";
    t[kEventLogSystem] = "";
  }
  return t;
}

Tree Merge(Tree a, const Tree& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// Gives each test a root key under HKEY_CURRENT_USER, named after the test. Setup and Contents use
// root_ directly; only Register makes it appear as HKEY_LOCAL_MACHINE.
class OverriddenMachineKey : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "Software\\QmrConfigUiTest\\" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an aborted earlier run may have left. The result is ignored because the key is
    // normally absent.
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &root_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Passing null ends the redirection. It comes before root_ is closed, so the predefined key
    // does not still point at it.
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(root_);
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
  }
  uint32_t Register() {
    // The override affects the whole process, so it is in force only around the call under test.
    EXPECT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_), ERROR_SUCCESS);
    const uint32_t result = qmr::RegisterKernelService(lib_);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    return result;
  }
  Tree Contents() {
    Tree t;
    Dump(root_, "", &t);
    return t;
  }

  std::string path_;
  HKEY root_ = nullptr;
  qmr::Library lib_{qmr::ProcessOs(), qmr::ProcessDialogOs()};
};

TEST_F(OverriddenMachineKey, EmptyRegistryGetsExactlyTheTable) {
  CreateKey(root_, kEventLogSystem);
  EXPECT_EQ(Register(), 0u);
  // Six parent keys plus the thirteen table entries: anything extra or missing makes the maps
  // differ.
  EXPECT_EQ(Contents(), Merge(Parents(true), Registered()));
  // A second call finds all three keys and writes nothing.
  EXPECT_EQ(Register(), 0u);
  EXPECT_EQ(Contents(), Merge(Parents(true), Registered()));
}

// No key is created beforehand, so the registration itself has to make the path down to Services.
// The filter drops the three event source entries from the table.
TEST_F(OverriddenMachineKey, WithoutSystemEventLogOnlyTheServiceKeys) {
  EXPECT_EQ(Register(), 0u);
  Tree expected = Parents(false);
  for (const auto& [k, v] : Registered()) {
    if (k.find("EventLog") == std::string::npos) expected[k] = v;
  }
  EXPECT_EQ(Contents(), expected);
}

TEST_F(OverriddenMachineKey, ExistingKeysAreLeftAsTheyAre) {
  CreateKey(root_, kEventLogSystem);
  CreateKey(root_, std::string(kServices) + "\\QMRDAQ");
  // Start is 3 where the table has 2, so an overwrite would show.
  SetDword(root_, std::string(kServices) + "\\QMRIO", "Start", 3);
  CreateKey(root_, std::string(kEventLogSystem) + "\\QMRIO");
  const Tree before = Contents();
  EXPECT_EQ(Register(), 0u);
  EXPECT_EQ(Contents(), before);
}

// The prefix's own HKEY_LOCAL_MACHINE: what was missing is created with the
// table's values, what existed is untouched; afterwards the test removes
// what it created.
TEST(MachineKey, PrefixRegistry) {
  qmr::Library lib{qmr::ProcessOs(), qmr::ProcessDialogOs()};
  const std::string keys[] = {std::string(kServices) + "\\QMRDAQ",
                              std::string(kServices) + "\\QMRIO",
                              std::string(kEventLogSystem) + "\\QMRIO"};
  HKEY parent;
  const bool eventLog =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventLogSystem, 0, KEY_READ, &parent) == ERROR_SUCCESS;
  if (eventLog) RegCloseKey(parent);
  // The state is recorded before the call, so that keys already present can be compared afterwards
  // and kept.
  Tree before[3];
  bool existed[3];
  for (int i = 0; i < 3; ++i) {
    HKEY k;
    existed[i] =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, keys[i].c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (existed[i]) {
      Dump(k, keys[i], &before[i]);
      RegCloseKey(k);
    }
  }
  EXPECT_EQ(qmr::RegisterKernelService(lib), 0u);
  const Tree table = Registered();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(keys[i]);
    Tree after;
    HKEY k;
    const bool present =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, keys[i].c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (present) {
      Dump(k, keys[i], &after);
      RegCloseKey(k);
    }
    if (existed[i]) {
      EXPECT_EQ(after, before[i]);
    } else if (i == 2 && !eventLog) {
      EXPECT_FALSE(present);
    } else {
      Tree expected;
      for (const auto& [key, value] : table) {
        // Picks the key's own entry and its values. The character after the prefix must be a
        // colon, or a longer key name with the same beginning would match as well; the size test
        // first covers the key's own entry.
        if (key.rfind(keys[i], 0) == 0 &&
            (key.size() == keys[i].size() || key[keys[i].size()] == ':')) {
          expected[key] = value;
        }
      }
      EXPECT_EQ(after, expected);
      // Reached only for a key that did not exist before, so a key that was already there is not
      // deleted. The check above is an EXPECT, so the removal happens even if it fails.
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, keys[i].c_str());
    }
  }
}

}  // namespace
