// Fault walks of opening and closing devices, the feature block, the raw
// ports and interrupt event notification.
#include <gtest/gtest.h>

#include <cstring>

#include "device/device_ops.h"
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "tests/faults/walk.h"

namespace qmr_evidence {
namespace {

// Put into an output before a call, to tell an output that was not written from one that was set
// to 0.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Counts the records by following Next from the head of the list, so an empty list gives 0.
size_t ListLength(qmr::Library& lib) {
  size_t n = 0;
  for (auto* r = lib.OpenDeviceList; r != nullptr; r = r->Next) ++n;
  return n;
}

// --- DeviceOpen ----------------------------------------------------------------

TEST(DeviceFaults, FirstOpenAnswersTheStepThatFailedAndLeavesNothing) {
  // Shared by op and check through capture by reference. The operation runs once for each failing
  // call, so op sets the value anew each time, and what an earlier run wrote cannot pass for the
  // result of this one.
  uint32_t out = kUntouched;
  WalkSpec w;
  w.name = "DeviceOpen, first open";
  w.setup = [&](System& s) { s.Open(1); };  // another device stays listed throughout
  w.op = [&](System& s) {
    out = kUntouched;
    return qmr::DeviceOpen(s.lib, 0, &out);
  };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>&) {
    // Expected in every run, so the device number must be set even when a later step of the open
    // fails.
    EXPECT_EQ(s.lib.CurrentDeviceNumber, 0);
    uint32_t want = qmr::kOk;
    if (failed != nullptr) {
      // Maps the failing call to the answer of the step it belongs to. A call that is not listed
      // fails the test, so a new system call in DeviceOpen needs a case here.
      switch (failed->api) {
        case Api::RegOpenKeyEx:
        case Api::RegQueryValueEx:
          want = qmr::ErrSettingsRead;
          break;
        case Api::RegCloseKey:
          want = qmr::kOk;
          break;  // not looked at
        // A failing lock comes after a successful allocation, so DeviceOpen has to give the block
        // back. The count of live blocks below would otherwise be 2.
        case Api::GlobalAlloc:
        case Api::GlobalLock:
          want = qmr::ErrRecordAlloc;
          break;
        case Api::CreateFile:
          want = qmr::ErrKernelOpen;
          break;
        default:
          ADD_FAILURE() << "unexpected call " << failed->Describe();
      }
    }
    EXPECT_EQ(r, want);
    // Also taken when RegCloseKey failed, since that open counts as a full success. The list then
    // holds the device from setup and the new one.
    if (want == qmr::kOk) {
      EXPECT_EQ(ListLength(s.lib), 2u);
      auto* rec = s.Record(out);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->OpenCount, 1);
      EXPECT_EQ(rec->Settings.BaseAddress, 0x240);
    } else {
      EXPECT_EQ(out, kUntouched) << "the output is written only on success";
      EXPECT_EQ(ListLength(s.lib), 1u) << "the list is as before";
      EXPECT_EQ(qmr::FindOpenDevice(s.lib, 0), nullptr);
      EXPECT_EQ(s.sim.LiveBlocks(), 1u) << "only the other device's record is allocated";
      EXPECT_EQ(s.sim.LiveDeviceHandles(), 1u);
    }
  };
  RunWalk(w);
}

TEST(DeviceFaults, FailingOpenDoesNotSpoilTheNextOne) {
  // A failure of each kind at the first open; the next open works and the
  // device is usable.
  for (Category c : {Category::Registry, Category::Alloc, Category::Kernel}) {
    System s;
    s.os.Mark();
    // Fails the first call of the category after Mark. The fault is used up by that call, so the
    // second open runs undisturbed.
    s.os.Inject(c, 1, c == Category::Kernel ? qmr::err::kFileNotFound : 5);
    uint32_t h = 0;
    EXPECT_NE(qmr::DeviceOpen(s.lib, 0, &h), 0u);
    EXPECT_EQ(qmr::DeviceOpen(s.lib, 0, &h), 0u);
    // A written byte that arrives at the outputs of the card shows that the second open gave a
    // handle that reaches the driver, not just a result of 0.
    EXPECT_EQ(qmr::DioWritePortByte(s.lib, h, 0, 0xFF, 0x5A), 0u);
    EXPECT_EQ(CardOutputs(*s.card0, 0), 0x5A);
    s.CloseAll();
    ExpectNothingLive(s.sim);
  }
}

