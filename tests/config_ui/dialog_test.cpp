// The configuration dialog on the headless dialog backend and the simulated
// registry: what it shows, what each command does, what OK stores and in
// which order, and what it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config_ui/config.h"
#include "device/board_settings.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"
#include "recording_os.h"

namespace {

using qmr::BoardSettings;
using qmr::SimCall;
using qmr::SimDialogOs;
using Dialog = SimDialogOs::Dialog;

// Runs DeviceConfig from the caller's side, with a script standing in for the user while the
// dialog is shown. Show installs the script for template 100 and calls DeviceConfig, which returns
// after the dialog has ended, so checks inside the script see the live dialog and checks after
// Show see what was stored. The library reaches the simulated registry through a recording layer,
// so a test can compare both the final contents and the order of the changes. Store and Saved use
// the library's own settings writer and reader to prepare and inspect a device.
constexpr int kFilterCheck[6] = {1002, 1008, 1010, 1012, 1014, 1016};
// The three arrays are parallel, indexed by channel. The edit ids run on from 105, but the check
// box and Hz ids interleave and skip numbers, so look them up here instead of computing them.
constexpr int kFilterEdit[6] = {105, 106, 107, 108, 109, 110};
constexpr int kFilterHz[6] = {1004, 1009, 1011, 1013, 1015, 1017};
constexpr int kDevice = 3;
// The device number is padded to three digits in the key name. Each device has a key under both
// services: the settings under QMRIO and an entry under QMRDAQ.
const std::string kSettingsKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device003";
const std::string kEntryKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRDAQ\\Device003";
// Distinct marker values, compared later with the instance and parent the dialog was shown with.
const qmr::OsHandle kModule = reinterpret_cast<qmr::OsHandle>(0x10000000);
const qmr::OsHandle kParent = reinterpret_cast<qmr::OsHandle>(0x4242);

// The zero initialisation leaves all six filters off with frequency 0. Board id 84 is the one for
// which DeviceConfig shows the dialog.
BoardSettings Settings(uint16_t base, uint16_t interrupt, uint16_t edge) {
  BoardSettings s{};
  s.BoardID = 84;
  s.BaseAddress = base;
  s.Interrupt = interrupt;
  s.IoPortCount = 32;
  s.AllowConflicts = 1;
  s.CountEdge = edge;
  return s;
}

class ConfigDialog : public ::testing::Test {
 protected:
  void SetUp() override { lib.ModuleInstance = kModule; }

  // Stores settings for `device` as an earlier OK would have.
  void Store(int32_t device, const BoardSettings& s) {
    // The settings writer takes its device from CurrentDeviceNumber, so the number is switched for
    // the call and then put back. Otherwise preparing one device would change which one the
    // library has selected.
    const int32_t current = lib.CurrentDeviceNumber;
    lib.CurrentDeviceNumber = device;
    ASSERT_EQ(qmr::WriteBoardSettings(lib, s), 0u);
    lib.CurrentDeviceNumber = current;
  }
  // What the registry holds for `device`, read as DeviceOpen reads it.
  BoardSettings Saved(int32_t device, uint32_t* result = nullptr) {
    const int32_t current = lib.CurrentDeviceNumber;
    lib.CurrentDeviceNumber = device;
    BoardSettings s{};
    // The record is returned even when the read reports a non-zero result;
    // OtherBoardIdShowsNoDialog uses that to see BoardID 83 along with result 1.
    const uint32_t r = qmr::ReadBoardSettings(lib, s);
    if (result != nullptr) *result = r;
    lib.CurrentDeviceNumber = current;
    return s;
  }
  // Shows the dialog for kDevice; `script` acts while it is shown.
  int32_t Show(SimDialogOs::Script script, int32_t device = kDevice) {
    // The script must be in place before DeviceConfig is called, because it runs inside that call.
    // OK and Cancel both make Show return 0; -1 means the dialog was not created or had no working
    // record.
    ui.SetScript(100, std::move(script));
    return qmr::DeviceConfig(lib, device, 84, kParent);
  }

