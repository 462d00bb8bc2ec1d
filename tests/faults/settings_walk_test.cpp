// Fault walks of the registry routines: ReadBoardSettings, WriteBoardSettings,
// DeleteKeyTree and RegisterKernelService. Every registry call each makes is
// failed once; the result and the keys and values left behind must be what
// a routine that stops at its first failure (or goes on past the failures it
// ignores) leaves, with every key it opened closed again.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "config_ui/config.h"
#include "config_ui/resource_ids.h"
#include "device/board_settings.h"
#include "tests/faults/walk.h"

namespace qmr_evidence {
namespace {

using qmr::BoardSettings;

const std::string kServices = "HKLM\\SYSTEM\\CurrentControlSet\\Services";

// The values of a key, name -> "type:hex"; nullopt when the key is missing.
using Values = std::map<std::string, std::string>;
// The type is part of the text, so a value rewritten with the same bytes but another type counts
// as changed. A REG_DWORD of 84 reads "4:54000000", with the low byte first.
std::optional<Values> ValuesOf(qmr::SimOs& sim, const std::string& path) {
  if (!sim.KeyExists(path)) return std::nullopt;
  Values out;
  for (const std::string& name : sim.ValueNames(path)) {
    auto v = sim.GetValue(path, name);
    std::string s = std::to_string(v->type) + ":";
    // Room for two hex digits and the closing zero.
    char hex[4];
    for (uint8_t b : v->data) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      s += hex;
    }
    out[name] = s;
  }
  return out;
}

// Cuts the values of a finished run down to those written before a failure. A name that is not in
// the map is left out without complaint.
Values Only(const Values& all, const std::set<std::string>& names) {
  Values out;
  for (const auto& [k, v] : all) {
    if (names.count(k) != 0) out[k] = v;
  }
  return out;
}

// Names of the values written by RegSetValueEx calls at positions [from, to).
std::set<std::string> WrittenBetween(const std::vector<Call>& calls, int from, int to) {
  std::set<std::string> out;
  // The end is exclusive. Callers pass the position of the failing call there, so a write that
  // failed is not counted as written.
  for (int i = from; i < to; ++i) {
    if (calls[i].api == Api::RegSetValueEx) out.insert(calls[i].name);
  }
  return out;
}

// Finds the position of a call in the whole list. Its index counts only the calls of its own
// category, so both are compared; two calls of different categories can share an index.
int IndexOf(const std::vector<Call>& calls, const Call* c) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].category == c->category && calls[i].index == c->index) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The search starts behind the given position, so chained calls find the phases of a routine in
// order. A -1 from an earlier search starts again at the front, which is why the callers assert
// the order of the positions they got.
int FindAfter(const std::vector<Call>& calls, int after, Api api, const std::string& name = "") {
  for (size_t i = after + 1; i < calls.size(); ++i) {
    if (calls[i].api == api && (name.empty() || calls[i].name == name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// --- ReadBoardSettings ---------------------------------------------------------

TEST(SettingsFaults, ReadBoardSettingsStopsAtTheFailingValue) {
  // A complete key whose every value differs from its default.
  const char* kOrder[] = {"BaseAddress", "BoardID",   "IoPortCount", "AllowConflicts",
                          "Interrupt",   "CountEdge", "Filter0",     "Filter1",
                          "Filter2",     "Filter3",   "Filter4",     "Filter5"};
  // Enabled and disabled filters alternate, and the disabled ones have a frequency too. This shows
  // that the frequency is stored whether or not the enable bit is set.
  const uint32_t filters[6] = {0x100000 + 100, 200, 0x100000 + 300, 400, 0x100000 + 500, 600};
  BoardSettings got;
  WalkSpec w;
  w.name = "ReadBoardSettings";
  w.setup = [&](System& s) {
    WriteSettingsKey(s.sim, 7, 84, 0x2A0, 9, 1, filters);
    // These two are set apart from the call above to values that differ from their defaults, 32
    // and 1, so that a value read can be told from a default.
    s.sim.SetDword(SettingsKey(7), "IoPortCount", 16);
    s.sim.SetDword(SettingsKey(7), "AllowConflicts", 0);
    s.lib.CurrentDeviceNumber = 7;
    // The board number used when the key does not supply one. The key holds 84, so the check can
    // see which of the two was taken.
    s.lib.ConfiguredBoardId = 83;
  };
  w.op = [&](System& s) {
    // Fills the structure with a pattern, so a field for which ReadBoardSettings sets neither a
    // default nor a value shows up in the comparison.
    std::memset(&got, 0xA5, sizeof got);
    return qmr::ReadBoardSettings(s.lib, got);
  };
  w.check = [&](System&, uint32_t r, const Call* failed, const std::vector<Call>&) {
    // Values read before the failure; all of them when it is the close.
    int read = 12;
    // Here -1 stands for a key that could not be opened. It leads to the same settings as 0, all
    // defaults, and to the same result 1.
    if (failed != nullptr && failed->api == Api::RegOpenKeyEx) read = -1;
    if (failed != nullptr && failed->api == Api::RegQueryValueEx) {
      // The position of the failing name in kOrder is the number of values read before it. For
      // "Interrupt" it is 4: base address, board, port count and conflicts come from the key,
      // while Interrupt stays at 2. The table must list the values in the order they are queried,
      // and each of them, because the search ends only at a match.
      read = 0;
      while (failed->name != kOrder[read]) ++read;
    }
    EXPECT_EQ(r, read == 12 ? 0u : 1u);
    BoardSettings want{83, 0x240, 2, 32, 1, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
    if (read > 0) want.BaseAddress = 0x2A0;
    if (read > 1) want.BoardID = 84;
    if (read > 2) want.IoPortCount = 16;
    if (read > 3) want.AllowConflicts = 0;
    if (read > 4) want.Interrupt = 9;
    if (read > 5) want.CountEdge = 1;
    // The filters are taken over only when all six were read. If Filter5 fails, eleven values have
    // been read, and still all the enables and frequencies stay 0.
    if (read == 12) {
      for (int ch = 0; ch < 6; ++ch) {
        // Bit 0x100000 is the enable and the low 20 bits are the frequency: 0x100000 + 300 gives 1
        // and 300, while a plain 400 gives 0 and 400.
        want.FilterEnable[ch] = (filters[ch] & 0x100000) != 0;
        want.FilterFreq[ch] = filters[ch] & 0xFFFFF;
      }
    }
    EXPECT_EQ(got.BoardID, want.BoardID);
    EXPECT_EQ(got.BaseAddress, want.BaseAddress);
    EXPECT_EQ(got.Interrupt, want.Interrupt);
    EXPECT_EQ(got.IoPortCount, want.IoPortCount);
    EXPECT_EQ(got.AllowConflicts, want.AllowConflicts);
    EXPECT_EQ(got.CountEdge, want.CountEdge);
    for (int ch = 0; ch < 6; ++ch) {
      EXPECT_EQ(got.FilterEnable[ch], want.FilterEnable[ch]) << "channel " << ch;
      EXPECT_EQ(got.FilterFreq[ch], want.FilterFreq[ch]) << "channel " << ch;
    }
  };
  const auto calls = RunWalk(w);
  // One open, twelve queries, one close.
  EXPECT_EQ(calls.size(), 14u);
}

// --- WriteBoardSettings --------------------------------------------------------

TEST(SettingsFaults, WriteBoardSettingsLeavesWhatItWroteBeforeTheFailure) {
  const std::string entry = EntryKey(7);
  const std::string settings = SettingsKey(7);
  // The initial states are taken at the end of setup and the final ones in the run without faults.
  // That run has to come first, since the checks of the failing runs compare against its result.
  std::optional<Values> entryInitial, settingsInitial, entryFinal, settingsFinal;
  const BoardSettings next{84, 0x2A0, 9, 16, 0, 1, {1, 0, 1, 0, 0, 1}, {100, 0, 300, 0, 0, 600}};
  WalkSpec w;
  w.name = "WriteBoardSettings";
  w.setup = [&](System& s) {
    // Both keys exist with older settings, an extra value and subkeys.
    WriteSettingsKey(s.sim, 7, 84, 0x240);
    s.sim.SetString(settings, "Extra", "left over");
    s.sim.CreateKey(settings + "\\Sub\\Deeper");
    s.sim.SetString(entry, "DeviceName", "TRX-517 I/O=240H");
    s.sim.SetDword(entry, "BoardID", 84);
    s.sim.CreateKey(entry + "\\Old");
    s.lib.CurrentDeviceNumber = 7;
    // Taken after all the setup writes, so the extra value is part of what an untouched key must
    // still hold.
    entryInitial = ValuesOf(s.sim, entry);
    settingsInitial = ValuesOf(s.sim, settings);
  };
  w.op = [&](System& s) { return qmr::WriteBoardSettings(s.lib, next); };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>& calls) {
    const auto e = ValuesOf(s.sim, entry);
    const auto st = ValuesOf(s.sim, settings);
    if (failed == nullptr) {
      EXPECT_EQ(r, 0u);
      entryFinal = e;
      settingsFinal = st;
      ASSERT_TRUE(e && st);
      EXPECT_EQ(e->size(), 4u);
      EXPECT_EQ(st->size(), 15u);
      // The subkeys made in setup must be gone, which shows that each key was deleted as a whole
      // and not just overwritten.
      EXPECT_TRUE(s.sim.SubKeys(settings).empty());
      EXPECT_TRUE(s.sim.SubKeys(entry).empty());
      return;
    }
    // The routine handles the entry key and then the settings key, each by deleting the old key,
    // creating it, writing the values and closing it. The position of the failing call says which
    // phase was hit. The list must be that of a complete run, as both creates are looked up even
    // when the first is the one that fails.
    const int i = IndexOf(calls, failed);
    const int createE = Find(calls, Api::RegCreateKeyEx);
    const int closeE = FindAfter(calls, createE, Api::RegCloseKey);
    const int createS = FindAfter(calls, closeE, Api::RegCreateKeyEx);
    ASSERT_TRUE(createE >= 0 && closeE > createE && createS > closeE);
    const bool ignoredWrite = failed->api == Api::RegSetValueEx &&
                              (failed->name == "DeviceName" || failed->name == "DriverName");
    if (i < createE) {
      // Deleting the old entry key failed: ignored, the key is rewritten.
      EXPECT_EQ(r, 0u);
      // Values of the old key may survive when its deletion failed. So the new values must all be
      // there and right, but additional ones are allowed, and the maps are not compared as a
      // whole.
      ASSERT_TRUE(e.has_value());
      for (const auto& [name, value] : *entryFinal) EXPECT_EQ(e->at(name), value) << name;
      EXPECT_EQ(st, settingsFinal);
    } else if (i == createE) {
      EXPECT_EQ(r, 1u);
      EXPECT_FALSE(e.has_value()) << "the entry key was deleted before the create";
      EXPECT_EQ(st, settingsInitial) << "the settings key is untouched";
    } else if (i < closeE) {
      if (ignoredWrite) {
        EXPECT_EQ(r, 0u);
        // Failing to write one of the two names does not stop the routine: just this value is
        // missing, and the settings key is written in full.
        Values want = *entryFinal;
        want.erase(failed->name);
        EXPECT_EQ(e, want);
        EXPECT_EQ(st, settingsFinal);
      } else {
        EXPECT_EQ(r, 1u);
        // Any other write ends the routine. If the third write to the entry key fails, the first
        // two values remain, and the settings key is not even deleted.
        EXPECT_EQ(e, Only(*entryFinal, WrittenBetween(calls, createE, i)));
        EXPECT_EQ(st, settingsInitial);
      }
    } else if (i == closeE) {
      // A failing close changes nothing: the values are already written and the routine goes on to
      // the settings key.
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(e, entryFinal);
      EXPECT_EQ(st, settingsFinal);
    } else if (i < createS) {
      // Deleting the old settings key failed: ignored, the key is rewritten.
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(e, entryFinal);
      ASSERT_TRUE(st.has_value());
      for (const auto& [name, value] : *settingsFinal) EXPECT_EQ(st->at(name), value) << name;
    } else if (i == createS) {
      EXPECT_EQ(r, 1u);
      EXPECT_EQ(e, entryFinal);
      EXPECT_FALSE(st.has_value()) << "the settings key was deleted before the create";
    } else if (failed->api == Api::RegCloseKey) {
      // Only a close after the settings key was created gets here; an earlier one has been sorted
      // out by its position above.
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(e, entryFinal);
      EXPECT_EQ(st, settingsFinal);
    } else if (ignoredWrite) {
      EXPECT_EQ(r, 0u);
      Values want = *settingsFinal;
      want.erase(failed->name);
      EXPECT_EQ(e, entryFinal);
      EXPECT_EQ(st, want);
    } else {
      EXPECT_EQ(r, 1u);
      EXPECT_EQ(e, entryFinal);
      EXPECT_EQ(st, Only(*settingsFinal, WrittenBetween(calls, createS, i)));
    }
  };
  const auto calls = RunWalk(w);
  // Four values in the entry key and fifteen in the settings key. A value added to either changes
  // this number and the sizes checked in the run without faults.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const Call& c) { return c.api == Api::RegSetValueEx; }),
            19);
}

// --- DeleteKeyTree -------------------------------------------------------------

TEST(SettingsFaults, DeleteKeyTreeStopsAtTheFirstFailingCall) {
  const std::string parent = kServices + "\\QMRIO";
  const std::string top = parent + "\\Device009";
  // Unique names, so that a RegDeleteKey's name says which key went.
  const std::vector<std::string> keys = {
      top, top + "\\A", top + "\\A\\A1", top + "\\A\\A1\\A2", top + "\\A\\A3", top + "\\B"};
  auto existing = [&](qmr::SimOs& sim) {
    std::set<std::string> out;
    for (const std::string& k : keys) {
      if (sim.KeyExists(k)) out.insert(k);
    }
    return out;
  };
  WalkSpec w;
  w.name = "DeleteKeyTree";
  w.setup = [&](System& s) {
    for (const std::string& k : keys) s.sim.SetDword(k, "Value", 1);
  };
  w.op = [&](System& s) {
    // The path has no root name in front, unlike the names used with the simulated registry,
    // because the root is passed as a handle.
    return static_cast<uint32_t>(qmr::DeleteKeyTree(
        s.lib, qmr::HkeyLocalMachine(), "SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device009"));
  };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>& calls) {
    std::set<std::string> left = existing(s.sim);
    if (failed == nullptr || failed->api == Api::RegCloseKey) {
      // A failing close is not looked at.
      EXPECT_EQ(r, 0u);
      EXPECT_TRUE(left.empty());
      // The deletion ends at the key it was given and must not climb to the one above.
      EXPECT_TRUE(s.sim.KeyExists(parent));
      return;
    }
    // The registry's own error code is handed on here, whereas ReadBoardSettings and
    // WriteBoardSettings answer 1 for their failures.
    EXPECT_EQ(r, static_cast<uint32_t>(qmr::err::kAccessDenied));
    // Exactly the keys deleted before the failing call are gone.
    std::set<std::string> want(keys.begin(), keys.end());
    const int i = IndexOf(calls, failed);
    // Replays the deletions that came before the failing call, so the test does not fix the order
    // in which the subkeys are visited.
    for (int j = 0; j < i; ++j) {
      if (calls[j].api != Api::RegDeleteKey) continue;
      for (const std::string& k : keys) {
        // The call names a key by the last part of its path, so it is matched against the end of
        // each full path. "A1" fits the path ending in \A\A1 but not the one ending in \A1\A2. The
        // backslash before the match keeps a name from fitting the tail of a longer one.
        if (k.size() >= calls[j].name.size() &&
            k.compare(k.size() - calls[j].name.size(), std::string::npos, calls[j].name) == 0 &&
            k[k.size() - calls[j].name.size() - 1] == '\\') {
          want.erase(k);
        }
      }
    }
    EXPECT_EQ(left, want);
  };
  const auto calls = RunWalk(w);
  // One deletion for each entry of keys, the top key included.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const Call& c) { return c.api == Api::RegDeleteKey; }),
            6);
}

// --- RegisterKernelService -------------------------------------------------------

TEST(SettingsFaults, RegisterKernelServiceKeepsWhatItCreatedBeforeTheFailure) {
  const std::string daq = kServices + "\\QMRDAQ";
  const std::string io = kServices + "\\QMRIO";
  const std::string source = kServices + "\\EventLog\\System\\QMRIO";
  std::optional<Values> daqFinal, ioFinal, sourceFinal;
  WalkSpec w;
  w.name = "RegisterKernelService";
  w.setup = [&](System& s) {
    // Starting from an empty registry, a key found afterwards was made by the routine. The
    // event-log parent is the exception: the routine only opens it, so it has to exist.
    s.sim.ClearRegistry();
    s.sim.CreateKey(kServices + "\\EventLog\\System");
  };
  w.op = [&](System& s) { return qmr::RegisterKernelService(s.lib); };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>& calls) {
    const auto d = ValuesOf(s.sim, daq);
    const auto o = ValuesOf(s.sim, io);
    const auto src = ValuesOf(s.sim, source);
    if (failed == nullptr) {
      EXPECT_EQ(r, 0u);
      daqFinal = d;
      ioFinal = o;
      sourceFinal = src;
      ASSERT_TRUE(d && o && src);
      EXPECT_EQ(d->size(), 4u);
      EXPECT_EQ(o->size(), 4u);
      EXPECT_EQ(src->size(), 2u);
      return;
    }
    const int i = IndexOf(calls, failed);
    // The order of the routine: service key QMRDAQ, service key QMRIO, opening the event-log
    // parent, then the source key below it. These positions divide the calls into the phases used
    // below.
    const int createDaq = Find(calls, Api::RegCreateKeyEx);
    const int createIo = FindAfter(calls, createDaq, Api::RegCreateKeyEx);
    const int openParent = FindAfter(calls, createIo, Api::RegOpenKeyEx);
    const int createSource = FindAfter(calls, openParent, Api::RegCreateKeyEx);
    ASSERT_TRUE(createDaq >= 0 && createIo > createDaq && openParent > createIo &&
                createSource > openParent);
    // Sorted out first, because a close also lies between these positions and would be taken below
    // for a failure that ends the registration.
    if (failed->api == Api::RegCloseKey) {
      // Not looked at: everything is registered.
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(d, daqFinal);
      EXPECT_EQ(o, ioFinal);
      EXPECT_EQ(src, sourceFinal);
      return;
    }
    // The key the failing call worked on keeps the values written before it;
    // the keys after it are not made.
    auto prefix = [&](const std::optional<Values>& final, int create, int end) {
      // A key is missing if the failure came before or at its creation, complete if it came in a
      // later phase, and partly filled in between. If the second write to QMRIO fails, QMRDAQ is
      // complete, QMRIO has one value and the source key is missing.
      if (i < create) return std::optional<Values>();
      if (i == create) return std::optional<Values>();
      if (i >= end) return final;
      return std::optional<Values>(Only(*final, WrittenBetween(calls, create, i)));
    };
    EXPECT_EQ(d, prefix(daqFinal, createDaq, createIo));
    EXPECT_EQ(o, prefix(ioFinal, createIo, openParent));
    EXPECT_EQ(src, i <= openParent
                       ? std::optional<Values>()
                       : prefix(sourceFinal, createSource, static_cast<int>(calls.size())));
    // The event-log parent and the source key's creation are the failures
    // that still answer 0.
    const bool soft = i == openParent || i == createSource;
    EXPECT_EQ(r, soft ? 0u : 1u);
  };
  const auto calls = RunWalk(w);
  // Four values for each of the two service keys and two for the event source.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const Call& c) { return c.api == Api::RegSetValueEx; }),
            10);
}