TEST(DeviceFaults, ReopenFailsOnlyOnTheSettingsAndLeavesTheRecordAlone) {
  uint32_t first = 0;
  uint32_t out = kUntouched;
  WalkSpec w;
  w.name = "DeviceOpen, second open of an armed device";
  w.setup = [&](System& s) {
    first = s.Open(0);
    // The event is armed before the second open, so that the check can tell a successful reopen,
    // which clears EventEnabled, from a failed one, which must leave it set.
    ASSERT_EQ(qmr::EnableEvent(s.lib, first, 0, 1, 1), 0u);
  };
  w.op = [&](System& s) {
    out = kUntouched;
    return qmr::DeviceOpen(s.lib, 0, &out);
  };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>&) {
    auto* rec = s.Record(first);
    ASSERT_NE(rec, nullptr);
    // The registry close is the one call whose failure does not matter. The loop after the walk
    // shows that a reopen makes registry calls only, so any other failing call is a settings read.
    const bool settingsFailed = failed != nullptr && failed->api != Api::RegCloseKey;
    if (settingsFailed) {
      EXPECT_EQ(r, qmr::ErrSettingsRead);
      EXPECT_EQ(out, kUntouched);
      EXPECT_EQ(rec->OpenCount, 1);
      EXPECT_EQ(rec->EventEnabled, 1) << "a failed open silences nothing";
    } else {
      EXPECT_EQ(r, 0u);
      // A second open hands out the handle of the first one and raises OpenCount, with no second
      // record.
      EXPECT_EQ(out, first);
      EXPECT_EQ(rec->OpenCount, 2);
      EXPECT_EQ(rec->EventEnabled, 0);
      // Re-arm, so that the closes disarm and close the event handle.
      EXPECT_EQ(qmr::EnableEvent(s.lib, first, 0, 1, 1), 0u);
    }
  };
  const auto calls = RunWalk(w);
  // A reopen neither allocates a record nor opens the driver again; a call of another category
  // here would mean that it does.
  for (const Call& c : calls) EXPECT_EQ(c.category, Category::Registry) << c.Describe();
}

// --- DeviceClose and DeviceGetFeatures -------------------------------------------

TEST(DeviceFaults, CloseDisarmsAndReleasesWhateverTheDisarmRequestAnswers) {
  // With one open the close releases the record. With two it only lowers OpenCount to 1, yet the
  // event must be disarmed and its handle closed all the same.
  for (int opens : {1, 2}) {
    uint32_t h = 0;
    uint32_t variable = 0;
    WalkSpec w;
    w.name = "DeviceClose with the event armed, opens " + std::to_string(opens);
    w.setup = [&](System& s) {
      // The event is armed after the last open, because each further open of the device clears
      // EventEnabled and the close would then find nothing to disarm.
      for (int i = 0; i < opens; ++i) h = s.Open(0);
      ASSERT_EQ(qmr::EnableEvent(s.lib, h, 0, 1, 1), 0u);
    };
    w.op = [&](System& s) {
      // DeviceClose sets the variable it is given to 0, so it gets a copy. The check still needs h
      // to look up the record.
      variable = h;
      return qmr::DeviceClose(s.lib, &variable);
    };
    w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>&) {
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(variable, 0u);
      // The driver is disarmed unless its request failed, which is not looked at.
      EXPECT_EQ(s.card0->ArmedEvent(), failed == nullptr ? "" : "QMR_EVT_INTERRUPT0");
      auto* rec = s.Record(h);
      if (opens == 1) {
        EXPECT_EQ(rec, nullptr);
        EXPECT_EQ(s.lib.OpenDeviceList, nullptr);
        EXPECT_EQ(s.sim.LiveBlocks(), 0u);
        EXPECT_EQ(s.sim.LiveDeviceHandles(), 0u);
      } else {
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->OpenCount, 1);
        EXPECT_EQ(rec->EventEnabled, 0);
        EXPECT_EQ(rec->EventHandle, nullptr);
      }
      EXPECT_EQ(s.sim.LiveEventHandles(), 0u);
    };
    const auto calls = RunWalk(w);
    // The disarm request is the one call that can fail.
    ASSERT_EQ(
        calls.size() - std::count_if(calls.begin(), calls.end(),
                                     [](const Call& c) { return c.category == Category::None; }),
        1u);
    EXPECT_EQ(calls[Find(calls, Api::DeviceIoControl)].code, qmr::request::kDisableEvent);
  }
}

