// The board settings store: the registry layout written value by value, what
// the reader makes of every value and of missing or odd ones, the writer's
// failures, and DeleteKeyTree.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/spine/spine_fixture.h"

namespace spine_test {
namespace {

using qmr::BoardSettings;
using qmr::SimRegValue;

// Builds the four bytes low byte first, whatever the host's own order: 0x2A0 becomes A0 02 00 00.
std::vector<uint8_t> Dword(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
SimRegValue DwordValue(uint32_t v) {
  return {qmr::os::kRegDword, Dword(v)};
}
// The stored size of a registry string includes its closing zero, so it is added here; "QMRIO" is
// six bytes. A writer that left the zero out would fail the comparison.
SimRegValue Text(const std::string& s) {
  std::vector<uint8_t> bytes(s.begin(), s.end());
  bytes.push_back(0);
  return {qmr::os::kRegSz, bytes};
}

// Goes member by member because Read fills the whole structure with 0xA5 first, so padding bytes
// could differ even when every setting agrees.
void ExpectSameSettings(const BoardSettings& a, const BoardSettings& b) {
  EXPECT_EQ(a.BoardID, b.BoardID);
  EXPECT_EQ(a.BaseAddress, b.BaseAddress);
  EXPECT_EQ(a.Interrupt, b.Interrupt);
  EXPECT_EQ(a.IoPortCount, b.IoPortCount);
  EXPECT_EQ(a.AllowConflicts, b.AllowConflicts);
  EXPECT_EQ(a.CountEdge, b.CountEdge);
  for (int ch = 0; ch < qmr::kChannelCount; ++ch) {
    EXPECT_EQ(a.FilterEnable[ch], b.FilterEnable[ch]) << "channel " << ch;
    EXPECT_EQ(a.FilterFreq[ch], b.FilterFreq[ch]) << "channel " << ch;
  }
}

// What ReadBoardSettings leaves when nothing could be read.
BoardSettings Defaults(uint32_t boardId) {
  // Empty braces set every member to zero, so CountEdge and the filters need no line of their own.
  // The board number is a parameter because the reader takes its default from the library's
  // ConfiguredBoardId.
  BoardSettings s{};
  s.BoardID = boardId;
  s.BaseAddress = 0x240;
  s.Interrupt = 2;
  s.IoPortCount = 32;
  s.AllowConflicts = 1;
  return s;
}

class SettingsTest : public SpineTest {
 protected:
  // The fields differ from those in Defaults, for example 24 ports against 32, so a value that was
  // not really read shows up. The filters cover on with a frequency (0, 5), off with one (1, 4),
  // on with zero (2) and off with zero (3).
  BoardSettings Sample() {
    BoardSettings s = CardSettings(0x2A0);
    s.IoPortCount = 24;
    s.AllowConflicts = 0;
    s.CountEdge = 1;
    s.FilterEnable[0] = 1;
    s.FilterFreq[0] = 100;
    s.FilterFreq[1] = 100;  // off, with a frequency
    s.FilterEnable[2] = 1;
    // 1,048,575 is 0xFFFFF, the largest frequency that fits in 20 bits.
    s.FilterFreq[4] = 1'048'575;
    s.FilterEnable[5] = 1;
    s.FilterFreq[5] = 312'000;
    return s;
  }
  // The reader finds its registry key through lib.CurrentDeviceNumber, so the device has to be set
  // before the call.
  uint32_t Read(int device, BoardSettings& s) {
    lib.CurrentDeviceNumber = device;
    std::memset(&s, 0xA5, sizeof s);  // the reader must set every field
    return qmr::ReadBoardSettings(lib, s);
  }
};

TEST_F(SettingsTest, WritesBothKeysValueByValueAndReadsThemBack) {
  const BoardSettings s = Sample();
  // WriteBoardSettings takes no device argument; this member decides which DeviceNNN keys it
  // replaces.
  lib.CurrentDeviceNumber = 7;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, s), 0u);