  // The declaration order matters: os wraps sim, and lib uses os and ui, so each is built after
  // what it depends on and destroyed before it.
  qmr::SimOs sim;
  qmr_test::RecordingOs os{sim};
  SimDialogOs ui;
  qmr::Library lib{os, ui};
};

TEST_F(ConfigDialog, DeviceWithoutSettingsShowsTheDefaults) {
  // Without this flag the test could pass with none of the checks in the script having run.
  bool ran = false;
  EXPECT_EQ(Show([&](Dialog& d) {
              ran = true;
              // The address is shown in hexadecimal without a prefix, so this is 0x240.
              EXPECT_EQ(d.At(1003).text, "240");
              EXPECT_EQ(d.At(1007).items,
                        (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9", "10",
                                                  "11", "12", "13", "14", "15"}));
              // The list starts at interrupt 2, so an item's index is the interrupt minus 2.
              EXPECT_EQ(d.At(1007).selection, 0);
              EXPECT_EQ(d.At(600).check, 1u);
              EXPECT_EQ(d.At(601).check, 0u);
              EXPECT_TRUE(d.At(1005).enabled);
              EXPECT_TRUE(d.At(1006).enabled);
              for (int ch = 0; ch < 6; ++ch) {
                SCOPED_TRACE(ch);
                EXPECT_EQ(d.At(kFilterCheck[ch]).check, 0u);
                EXPECT_FALSE(d.At(kFilterEdit[ch]).enabled);
                EXPECT_EQ(d.At(kFilterEdit[ch]).text, "");
                EXPECT_FALSE(d.At(kFilterHz[ch]).enabled);
              }
              // The working record: one zero-filled movable block, locked while shown.
              EXPECT_EQ(sim.LiveBlocks(), 1u);
              EXPECT_EQ(sim.LiveLockedBlocks(), 1u);
              d.Command(2);
            }),
            0);
  EXPECT_TRUE(ran);
  // One allocation in the whole run, zero-filled and of the record's size. The checks after it
  // show that the block and all registry handles were released.
  ASSERT_EQ(os.Allocs().size(), 1u);
  EXPECT_EQ(os.Allocs()[0].flags, qmr::os::kGmemMoveable | qmr::os::kGmemZeroInit);
  EXPECT_EQ(os.Allocs()[0].bytes, sizeof(BoardSettings));
  EXPECT_EQ(sim.LiveBlocks(), 0u);
  EXPECT_EQ(sim.LiveKeyHandles(), 0u);
  // The dialog came from template 100 of the module, owned by the caller's
  // window, with 0 as its initialisation value.
  ASSERT_EQ(ui.ShownDialogs().size(), 1u);
  EXPECT_EQ(ui.ShownDialogs()[0].templateId, 100);
  EXPECT_EQ(ui.ShownDialogs()[0].instance, kModule);
  EXPECT_EQ(ui.ShownDialogs()[0].parent, kParent);
  EXPECT_EQ(ui.ShownDialogs()[0].initParam, 0);
  EXPECT_TRUE(ui.ShownDialogs()[0].endedByScript);
}

TEST_F(ConfigDialog, ShowsTheStoredSettings) {
  BoardSettings s = Settings(0x2A0, 5, 1);
  s.FilterEnable[1] = 1;
  s.FilterFreq[1] = 100;
  // A frequency stored for a channel that is off stays in the record while the edit is left empty.
  s.FilterFreq[4] = 777;  // off: not shown
  s.FilterEnable[5] = 1;
  // 1048575 is 0xFFFFF, the largest frequency accepted. The next bit, 0x100000, marks the channel
  // as on in the stored value.
  s.FilterFreq[5] = 1048575;
  Store(kDevice, s);
  Show([&](Dialog& d) {
    EXPECT_EQ(d.At(1003).text, "2a0");
    EXPECT_EQ(d.At(1007).selection, 3);  // "5"
    EXPECT_EQ(d.At(600).check, 0u);
    EXPECT_EQ(d.At(601).check, 1u);
    const char* shown[6] = {"", "100", "", "", "", "1048575"};
    for (int ch = 0; ch < 6; ++ch) {
      SCOPED_TRACE(ch);
      const bool on = ch == 1 || ch == 5;
      EXPECT_EQ(d.At(kFilterCheck[ch]).check, on ? 1u : 0u);
      EXPECT_EQ(d.At(kFilterEdit[ch]).enabled, on);
      EXPECT_EQ(d.At(kFilterHz[ch]).enabled, on);
      EXPECT_EQ(d.At(kFilterEdit[ch]).text, shown[ch]);
    }
    d.Command(2);
  });
}