TEST(DeviceFaults, GetFeaturesMakesNoSystemCall) {
  uint8_t buffer[qmr::kFeatureBlockSize];
  WalkSpec w;
  w.name = "DeviceGetFeatures";
  uint32_t h = 0;
  w.setup = [&](System& s) { h = s.Open(0); };
  w.op = [&](System& s) { return qmr::DeviceGetFeatures(s.lib, h, buffer, 0); };
  w.check = [&](System&, uint32_t r, const Call*, const std::vector<Call>&) {
    EXPECT_EQ(r, 0u);
    // The whole block must equal the constant table, and the empty call list below shows that the
    // driver is not asked for it.
    EXPECT_EQ(std::memcmp(buffer, qmr::kFeatureBlock, sizeof buffer), 0);
  };
  EXPECT_TRUE(RunWalk(w).empty());
}

// --- Raw ports ---------------------------------------------------------------------

TEST(DeviceFaults, RawPortsMapTheLastErrorOfTheFailedRequest) {
  struct Mapping {
    uint32_t error;
    uint32_t result;
  };
  // Five errors have a result of their own. The last two rows show the rule for the rest: an error
  // without its own mapping, here 1117, gives 106, and so does a failed request that left 0 as the
  // last error. Failure is thus told by the request and not by the error code.
  const Mapping mappings[] = {{0xFFFFFFFFu, 100}, {2, 101}, {6, 102},    {56, 103},
                              {998, 105},         {5, 106}, {1117, 106}, {0, 106}};
  struct Port {
    const char* name;
    // One signature for all four routines, so that they can share the walk; the writing ones
    // ignore the pointer.
    std::function<uint32_t(qmr::Library&, uint32_t, uint16_t*)> op;
  };
  const Port ports[] = {
      {"WritePortByte", [](qmr::Library& lib, uint32_t h,
                           uint16_t*) { return qmr::WritePortByte(lib, h, 0x250, 0x1234); }},
      {"WritePortWord", [](qmr::Library& lib, uint32_t h,
                           uint16_t*) { return qmr::WritePortWord(lib, h, 0x250, 0x1234); }},
      {"ReadPortByte", [](qmr::Library& lib, uint32_t h,
                          uint16_t* v) { return qmr::ReadPortByte(lib, h, 0x250, v); }},
      {"ReadPortWord", [](qmr::Library& lib, uint32_t h,
                          uint16_t* v) { return qmr::ReadPortWord(lib, h, 0x250, v); }},
  };
  for (const Port& port : ports) {
    for (const Mapping& m : mappings) {
      uint32_t h = 0;
      uint16_t value = 0xBEEF;
      WalkSpec w;
      w.name = std::string(port.name) + " failing with " + std::to_string(m.error);
      w.setup = [&](System& s) { h = s.Open(0); };
      w.op = [&](System& s) {
        value = 0xBEEF;
        return port.op(s.lib, h, &value);
      };
      // Chooses the error the walk injects, so each of the 4 * 8 = 32 walks fails its request with
      // the code of the current row.
      w.error = [&](const Call&) { return m.error; };
      w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>&) {
        if (failed == nullptr) {
          EXPECT_EQ(r, 0u);
          return;
        }
        EXPECT_EQ(r, m.result);
        EXPECT_EQ(value, 0xBEEF) << "the output is not written on failure";
        // The request did not reach the card: port 0x250 is digital port 0.
        EXPECT_EQ(CardOutputs(*s.card0, 0), 0);
      };
      // Each routine sends a single request, so each walk has exactly one failing run.
      EXPECT_EQ(RunWalk(w).size(), 1u);
    }
  }
}

// --- EnableEvent and CheckEvent ------------------------------------------------------