  const std::string io = IoKey(7);
  // Spells the path out in full, so that a mistake in the IoKey helper cannot hide a matching one
  // in the writer. The number is padded to three digits.
  EXPECT_EQ(io, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device007");
  // The address in DeviceName is lower-case hex without padding. A filter value packs two
  // settings: bit 20 is the enable and the low 20 bits are the frequency, so channel 0, on at 100,
  // is 0x100000 + 100, and channel 1, off at 100, is plain 100.
  const std::vector<std::pair<std::string, SimRegValue>> expected = {
      {"DeviceName", Text("TRX-517 I/O=2a0H")},
      {"DriverName", Text("qmr517.dll")},
      {"KernelKey", Text("QMRIO")},
      {"BaseAddress", DwordValue(0x2A0)},
      {"BoardID", DwordValue(84)},
      {"IoPortCount", DwordValue(24)},
      {"AllowConflicts", DwordValue(0)},
      {"Interrupt", DwordValue(5)},
      {"CountEdge", DwordValue(1)},
      {"Filter0", DwordValue(0x100000 + 100)},
      {"Filter1", DwordValue(100)},
      {"Filter2", DwordValue(0x100000)},
      {"Filter3", DwordValue(0)},
      {"Filter4", DwordValue(0xFFFFF)},
      {"Filter5", DwordValue(0x100000 + 312'000)},
  };
  // Comparing the number of names catches a value too many, which the loop over the expected ones
  // would not notice.
  EXPECT_EQ(os.ValueNames(io).size(), expected.size());
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(os.GetValue(io, name), value) << name;
  }
  EXPECT_TRUE(os.SubKeys(io).empty());

  const std::string daq = DaqKey(7);
  // The second key holds a short entry of four values; the port, interrupt and filter settings are
  // kept under the first key alone.
  EXPECT_EQ(os.ValueNames(daq).size(), 4u);
  EXPECT_EQ(os.GetValue(daq, "DeviceName"), Text("TRX-517 I/O=2a0H"));
  EXPECT_EQ(os.GetValue(daq, "DriverName"), Text("qmr517.dll"));
  EXPECT_EQ(os.GetValue(daq, "KernelKey"), Text("QMRIO"));
  EXPECT_EQ(os.GetValue(daq, "BoardID"), DwordValue(84));
  EXPECT_EQ(os.LiveKeyHandles(), 0u);

  BoardSettings back;
  ASSERT_EQ(Read(7, back), 0u);
  ExpectSameSettings(back, s);
  EXPECT_EQ(os.LiveKeyHandles(), 0u);
}

TEST_F(SettingsTest, KeyNamesAndDeviceNameText) {
  BoardSettings s = CardSettings(0);
  // Four digits are written in full: the padding to three is a minimum width, not a limit.
  lib.CurrentDeviceNumber = 1234;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, s), 0u);
  EXPECT_TRUE(os.KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device1234"));
  EXPECT_TRUE(os.KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRDAQ\\Device1234"));
  // An address of 0 still prints one digit, and 0xFFFF below prints four, which covers both ends
  // of the 16-bit range.
  EXPECT_EQ(os.GetValue(IoKey(1234), "DeviceName"), Text("TRX-517 I/O=0H"));

  s = CardSettings(0xFFFF);
  lib.CurrentDeviceNumber = 0;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, s), 0u);
  EXPECT_EQ(os.GetValue(IoKey(0), "DeviceName"), Text("TRX-517 I/O=ffffH"));
  EXPECT_EQ(os.GetValue(DaqKey(0), "DeviceName"), Text("TRX-517 I/O=ffffH"));
}

// A frequency the 20 bits cannot hold is stored as the largest they hold; the
// enable bit stays as it is and nothing reaches bits 21 and above.
TEST_F(SettingsTest, FilterFrequencyBeyondTwentyBitsIsStoredAsTheLargest) {
  BoardSettings s = CardSettings();
  // 1,048,576 is exactly bit 20. Stored as it is, it would read back as an enabled filter with
  // frequency 0.
  s.FilterFreq[0] = 1'048'576;
  s.FilterEnable[1] = 1;
  s.FilterFreq[1] = 0xFFFFFFFF;
  // 3,000,000 is 0x2DC6C0. Cutting it to 20 bits would give 0xDC6C0, so the expected 0xFFFFF tells
  // capping from masking.
  s.FilterFreq[2] = 3'000'000;
  lib.CurrentDeviceNumber = 0;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, s), 0u);
  EXPECT_EQ(os.GetDword(IoKey(0), "Filter0"), 0xFFFFFu);
  // The enable bit 0x100000 joined with the capped 0xFFFFF; without the cap, bits 21 to 31 would
  // be set as well.
  EXPECT_EQ(os.GetDword(IoKey(0), "Filter1"), 0x1FFFFFu);
  EXPECT_EQ(os.GetDword(IoKey(0), "Filter2"), 0xFFFFFu);
  BoardSettings back;
  ASSERT_EQ(Read(0, back), 0u);
  EXPECT_EQ(back.FilterEnable[0], 0);
  EXPECT_EQ(back.FilterEnable[1], 1);
  EXPECT_EQ(back.FilterFreq[1], 0xFFFFFu);
}