// --- DeviceConfig, OK pressed ------------------------------------------------------

TEST(SettingsFaults, ConfigDialogClosesOnOkWhateverFailsAndFreesItsRecord) {
  std::string initial;
  std::string finalTree;
  WalkSpec w;
  w.name = "DeviceConfig, OK after typing a base address";
  w.setup = [&](System& s) {
    WriteSettingsKey(s.sim, 7, 84, 0x240);
    // Needed for the registration made by the dialog, which opens this key and does not create it.
    s.sim.CreateKey(kServices + "\\EventLog\\System");
    // The script takes the place of the user: it runs when the dialog is shown, replaces the base
    // address and presses OK. The text is read as hexadecimal, so "2A0" is saved as 0x2A0.
    s.dialogs.SetScript(IDD_CONFIG, [](qmr::SimDialogOs::Dialog& d) {
      d.Type(IDC_BASE_ADDRESS, "2A0");
      d.Command(IDC_OK);
    });
    initial = RegistryTree(s.sim, SettingsKey(7));
  };
  // The cast turns the dialog's -1 into 0xFFFFFFFF, the form in which the check compares it.
  w.op = [&](System& s) { return static_cast<uint32_t>(qmr::DeviceConfig(s.lib, 7, 84, nullptr)); };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>&) {
    // Failures of the reads, the registration and the write are not
    // reported: the dialog closes on OK and says nothing. Without its working
    // record the dialog ends at once, as one that cannot be shown (-1).
    const bool noRecord = failed != nullptr && failed->category == Category::Alloc;
    EXPECT_EQ(r, noRecord ? 0xFFFFFFFFu : 0u);
    ASSERT_EQ(s.dialogs.ShownDialogs().size(), 1u);
    if (!noRecord) {
      EXPECT_TRUE(s.dialogs.ShownDialogs()[0].endedByScript) << "OK closed the dialog";
    }
    EXPECT_TRUE(s.dialogs.MessageBoxes().empty());
    // Required on every path, whether the dialog ended with OK or never had its record, so that
    // nothing is left behind for the next dialog.
    EXPECT_EQ(s.lib.Dialog.RecordMemory, nullptr) << "the working record is freed";
    EXPECT_EQ(s.sim.LiveBlocks(), 0u);
    // The key is checked in the run without faults and in those without a working record. After
    // another failure its content depends on the call that failed, and the walk of
    // WriteBoardSettings covers what a broken-off write leaves.
    const std::string now = RegistryTree(s.sim, SettingsKey(7));
    if (failed == nullptr) {
      finalTree = now;
      EXPECT_EQ(s.sim.GetDword(SettingsKey(7), "BaseAddress"), 0x2A0u);
    } else if (noRecord) {
      EXPECT_EQ(now, initial) << "without a working record nothing is saved";
    }
  };
  const auto calls = RunWalk(w);
  // Makes sure that the allocation was among the failed calls, and so that the case without a
  // working record was really tried.
  EXPECT_NE(Find(calls, Api::GlobalAlloc), -1);
}

}  // namespace
}  // namespace qmr_evidence