TEST(EventFaults, ArmingIsRecordedWhateverTheRequestAndTheEventOpenAnswer) {
  uint32_t h = 0;
  WalkSpec w;
  w.name = "EnableEvent, arm";
  w.setup = [&](System& s) { h = s.Open(0); };
  // Asks for type 3, enable 1 and count 7. The three values differ, so a record with two of them
  // exchanged would be noticed below.
  w.op = [&](System& s) { return qmr::EnableEvent(s.lib, h, 3, 1, 7); };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>&) {
    EXPECT_EQ(r, 0u);
    auto* rec = s.Record(h);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->EventEnabled, 1);
    EXPECT_EQ(rec->EventType, 3);
    EXPECT_EQ(rec->EventCount, 7);
    // Without the request, or without a name in it, the driver makes no
    // event, and the open finds none.
    const bool unarmed = failed != nullptr && (failed->api == Api::DeviceIoControl ||
                                               failed->api == Api::MultiByteToWideChar);
    // Wider than unarmed: when only the event open fails, the driver has been armed already, but
    // the record still has no handle.
    const bool noEvent = unarmed || (failed != nullptr && failed->api == Api::OpenEvent);
    if (noEvent) {
      EXPECT_EQ(rec->EventHandle, nullptr) << "no event to open";
    } else {
      EXPECT_NE(rec->EventHandle, nullptr);
    }
    EXPECT_EQ(s.card0->ArmedEvent(), unarmed ? "" : "QMR_EVT_INTERRUPT0");
    // A CheckEvent on it ends, with the event or with the time-out.
    uint16_t sig = 9;
    const uint32_t c = qmr::CheckEvent(s.lib, h, &sig, 300);
    // Either ending is allowed, but result and output must fit together. A sig of 9 would mean
    // that CheckEvent returned without writing its output.
    EXPECT_TRUE((c == 0 && sig == 1) || (c == qmr::ErrEventTimeout && sig == 0));
  };
  const auto calls = RunWalk(w);
  // Makes sure that the event open is among the failed calls and that it uses the name the driver
  // gave the event.
  EXPECT_NE(Find(calls, Api::OpenEvent, "QMR_EVT_INTERRUPT0"), -1);
}

TEST(EventFaults, DisarmingClearsTheRecordWhateverTheRequestAnswers) {
  uint32_t h = 0;
  WalkSpec w;
  w.name = "EnableEvent, disarm";
  w.setup = [&](System& s) {
    h = s.Open(0);
    ASSERT_EQ(qmr::EnableEvent(s.lib, h, 3, 1, 7), 0u);
  };
  // Type and count are passed again as 3 and 7, and the record must still show 0 for both, so
  // disarming does not store its arguments.
  w.op = [&](System& s) { return qmr::EnableEvent(s.lib, h, 3, 0, 7); };
  w.check = [&](System& s, uint32_t r, const Call*, const std::vector<Call>&) {
    EXPECT_EQ(r, 0u);
    auto* rec = s.Record(h);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->EventEnabled, 0);
    EXPECT_EQ(rec->EventType, 0);
    EXPECT_EQ(rec->EventCount, 0);
    EXPECT_EQ(rec->EventHandle, nullptr);
    // Holds in the run with the failed request too: closing the handle does not wait for the
    // driver to agree.
    EXPECT_EQ(s.sim.LiveEventHandles(), 0u);
  };
  RunWalk(w);
}

TEST(EventFaults, RearmingAfterAReopenClosesTheEarlierHandle) {
  uint32_t h = 0;
  WalkSpec w;
  w.name = "EnableEvent, arm again after a second open silenced the event";
  w.setup = [&](System& s) {
    h = s.Open(0);
    ASSERT_EQ(qmr::EnableEvent(s.lib, h, 0, 1, 1), 0u);
    // Clears EventEnabled but leaves the handle of the first arming in the record. The next
    // EnableEvent has to close it before it stores another.
    s.Open(0);
  };
  w.op = [&](System& s) { return qmr::EnableEvent(s.lib, h, 0, 1, 2); };
  w.check = [&](System& s, uint32_t r, const Call*, const std::vector<Call>&) {
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(s.Record(h)->EventEnabled, 1);
    // One handle is normal and none is right when the new event could not be opened. Two would
    // mean that the handle in the record was overwritten without being closed.
    EXPECT_LE(s.sim.LiveEventHandles(), 1u) << "the handle of the first arming is closed";
  };
  RunWalk(w);
}