TEST_F(SettingsTest, WritingReplacesEverythingUnderBothKeys) {
  os.SetDword(IoKey(3), "Extra", 1);
  // Two levels of subkeys, because a registry key that still has subkeys cannot be removed in one
  // step; the old tree has to be emptied from the bottom.
  os.SetDword(IoKey(3) + "\\Sub\\Deeper", "X", 2);
  os.SetDword(DaqKey(3), "Extra", 3);
  os.SetDword(DaqKey(3) + "\\Sub", "Y", 4);
  // Belongs to device 4 and must survive a write for device 3.
  os.SetDword(IoKey(4), "Neighbour", 5);
  lib.CurrentDeviceNumber = 3;
  ASSERT_EQ(qmr::WriteBoardSettings(lib, CardSettings()), 0u);
  EXPECT_TRUE(os.SubKeys(IoKey(3)).empty());
  EXPECT_TRUE(os.SubKeys(DaqKey(3)).empty());
  EXPECT_FALSE(os.GetValue(IoKey(3), "Extra"));
  EXPECT_FALSE(os.GetValue(DaqKey(3), "Extra"));
  EXPECT_EQ(os.ValueNames(IoKey(3)).size(), 15u);
  EXPECT_EQ(os.GetDword(IoKey(4), "Neighbour"), 5u);
}

TEST_F(SettingsTest, MissingKeyGivesOneAndTheDefaults) {
  // 77 differs from the 84 that the stored settings use, so finding it in the result shows that
  // the default board number comes from the library.
  lib.ConfiguredBoardId = 77;
  BoardSettings s;
  EXPECT_EQ(Read(0, s), 1u);
  ExpectSameSettings(s, Defaults(77));
  EXPECT_EQ(os.LiveKeyHandles(), 0u);
}