TEST_F(ConfigDialog, InterruptListSelectionAndWhatOkKeeps) {
  struct Case {
    uint16_t stored;
    int selection;  // -1: nothing selected
    uint16_t saved;
  };
  // The list's prefix search: 1 finds "10"; 0 and 16 find nothing.
  for (const Case& c :
       {Case{2, 0, 2}, Case{15, 13, 15}, Case{1, 8, 10}, Case{0, -1, 0}, Case{16, -1, 16}}) {
    SCOPED_TRACE(c.stored);
    Store(kDevice, Settings(0x240, c.stored, 0));
    Show([&](Dialog& d) {
      // For a stored 1 the search stops at "10", index 8, so OK without any edit saves 10. With no
      // selection there is nothing to take from the list, and the stored 0 or 16 is kept.
      EXPECT_EQ(d.At(1007).selection, c.selection);
      d.Command(1);
    });
    EXPECT_EQ(Saved(kDevice).Interrupt, c.saved);
  }
}

TEST_F(ConfigDialog, OkWithoutEditsRegistersServicesThenRewritesBothKeys) {
  EXPECT_EQ(Show([](Dialog& d) { d.Command(1); }), 0);

  // Service registration first, then the settings writer's delete-and-create
  // of the entry key and the settings key.
  std::vector<std::string> creates;
  // Keeps the lines that begin with RegCreateKeyEx. The deletes and value writes between them are
  // left out, so the comparison fixes just the order in which keys are created.
  for (const std::string& line : os.Changes()) {
    if (line.rfind("RegCreateKeyEx", 0) == 0) creates.push_back(line);
  }
  const std::string services = "RegCreateKeyEx HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
  EXPECT_EQ(creates, (std::vector<std::string>{services + "QMRDAQ -> 0", services + "QMRIO -> 0",
                                               services + "QMRDAQ\\Device003 -> 0",
                                               services + "QMRIO\\Device003 -> 0"}));
  // In Windows service entries a Start value of 4 means disabled and 2 means started
  // automatically.
  EXPECT_EQ(sim.GetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRDAQ", "Start"), 4u);
  EXPECT_EQ(sim.GetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO", "Start"), 2u);
  // The defaults the dialog showed.
  uint32_t result = 1;
  // The result starts at 1, so the 0 checked next must come from the read itself.
  const BoardSettings saved = Saved(kDevice, &result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(saved.BaseAddress, 0x240);
  EXPECT_EQ(saved.Interrupt, 2);
  EXPECT_EQ(saved.CountEdge, 0);
  EXPECT_EQ(saved.BoardID, 84u);
  EXPECT_EQ(sim.GetString(kEntryKey, "DeviceName"), "TRX-517 I/O=240H");

  // Again with more in the keys: both are rewritten with what the dialog
  // showed and nothing else.
  Store(kDevice, Settings(0x300, 7, 1));
  // Overwriting the known values would leave these additions in place. They disappear because OK
  // deletes both keys, subkeys included, before creating them again.
  sim.SetDword(kSettingsKey, "Extra", 1);
  sim.CreateKey(kSettingsKey + "\\Sub");
  sim.SetDword(kEntryKey, "Extra", 1);
  EXPECT_EQ(Show([](Dialog& d) { d.Command(1); }), 0);
  EXPECT_FALSE(sim.GetValue(kSettingsKey, "Extra").has_value());
  EXPECT_FALSE(sim.GetValue(kEntryKey, "Extra").has_value());
  EXPECT_FALSE(sim.KeyExists(kSettingsKey + "\\Sub"));
  EXPECT_EQ(sim.GetDword(kSettingsKey, "BaseAddress"), 0x300u);
  EXPECT_EQ(sim.GetDword(kSettingsKey, "Interrupt"), 7u);
  EXPECT_EQ(sim.GetDword(kSettingsKey, "CountEdge"), 1u);
  EXPECT_EQ(sim.GetString(kEntryKey, "DeviceName"), "TRX-517 I/O=300H");
  EXPECT_EQ(sim.LiveBlocks(), 0u);
  EXPECT_EQ(sim.LiveKeyHandles(), 0u);
}

TEST_F(ConfigDialog, OkTakesBackEveryControl) {
  BoardSettings s = Settings(0x240, 2, 0);
  s.FilterFreq[3] = 50;
  Store(kDevice, s);
  Show([](Dialog& d) {
    EXPECT_TRUE(d.Type(1003, "3F8"));
    // Index 9 is interrupt 9 + 2 = 11.
    EXPECT_TRUE(d.Pick(1007, 9));  // "11"
    // 600 and 601 act as a pair: clicking one clears the other. 601 stands for CountEdge 1.
    EXPECT_TRUE(d.Click(601));
    EXPECT_EQ(d.At(600).check, 0u);
    EXPECT_TRUE(d.Click(kFilterCheck[0]));
    EXPECT_TRUE(d.Type(kFilterEdit[0], "280000"));
    // The channel was stored as off with 50. Switching it on fills the edit from the record, and
    // OK reads that text back.
    EXPECT_TRUE(d.Click(kFilterCheck[3]));  // on, keeping its 50 Hz
    d.Command(1);
    EXPECT_TRUE(d.Ended());
  });
  const BoardSettings saved = Saved(kDevice);
  EXPECT_EQ(saved.BaseAddress, 0x3F8);
  EXPECT_EQ(saved.Interrupt, 11);
  EXPECT_EQ(saved.CountEdge, 1);
  // One DWORD holds both parts: 0x100000 for on, plus the frequency in the low 20 bits. For 280000
  // = 0x445C0 the stored value is 0x1445C0.
  EXPECT_EQ(sim.GetDword(kSettingsKey, "Filter0"), 0x100000u + 280000u);
  EXPECT_EQ(sim.GetDword(kSettingsKey, "Filter3"), 0x100000u + 50u);
  for (const char* off : {"Filter1", "Filter2", "Filter4", "Filter5"}) {
    EXPECT_EQ(sim.GetDword(kSettingsKey, off), 0u) << off;
  }
}

TEST_F(ConfigDialog, CancelAfterEditsLeavesTheRegistryUntouched) {
  Store(kDevice, Settings(0x240, 5, 0));
  const std::string before = sim.Dump();
  // Drops the calls made by Store, so that Changes covers the dialog alone. Comparing dumps would
  // miss a write that puts back the same value; the empty change list catches it, and also shows
  // that Cancel does not register the services.
  os.ClearTrace();
  EXPECT_EQ(Show([](Dialog& d) {
              d.Type(1003, "300");
              d.Click(kFilterCheck[2]);
              d.Type(kFilterEdit[2], "1000");
              d.Click(601);
              d.Pick(1007, 0);
              d.Command(2);
              EXPECT_TRUE(d.Ended());
            }),
            0);
  EXPECT_EQ(sim.Dump(), before);
  EXPECT_TRUE(os.Changes().empty());
  EXPECT_EQ(sim.LiveBlocks(), 0u);
}

TEST_F(ConfigDialog, ClosingFromTheSystemMenuIsCancel) {
  const std::string before = sim.Dump();
  EXPECT_EQ(Show([](Dialog& d) { d.Type(1003, "300"); }), 0);  // left open: closed as Cancel
  // Confirms that the dialog was closed by the backend rather than by a command from the script,
  // so this test does cover the other way out.
  EXPECT_FALSE(ui.ShownDialogs().back().endedByScript);
  EXPECT_EQ(sim.Dump(), before);
  EXPECT_EQ(sim.LiveBlocks(), 0u);
}

TEST_F(ConfigDialog, BaseAddressTexts) {
  struct Case {
    const char* typed;
    uint16_t saved;
  };
  // The address is read as hexadecimal, with either a 0x prefix or an H suffix and in either
  // letter case. Both ends of the 16-bit range, 0 and FFFF, are accepted.
  for (const Case& c : {Case{"0x240", 0x240}, Case{"3F8", 0x3F8}, Case{"2a0H", 0x2A0}, Case{"0", 0},
                        Case{"FFFF", 0xFFFF}, Case{"0X0300", 0x300}}) {
    SCOPED_TRACE(c.typed);
    Show([&](Dialog& d) {
      d.Type(1003, c.typed);
      d.Command(1);
      EXPECT_TRUE(d.Ended());
    });
    EXPECT_EQ(Saved(kDevice).BaseAddress, c.saved);
    // The name is built from the saved number, not from the typed text: lower-case digits, no
    // leading zeros and an H at the end. "0X0300" becomes "TRX-517 I/O=300H".
    EXPECT_EQ(sim.GetString(kSettingsKey, "DeviceName"),
              "TRX-517 I/O=" +
                  std::string(c.saved == 0x240   ? "240"
                              : c.saved == 0x3F8 ? "3f8"
                              : c.saved == 0x2A0 ? "2a0"
                              : c.saved == 0     ? "0"
                              : c.saved == 0x300 ? "300"
                                                 : "ffff") +
                  "H");
  }
  EXPECT_TRUE(ui.MessageBoxes().empty());
}

// A refused text: OK shows why, gives the edit the focus and neither saves nor
// closes; the same dialog then saves once the text is corrected.
TEST_F(ConfigDialog, RefusedTextsKeepTheDialogOpen) {
  struct Case {
    int edit;  // 1003 or a channel's frequency edit
    const char* typed;
    const char* mentions;
  };
  // Some of these sit just past a limit: 10000 is 0x10000, one more than 16 bits hold, and 1048576
  // is 2^20, one more than the 20 bits of a stored frequency. "0x240H" has a prefix and a suffix,
  // which are not accepted together. Signs are refused even in front of a valid number.
  const Case cases[] = {
      {1003, "12345", "base address"},
      {1003, "0x1240x", "base address"},
      {1003, "", "base address"},
      {1003, "24 0", "base address"},
      {1003, "10000", "base address"},
      {1003, "0x240H", "base address"},
      {1003, "0000000000000000240", "base address"},  // 19 characters: may be cut short
      {105, "100k", "CH0"},
      {108, "-5", "CH3"},
      {110, "1048576", "CH5"},
      {107, "", "CH2"},
      {106, "+5", "CH1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " in " + std::to_string(c.edit));
    // Each case starts from the same stored record, since the corrected OK of the previous case
    // has changed it.
    Store(kDevice, Settings(0x240, 2, 0));
    const std::string before = sim.Dump();
    const size_t boxes = ui.MessageBoxes().size();
    Show([&](Dialog& d) {
      // A frequency edit is disabled while its channel is off and takes no typing, so the box is
      // clicked first. For the base address edit the loop matches nothing.
      for (int ch = 0; ch < 6; ++ch) {
        if (kFilterEdit[ch] == c.edit) d.Click(kFilterCheck[ch]);
      }
      d.Type(c.edit, c.typed);
      // Moves the focus away on purpose; the later FocusId check then shows that OK put it back on
      // the refused edit.
      d.Click(600);  // the focus moves elsewhere
      EXPECT_EQ(d.Command(1), 1);
      EXPECT_FALSE(d.Ended());
      EXPECT_EQ(d.FocusId(), c.edit);
      // The list of message boxes grows across the cases, so the check is for exactly one more
      // than before this one.
      ASSERT_EQ(ui.MessageBoxes().size(), boxes + 1);
      const SimDialogOs::MessageBoxCall& box = ui.MessageBoxes().back();
      EXPECT_EQ(box.templateId, 100);
      EXPECT_NE(box.text.find(c.mentions), std::string::npos) << box.text;
      EXPECT_EQ(box.type, qmr::ui::kMbOk | qmr::ui::kMbIconExclamation);
      // Nothing at all has changed, so the texts are checked before the services are registered.
      // The working record is still allocated because the dialog stays open.
      EXPECT_EQ(sim.Dump(), before);
      EXPECT_EQ(sim.LiveBlocks(), 1u);
      // Corrected, the same OK saves and closes.
      d.Type(c.edit, c.edit == 1003 ? "300" : "9");
      d.Command(1);
      EXPECT_TRUE(d.Ended());
    });
    const BoardSettings saved = Saved(kDevice);
    if (c.edit == 1003) {
      EXPECT_EQ(saved.BaseAddress, 0x300);
    } else {
      for (int ch = 0; ch < 6; ++ch) {
        if (kFilterEdit[ch] == c.edit) {
          EXPECT_EQ(saved.FilterEnable[ch], 1);
          EXPECT_EQ(saved.FilterFreq[ch], 9u);
        }
      }
    }
    EXPECT_EQ(sim.LiveBlocks(), 0u);
  }
}

TEST_F(ConfigDialog, ChannelStepShowsTheRecordsFrequency) {
  BoardSettings s = Settings(0x240, 2, 0);
  s.FilterFreq[2] = 777;  // off, with a frequency
  Store(kDevice, s);
  Show([](Dialog& d) {
    const int box = kFilterCheck[2];
    const int edit = kFilterEdit[2];
    // This test clicks the box four times: on, off, on, off. Switching on fills the edit from the
    // record, and switching off leaves the record as it was, so text typed in between is lost at
    // the next switch on.
    EXPECT_TRUE(d.Click(box));  // on: the edit shows the record's 777
    EXPECT_EQ(d.At(edit).text, "777");
    EXPECT_TRUE(d.At(edit).enabled);
    EXPECT_TRUE(d.At(kFilterHz[2]).enabled);
    // Text set by the dialog does not count as a modification by the user.
    EXPECT_FALSE(d.At(edit).modified);
    d.Type(edit, "12");
    EXPECT_TRUE(d.Click(box));  // off: disabled, keeps what was typed
    EXPECT_EQ(d.At(edit).text, "12");
    EXPECT_FALSE(d.At(edit).enabled);
    EXPECT_FALSE(d.At(kFilterHz[2]).enabled);
    EXPECT_FALSE(d.Type(edit, "13"));  // a disabled edit takes no typing
    EXPECT_TRUE(d.Click(box));         // on again: typed text discarded
    EXPECT_EQ(d.At(edit).text, "777");
    d.Click(box);  // off at OK: the edit is not read
    d.Command(1);
  });
  // 777 without 0x100000: the channel is saved as off and keeps its frequency from the record, not
  // the typed 12.
  EXPECT_EQ(sim.GetDword(kSettingsKey, "Filter2"), 777u);
}

TEST_F(ConfigDialog, ChannelStepsAreIndependent) {
  BoardSettings s = Settings(0x240, 2, 0);
  // The channels get 100, 200, ... 600, so a value that ends up in the wrong channel shows.
  for (int ch = 0; ch < 6; ++ch) s.FilterFreq[ch] = 100u * (ch + 1);
  s.FilterEnable[1] = 1;
  Store(kDevice, s);
  Show([](Dialog& d) {
    // Typed text that is not yet in the record. If a click on another channel refilled all the
    // edits, this would turn back into 200.
    d.Type(kFilterEdit[1], "4321");
    for (int ch = 0; ch < 6; ++ch) {
      SCOPED_TRACE(ch);
      std::vector<SimDialogOs::Control> before;
      for (int other = 0; other < 6; ++other) {
        for (int id : {kFilterCheck[other], kFilterEdit[other], kFilterHz[other]}) {
          // Stores copies of the controls, taken before the click, in the order channel, then box,
          // edit and Hz label.
          before.push_back(d.At(id));
        }
      }
      d.Click(kFilterCheck[ch]);
      for (int other = 0, i = 0; other < 6; ++other) {
        for (int id : {kFilterCheck[other], kFilterEdit[other], kFilterHz[other]}) {
          const SimDialogOs::Control& now = d.At(id);
          // i advances before the clicked channel is skipped. If it moved after the continue, all
          // later comparisons would be three controls out of step.
          const SimDialogOs::Control& was = before[static_cast<size_t>(i++)];
          if (other == ch) continue;
          EXPECT_EQ(now.check, was.check) << id;
          EXPECT_EQ(now.enabled, was.enabled) << id;
          EXPECT_EQ(now.text, was.text) << id;
          EXPECT_EQ(now.modified, was.modified) << id;
        }
      }
      // The second click restores the box, so the loop leaves each channel on or off as it found
      // it.
      d.Click(kFilterCheck[ch]);  // and back
    }
    // Channel 1 went off and on again: its edit shows the record's 200.
    EXPECT_EQ(d.At(kFilterEdit[1]).text, "200");
    d.Type(kFilterEdit[1], "4321");
    // This click is not undone, so channel 0 is on at OK and is saved with its record's 100.
    d.Click(kFilterCheck[0]);  // another channel's click leaves channel 1's typing alone
    EXPECT_EQ(d.At(kFilterEdit[1]).text, "4321");
    d.Command(1);
  });
  const BoardSettings saved = Saved(kDevice);
  EXPECT_EQ(saved.FilterEnable[0], 1);
  EXPECT_EQ(saved.FilterFreq[0], 100u);
  EXPECT_EQ(saved.FilterEnable[1], 1);
  EXPECT_EQ(saved.FilterFreq[1], 4321u);
  for (int ch = 2; ch < 6; ++ch) {
    EXPECT_EQ(saved.FilterEnable[ch], 0) << ch;
    EXPECT_EQ(saved.FilterFreq[ch], 100u * (ch + 1)) << ch;
  }
}

TEST_F(ConfigDialog, AboutAndHelpCommands) {
  Show([&](Dialog& d) {
    // About: a modal template 101 owned by this dialog; TRUE when it returned non-zero.
    ui.SetScript(101, [](Dialog& about) {
      // The About script runs nested, inside the d.Command(1000) call below, so these checks are
      // done before that call returns.
      EXPECT_EQ(about.Command(5), 0);  // not OK or Cancel: ignored
      EXPECT_FALSE(about.Ended());
      EXPECT_EQ(about.Deliver(0x0200, 0, 0), 0);
      about.Command(1);
      EXPECT_TRUE(about.Ended());
    });
    EXPECT_EQ(d.Command(1000), 1);
    // A dialog is listed when it closes. The configuration dialog is still open here, so the About
    // box is the first entry.
    ASSERT_EQ(ui.ShownDialogs().size(), 1u);
    EXPECT_EQ(ui.ShownDialogs()[0].templateId, 101);
    EXPECT_EQ(ui.ShownDialogs()[0].parent, d.Handle());
    EXPECT_EQ(ui.ShownDialogs()[0].instance, kModule);
    EXPECT_EQ(ui.ShownDialogs()[0].result, 1);
    ui.SetScript(101, nullptr);  // closed from its system menu: Cancel ends it with 1 too
    EXPECT_EQ(d.Command(1000), 1);
    EXPECT_EQ(ui.ShownDialogs()[1].result, 1);
    // An About box that cannot be created returns -1, which is non-zero too;
    // the configuration dialog stays open and says nothing.
    ui.FailDialogs(1);
    EXPECT_EQ(d.Command(1000), 1);
    // The failed attempt is listed as well, with the result -1. The command returns 1 for any
    // non-zero result.
    EXPECT_EQ(ui.ShownDialogs()[2].result, -1);
    EXPECT_FALSE(d.Ended());

    EXPECT_EQ(d.Command(1001), 1);
    ASSERT_EQ(ui.WinHelpCalls().size(), 1u);
    EXPECT_EQ(ui.WinHelpCalls()[0].templateId, 100);
    EXPECT_EQ(ui.WinHelpCalls()[0].file, "qm517.hlp");
    EXPECT_EQ(ui.WinHelpCalls()[0].command, 3u);
    EXPECT_EQ(ui.WinHelpCalls()[0].data, 0u);
    // The help command passes on whether WinHelp succeeded: it returned 1 above and returns 0 now.
    // The dialog stays open in both cases.
    ui.SetWinHelpResult(0);
    EXPECT_EQ(d.Command(1001), 0);
    EXPECT_FALSE(d.Ended());
    d.Command(2);
  });
  EXPECT_TRUE(ui.MessageBoxes().empty());
}

TEST_F(ConfigDialog, OtherCommandsAndMessages) {
  Show([&](Dialog& d) {
    const std::string before = sim.Dump();
    // Drops the calls made while the dialog was being set up, so the empty list below means that
    // these commands and messages touched no control.
    ui.ClearCalls();
    // Ids without an action of their own still return 1 as handled, in contrast to the About box,
    // which returns 0 for them.
    for (int id : {3, 600, 1003, 1005, 1007, 9999}) EXPECT_EQ(d.Command(id), 1) << id;
    // None of these is the command or the initialisation message, 0x0110 + 2 included, so the
    // dialog returns 0 and leaves them to the default handling.
    for (uint32_t message : {0x0002u, 0x000Fu, 0x0110u + 2u}) {
      EXPECT_EQ(d.Deliver(message, 1, 0), 0) << message;
    }
    EXPECT_TRUE(ui.Calls().empty());
    EXPECT_EQ(sim.Dump(), before);
    // Only the control id counts: a channel box with a notification code in
    // the high word still runs the channel step.
    d.Deliver(qmr::ui::kWmCommand, 1002u | (5u << 16), 0);
    // The message was delivered without a click, so the box is still unchecked. The channel step
    // reads that state and disables the edit and its Hz label, without touching any text.
    EXPECT_EQ(ui.Calls(), (std::vector<std::string>{"SendDlgItemMessage 1002 BM_GETCHECK",
                                                    "EnableWindow 105 0", "EnableWindow 1004 0"}));
    EXPECT_FALSE(d.Ended());
    // Id 2 in the low word cancels, whatever the high word holds.
    d.Deliver(qmr::ui::kWmCommand, 2u | (0x1234u << 16), 0);
    EXPECT_TRUE(d.Ended());
  });
}

TEST_F(ConfigDialog, OtherBoardIdShowsNoDialog) {
  lib.CurrentDeviceNumber = 1;
  // Any board id other than 84 is given as 83 here: the call returns 24 and shows nothing, but it
  // has already selected the device and recorded the board id, as the next checks show.
  EXPECT_EQ(qmr::DeviceConfig(lib, 6, 83, kParent), 24);
  EXPECT_TRUE(ui.ShownDialogs().empty());
  EXPECT_EQ(lib.CurrentDeviceNumber, 6);
  EXPECT_EQ(lib.ConfiguredBoardId, 83u);
  uint32_t result = 0;
  // The read returns 1 here, and the record still carries the board id 83 from the call above.
  EXPECT_EQ(Saved(6, &result).BoardID, 83u);
  EXPECT_EQ(result, 1u);
  // With 84 the dialog shows and saves board id 84.
  EXPECT_EQ(Show([](Dialog& d) { d.Command(1); }, 6), 0);
  EXPECT_EQ(lib.ConfiguredBoardId, 84u);
  EXPECT_EQ(Saved(6).BoardID, 84u);
}

TEST_F(ConfigDialog, DialogThatCannotBeCreated) {
  // Makes the next dialog fail to open. DeviceConfig passes the -1 on, and the script must not
  // run.
  ui.FailDialogs(1);
  EXPECT_EQ(Show([](Dialog&) { ADD_FAILURE() << "no dialog"; }), -1);
  EXPECT_EQ(sim.LiveBlocks(), 0u);
}

TEST_F(ConfigDialog, SavesUnderItsOwnDeviceNumber) {
  Store(9, Settings(0x2A0, 3, 0));
  const std::string device9 =
      sim.Dump("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device009");
  Show([&](Dialog& d) {
    // The dialog must keep the number it was opened with. If OK used the library's current number
    // at that moment, device 9 would be overwritten with 0x300 and device 3 would get nothing.
    lib.CurrentDeviceNumber = 9;  // as a DeviceOpen(9) while the dialog is shown
    d.Type(1003, "300");
    d.Command(1);
  });
  EXPECT_EQ(Saved(kDevice).BaseAddress, 0x300);
  EXPECT_EQ(sim.Dump("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device009"), device9);
}

// No working record: the dialog ends at once with -1, touches no control and
// reads nothing.
TEST_F(ConfigDialog, WorkingRecordUnavailable) {
  for (uint64_t n : {1u, 2u}) {  // GlobalAlloc, then GlobalLock
    SCOPED_TRACE(n);
    // The failing call is picked by its position, so the count must restart for each round. The
    // lock counts as the second call of the Alloc kind.
    sim.ResetCallCounts();
    sim.FailCall(SimCall::Alloc, n, qmr::err::kNotEnoughMemory);
    ui.ClearCalls();
    os.ClearTrace();
    EXPECT_EQ(Show([](Dialog&) { ADD_FAILURE() << "the script ran"; }), -1);
    // The dialog was created and ended during its initialisation; no control call comes between
    // the two.
    EXPECT_EQ(ui.Calls(), (std::vector<std::string>{"DialogBoxParam 100", "EndDialog -1"}));
    EXPECT_TRUE(os.Trace().empty());
    // In the second round the allocation has succeeded and the lock fails, so the block must be
    // released on that path as well.
    EXPECT_EQ(sim.LiveBlocks(), 0u);
    EXPECT_EQ(lib.Dialog.Record, nullptr);
    // Removes the planned failure so that it cannot carry over into the next round.
    sim.ClearFaults();
  }
}

}  // namespace