TEST(EventFaults, CheckEventReportsTheEventOnceAFailedWaitOrResetIsPast) {
  uint32_t h = 0;
  uint16_t signalled = 9;
  WalkSpec w;
  w.name = "CheckEvent with the event signalled";
  w.setup = [&](System& s) {
    h = s.Open(0);
    ASSERT_EQ(qmr::EnableEvent(s.lib, h, 0, 1, 1), 0u);
    // Raised before the operation, so the event is already signalled when CheckEvent makes its
    // first wait.
    RaiseInterrupt(*s.card0);
  };
  w.op = [&](System& s) {
    signalled = 9;
    return qmr::CheckEvent(s.lib, h, &signalled, 1000);
  };
  w.check = [&](System& s, uint32_t r, const Call* failed, const std::vector<Call>&) {
    // A failed wait is followed by the next slice, which finds the event; a
    // failed reset is not looked at.
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(signalled, 1);
    const auto state = s.sim.NamedEventState("QMR_EVT_INTERRUPT0");
    ASSERT_TRUE(state.has_value());
    // The named event must be left unsignalled, or the next CheckEvent would report the same
    // interrupt again. It stays signalled only in the run in which ResetEvent failed.
    EXPECT_EQ(*state, failed != nullptr && failed->api == Api::ResetEvent)
        << "the event is reset unless the reset failed";
  };
  const auto calls = RunWalk(w);
  // These two make sure that the walk has failed both a wait and a reset, the cases the check
  // above is written for.
  EXPECT_NE(Find(calls, Api::WaitForSingleObject), -1);
  EXPECT_NE(Find(calls, Api::ResetEvent), -1);
}

TEST(EventFaults, CheckEventTimesOutWhenEveryWaitFails) {
  // Every wait failing (an unusable handle): the slices are still waited
  // out, so a time-out of one second ends after about ten of them.
  System s;
  const uint32_t h = s.Open(0);
  ASSERT_EQ(qmr::EnableEvent(s.lib, h, 0, 1, 1), 0u);
  s.os.Mark();
  s.os.Inject(Category::Event, 1, qmr::err::kInvalidHandle);
  uint16_t signalled = 9;
  const uint32_t before = s.sim.GetTickCount();
  // Only the first wait is failed by injection; the rest time out unsignalled.
  EXPECT_EQ(qmr::CheckEvent(s.lib, h, &signalled, 1000), qmr::ErrEventTimeout);
  EXPECT_EQ(signalled, 0);
  const uint32_t elapsed = s.sim.GetTickCount() - before;
  // The lower bound catches a routine that gives up at the failed wait or counts its slice without
  // letting the time pass. With about ten slices to the second, the upper bound leaves room for
  // two extra ones.
  EXPECT_GE(elapsed, 1000u);
  EXPECT_LE(elapsed, 1200u);
  s.CloseAll();
  ExpectNothingLive(s.sim);
}

TEST(EventFaults, ReleasingARecordWhoseEventASecondOpenSilencedClosesTheEvent) {
  // A second open clears EventEnabled but leaves EventHandle open (and the
  // driver armed); the closes then see no armed event. The close that
  // releases the record must still not leave the event handle behind.
  System s;
  const uint32_t h = s.Open(0);
  ASSERT_EQ(qmr::EnableEvent(s.lib, h, 0, 1, 1), 0u);
  s.Open(0);
  // The test depends on this state. With the flag still set, the closes would take the ordinary
  // way of disarming and the left-over handle would not be tried.
  ASSERT_EQ(s.Record(h)->EventEnabled, 0);
  s.CloseAll();
  ExpectNothingLive(s.sim);
}

TEST(DeviceFaults, ShadowReadBacksMakeNoSystemCall) {
  System s;
  const uint32_t h = s.Open(0);
  // Done before Mark, so that the request of this write is not counted as one of the read-backs.
  ASSERT_EQ(qmr::DioWritePortByte(s.lib, h, 1, 0xFF, 0x81), 0u);
  s.os.Mark();
  uint16_t v = 0;
  EXPECT_EQ(qmr::DioGetCurrentDOByte(s.lib, h, 1, &v), 0u);
  EXPECT_EQ(v, 0x81);
  // Bit 7 of 0x81 is set. The variable still holds 0x81 from the call above, so a 1 shows that it
  // was written again.
  EXPECT_EQ(qmr::DioGetCurrentDOBit(s.lib, h, 1, 7, &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(s.os.Calls().empty());
  s.CloseAll();
  ExpectNothingLive(s.sim);
}

}  // namespace
}  // namespace qmr_evidence