// Values are read in a fixed order; the first that fails ends the read. The
// values before it keep what was read, the filters stay off and 0.
TEST_F(SettingsTest, AFailingValueStopsTheReadThere) {
  lib.ConfiguredBoardId = 84;
  BoardSettings stored = Sample();
  // 9 differs from ConfiguredBoardId, so the result tells whether BoardID was read from the
  // registry or kept its default.
  stored.BoardID = 9;

  StoreSettings(1, stored);
  // Filter5 is the last value read. Filter0 to Filter4 are still present, some of them not zero,
  // yet the result must show them off and 0: the filters are handed over together or not at all.
  os.DeleteValue(IoKey(1), "Filter5");
  BoardSettings s;
  EXPECT_EQ(Read(1, s), 1u);
  BoardSettings expected = Defaults(84);
  expected.BoardID = 9;
  expected.BaseAddress = 0x2A0;
  expected.IoPortCount = 24;
  expected.AllowConflicts = 0;
  expected.Interrupt = 5;
  expected.CountEdge = 1;
  ExpectSameSettings(s, expected);

  // An 8-byte BoardID fails the read after BaseAddress.
  StoreSettings(2, stored);
  // Eight bytes are more than a 32-bit value can take, so the read fails here. BaseAddress comes
  // earlier and keeps 0x2A0, while the port count and everything after it stay at their defaults.
  os.SetValue(IoKey(2), "BoardID", qmr::os::kRegBinary, {9, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Read(2, s), 1u);
  expected = Defaults(84);
  expected.BaseAddress = 0x2A0;
  ExpectSameSettings(s, expected);

  // A missing CountEdge keeps Interrupt.
  StoreSettings(3, stored);
  os.DeleteValue(IoKey(3), "CountEdge");
  EXPECT_EQ(Read(3, s), 1u);
  EXPECT_EQ(s.Interrupt, 5);
  // The stored sample has CountEdge 1, so 0 here is the default and not a value that was read.
  EXPECT_EQ(s.CountEdge, 0);
  EXPECT_EQ(os.LiveKeyHandles(), 0u);
}

TEST_F(SettingsTest, ValuesAreTakenAsTheyAre) {
  StoreSettings(0, CardSettings());
  const std::string key = IoKey(0);
  os.SetDword(key, "BaseAddress", 0x12345);                            // low 16 bits
  os.SetValue(key, "IoPortCount", qmr::os::kRegBinary, {0x18, 0x00});  // short: rest 0
  os.SetValue(key, "BoardID", qmr::os::kRegBinary, {84});              // one byte, any type
  os.SetDword(key, "Filter2", 0x100000 + 100);
  os.SetDword(key, "Filter3", 0x200000);  // bit 21 only
  // Bits 20 to 31 are all set. Bit 20 makes the filter enabled, the bits above it are ignored, and
  // 250 is left as the frequency.
  os.SetDword(key, "Filter4", 0xFFF00000 | 250);
  BoardSettings s;
  // Short values and values of another type are accepted, in contrast to the value that is too
  // long in the case before.
  ASSERT_EQ(Read(0, s), 0u);
  EXPECT_EQ(s.BaseAddress, 0x2345);
  EXPECT_EQ(s.IoPortCount, 0x18);
  EXPECT_EQ(s.BoardID, 84u);
  EXPECT_EQ(s.FilterEnable[2], 1);
  EXPECT_EQ(s.FilterFreq[2], 100u);
  EXPECT_EQ(s.FilterEnable[3], 0);
  EXPECT_EQ(s.FilterFreq[3], 0u);
  EXPECT_EQ(s.FilterEnable[4], 1);
  EXPECT_EQ(s.FilterFreq[4], 250u);
}

// A backend whose registry refuses one chosen step of the writer.
class RefusingOs : public qmr::SimOs {
 public:
  std::string refuseCreateOf;  // a key path part
  std::string refuseValue;     // a value name ...
  std::string inKeyWith;       // ... in a key whose path holds this
  int32_t RegCreateKeyEx(qmr::OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                         qmr::OsHandle* result, uint32_t* disposition) override {
    // The check for an empty setting is needed because find with an empty string succeeds at
    // position 0, which would refuse every create.
    if (!refuseCreateOf.empty() && std::string(subKey).find(refuseCreateOf) != std::string::npos) {
      return 5;
    }
    int32_t rc = SimOs::RegCreateKeyEx(key, subKey, options, sam, result, disposition);
    // RegSetValueEx is given a handle and no path, so the path is noted here for it. Assignment
    // also replaces the entry of a handle value that is used again.
    if (rc == 0) keyPaths[*result] = subKey;
    return rc;
  }
  int32_t RegSetValueEx(qmr::OsHandle key, const char* name, uint32_t type, const uint8_t* data,
                        uint32_t size) override {
    // A key that was not created through this class gets an empty path, which contains no nonempty
    // part and so is not refused. Status 5 is the Windows code for access denied.
    if (refuseValue == name && keyPaths[key].find(inKeyWith) != std::string::npos) return 5;
    return SimOs::RegSetValueEx(key, name, type, data, size);
  }
  std::map<qmr::OsHandle, std::string> keyPaths;
};

// One refused step and the state it must leave. An empty createOf or value switches that kind of
// refusal off, so each row breaks the writer in one place.
struct WriteFailure {
  const char* createOf;
  const char* value;
  const char* inKey;
  uint32_t result;
  std::vector<const char*> daqValues;  // what the device entry key holds afterwards
  std::vector<const char*> ioValues;   // ... and the device settings key; {"-"}: untouched
};

// The rows show the order of the work: the QMRDAQ key is finished first, and a failure there
// returns 1 with the QMRIO key untouched. A refused DeviceName or DriverName is passed over, and
// the write goes on and returns 0.
TEST(SettingsWriteFailureTest, EachStepFailsAsDocumented) {
  // In alphabetical order, because the names are compared as a whole list with what ValueNames
  // returns.
  const std::vector<const char*> all = {"AllowConflicts", "BaseAddress", "BoardID",  "CountEdge",
                                        "DeviceName",     "DriverName",  "Filter0",  "Filter1",
                                        "Filter2",        "Filter3",     "Filter4",  "Filter5",
                                        "Interrupt",      "IoPortCount", "KernelKey"};
  const std::vector<WriteFailure> cases = {
      {"QMRDAQ", "", "", 1, {}, {"-"}},
      {"", "KernelKey", "QMRDAQ", 1, {"DeviceName", "DriverName"}, {"-"}},
      {"", "BoardID", "QMRDAQ", 1, {"DeviceName", "DriverName", "KernelKey"}, {"-"}},
      {"", "DeviceName", "QMRDAQ", 0, {"BoardID", "DriverName", "KernelKey"}, all},
      {"QMRIO\\", "", "", 1, {"BoardID", "DeviceName", "DriverName", "KernelKey"}, {}},
      {"",
       "KernelKey",
       "QMRIO\\",
       1,
       {"BoardID", "DeviceName", "DriverName", "KernelKey"},
       {"DeviceName", "DriverName"}},
      {"",
       "Interrupt",
       "QMRIO\\",
       1,
       {"BoardID", "DeviceName", "DriverName", "KernelKey"},
       {"AllowConflicts", "BaseAddress", "BoardID", "DeviceName", "DriverName", "IoPortCount",
        "KernelKey"}},
      {"",
       "DriverName",
       "QMRIO\\",
       0,
       {"BoardID", "DeviceName", "DriverName", "KernelKey"},
       {"AllowConflicts", "BaseAddress", "BoardID", "CountEdge", "DeviceName", "Filter0", "Filter1",
        "Filter2", "Filter3", "Filter4", "Filter5", "Interrupt", "IoPortCount", "KernelKey"}},
  };
  for (const WriteFailure& c : cases) {
    SCOPED_TRACE(std::string(c.createOf) + c.value + " in " + c.inKey);
    RefusingOs os;
    qmr::SimDialogOs dialogs;
    qmr::Library lib(os, dialogs);
    // A leftover in each key: it is still there if the writer did not get as far as that key, and
    // gone once the old key was deleted, even when creating the new one is then refused.
    os.SetDword(IoKey(2), "Old", 1);
    os.SetDword(DaqKey(2), "Old", 1);
    os.refuseCreateOf = c.createOf;
    os.refuseValue = c.value;
    os.inKeyWith = c.inKey;
    lib.CurrentDeviceNumber = 2;
    EXPECT_EQ(qmr::WriteBoardSettings(lib, CardSettings()), c.result);

    std::vector<std::string> daq(c.daqValues.begin(), c.daqValues.end());
    EXPECT_EQ(os.ValueNames(DaqKey(2)), daq);
    if (c.ioValues.size() == 1 && std::string(c.ioValues[0]) == "-") {
      EXPECT_EQ(os.ValueNames(IoKey(2)), std::vector<std::string>{"Old"});
    } else {
      // An empty list is meaningful too: with the create of the QMRIO key refused, the old values
      // are already gone and no new ones have been written.
      std::vector<std::string> io(c.ioValues.begin(), c.ioValues.end());
      EXPECT_EQ(os.ValueNames(IoKey(2)), io);
    }
    EXPECT_EQ(os.LiveKeyHandles(), 0u);
  }
}

// Every registry call of a write made to fail in turn: no key handle is left
// open, and a write reported as done left a complete, readable key.
TEST(SettingsWriteFailureTest, NoKeyIsLeftOpenWhicheverCallFails) {
  // Filled by a first, undisturbed write, so the loop below adapts by itself when the writer gains
  // or loses a registry call.
  uint64_t calls = 0;
  {
    qmr::SimOs os;
    qmr::SimDialogOs dialogs;
    qmr::Library lib(os, dialogs);
    os.SetDword(IoKey(0) + "\\Sub", "X", 1);
    os.ResetCallCounts();
    ASSERT_EQ(qmr::WriteBoardSettings(lib, CardSettings()), 0u);
    calls = os.CallCount(qmr::SimCall::Registry);
  }
  // Guards the loop: with a count of 0 it would run no pass and the case would succeed without
  // testing anything.
  ASSERT_GT(calls, 20u);
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing registry call " + std::to_string(n));
    qmr::SimOs os;
    qmr::SimDialogOs dialogs;
    qmr::Library lib(os, dialogs);
    // The subkey makes the writer walk and delete a small tree, so the failures also fall on the
    // calls of that walk.
    os.SetDword(IoKey(0) + "\\Sub", "X", 1);
    os.ResetCallCounts();
    // Up to call n this run does the same as the counted one, so the failure falls inside the
    // write and not in the read that follows.
    os.FailCall(qmr::SimCall::Registry, n, 5);
    const uint32_t result = qmr::WriteBoardSettings(lib, CardSettings());
    EXPECT_EQ(os.LiveKeyHandles(), 0u);
    BoardSettings back{};
    const uint32_t readResult = qmr::ReadBoardSettings(lib, back);
    // A write that reports failure promises nothing about the keys, so their contents are checked
    // only after a 0.
    if (result == 0) {
      // Only a DeviceName or DriverName write, or a step whose failure the
      // next one makes up for, may fail unnoticed.
      EXPECT_EQ(readResult, 0u);
      EXPECT_EQ(back.BaseAddress, 0x240);
      EXPECT_EQ(back.Interrupt, 5);
    }
  }
}

class DeleteKeyTreeTest : public SpineTest {
 protected:
  // The caller owns the returned handle and must close it, or the LiveKeyHandles checks at the end
  // would count it.
  qmr::OsHandle OpenParent(const char* path) {
    qmr::OsHandle key = nullptr;
    EXPECT_EQ(os.RegOpenKeyEx(qmr::HkeyLocalMachine(), path, 0, qmr::os::kKeyAllAccess, &key), 0);
    return key;
  }
};

TEST_F(DeleteKeyTreeTest, DeletesEveryDepthAndNothingBeside) {
  std::string deep = "HKLM\\Top\\Tree";
  // Twelve nested levels, most with three subkeys. Deleting a subkey renumbers the ones after it,
  // so a walk that moved its index on after each delete would miss some and could not remove the
  // parent.
  for (int level = 0; level < 12; ++level) {
    deep += Numbered("\\L%d", level);
    os.SetDword(deep, "V", level);
    os.CreateKey(deep + "\\Leaf");
    os.CreateKey(deep + "\\Another");
  }
  // The name begins with "Tree" as well, so a deletion that matched by prefix would take this key
  // along.
  os.SetDword("HKLM\\Top\\TreeBeside", "Keep", 1);
  os.SetDword("HKLM\\Top", "Keep", 2);
  qmr::OsHandle parent = OpenParent("Top");
  EXPECT_EQ(qmr::DeleteKeyTree(lib, parent, "Tree"), 0);
  os.RegCloseKey(parent);
  EXPECT_FALSE(os.KeyExists("HKLM\\Top\\Tree"));
  EXPECT_EQ(os.SubKeys("HKLM\\Top"), std::vector<std::string>{"TreeBeside"});
  EXPECT_EQ(os.GetDword("HKLM\\Top", "Keep"), 2u);
  EXPECT_EQ(os.LiveKeyHandles(), 0u);
}

TEST_F(DeleteKeyTreeTest, RefusesMissingNamesAndReportsRegistryErrors) {
  os.SetDword("HKLM\\Top\\Tree\\A\\B", "V", 1);
  const std::string before = os.Dump();
  qmr::OsHandle parent = OpenParent("Top");
  // In the Windows registry an empty subkey name stands for the key itself, so accepting it would
  // aim the deletion at the parent. Both forms of a missing name get 1010 before anything changes.
  EXPECT_EQ(qmr::DeleteKeyTree(lib, parent, ""), 1010);
  EXPECT_EQ(qmr::DeleteKeyTree(lib, parent, nullptr), 1010);
  EXPECT_EQ(qmr::DeleteKeyTree(lib, parent, "Missing"), 2);
  EXPECT_EQ(os.Dump(), before);

  // An enumeration that fails below the top ends the walk with its error.
  os.ResetCallCounts();
  os.FailCall(qmr::SimCall::Registry, 4, 234);  // open, enum, open A, enum in A
  EXPECT_EQ(qmr::DeleteKeyTree(lib, parent, "Tree"), 234);
  // The walk goes down before it deletes, so an error while listing A leaves even the deepest key
  // in place.
  EXPECT_TRUE(os.KeyExists("HKLM\\Top\\Tree\\A\\B"));
  os.RegCloseKey(parent);
  EXPECT_EQ(os.LiveKeyHandles(), 0u);
}

}  // namespace
}  // namespace spine_test
