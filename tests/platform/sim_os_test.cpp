// The sim backend beyond the registry semantics: the kernel channel and its
// request log, fault injection, global memory, named events across threads,
// the clock's two modes, the text conversion, the registry file and the
// direct registry helpers.
#include "platform/sim/sim_os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qmr {
namespace {

// Tests SimOs directly, including the controls a real system lacks: scripted devices, a request
// log, faults injected by call number, a manual clock and direct registry access. Device requests
// go from CreateFile or DeviceIoControl to a registered SimRecordingDevice, and the tests then
// compare what the device recorded with what the SimOs logged. Live counts of handles, blocks and
// events serve as leak checks after closing and freeing. Tests build their own SimOs, so clocks,
// faults and registry contents do not carry over between them. The clock is manual unless a test
// asks for real time.
constexpr uint32_t kReadByte = 0x9C406400u;
constexpr uint32_t kReadWord = 0x9C406404u;
constexpr uint32_t kWriteByte = 0x9C40A428u;
constexpr uint32_t kEnableEvent = 0x9C40243Cu;
constexpr uint32_t kDisableEvent = 0x9C402440u;
constexpr const char* kDevice = "\\\\.\\QMRIO003";

// Failure is reported as InvalidHandle(), not as null, so callers compare with that.
OsHandle OpenDevice(SimOs& os, const char* name = kDevice) {
  return os.CreateFile(name, os::kGenericRead | os::kGenericWrite,
                       os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting, 0);
}

// Packs the request as the 4-byte offset followed by the value: offset 16 and value 0x34 become 10
// 00 00 00 34 in hexadecimal. The result is 1 or 0, with the reason for a 0 in the last error.
int WriteByte(SimOs& os, OsHandle h, uint32_t offset, uint8_t value) {
  uint8_t in[5];
  std::memcpy(in, &offset, 4);
  in[4] = value;
  uint32_t returned = 99;
  return os.DeviceIoControl(h, kWriteByte, in, sizeof in, nullptr, 0, &returned);
}

// The offset alone is the input, and the output buffer must be exactly one byte; the channel test
// shows a two-byte buffer being refused.
int ReadByte(SimOs& os, OsHandle h, uint32_t offset, uint8_t* value) {
  uint32_t returned = 0;
  return os.DeviceIoControl(h, kReadByte, &offset, 4, value, 1, &returned);
}

// The 72-byte input of the arming request for a name.
std::vector<uint8_t> EventInput(const std::string& name) {
  // The name starts at byte 12 as 16-bit units, low byte first: 'Q' goes to byte 12, 'M' to byte
  // 14. The remaining 60 bytes hold 30 units, so a name may have at most 29 characters if a
  // terminating zero is to remain. The zero fill supplies the high bytes and that terminator.
  std::vector<uint8_t> in(72, 0);
  in[4] = 2;  // IRQ level
  in[8] = 1;  // count
  for (size_t i = 0; i < name.size(); ++i) in[12 + 2 * i] = static_cast<uint8_t>(name[i]);
  return in;
}

TEST(SimKernelChannel, RoutesNamesToDevicesAndLogsEveryCall) {
  SimOs os;
  auto device = std::make_shared<SimRecordingDevice>();
  os.RegisterDevice(kDevice, device);
  device->QueueReads({0xAB});

  EXPECT_EQ(OpenDevice(os, "\\\\.\\QMRIO004"), InvalidHandle());
  EXPECT_EQ(os.GetLastError(), err::kFileNotFound);
  OsHandle h = OpenDevice(os, "\\\\.\\qmrio003");  // names ignore case
  ASSERT_NE(h, InvalidHandle());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(device->Opens(), 1);

  ASSERT_EQ(WriteByte(os, h, 16, 0x34), 1);
  uint8_t value = 0;
  ASSERT_EQ(ReadByte(os, h, 17, &value), 1);
  EXPECT_EQ(value, 0xAB);
  // The recorded fields are write or read, width in bytes, offset and value; the read shows the
  // queued byte.
  EXPECT_EQ(device->Accesses(),
            (std::vector<SimRecordingDevice::Access>{{true, 1, 16, 0x34}, {false, 1, 17, 0xAB}}));

  // The device refuses a wrong buffer size; its error is the thread's last error.
  uint32_t returned = 7;
  uint32_t offset = 0;
  uint8_t two[2];
  // Reading one byte into a two-byte buffer is refused, and the count of returned bytes is cleared
  // from 7 to 0.
  EXPECT_EQ(os.DeviceIoControl(h, kReadByte, &offset, 4, two, 2, &returned), 0);
  EXPECT_EQ(os.GetLastError(), err::kBadLength);
  EXPECT_EQ(returned, 0u);

  ASSERT_EQ(os.CloseHandle(h), 1);
  EXPECT_EQ(device->Closes(), 1);
  EXPECT_EQ(os.LiveDeviceHandles(), 0u);
  // A closed handle is refused with 6 and the device sees nothing.
  EXPECT_EQ(WriteByte(os, h, 16, 1), 0);
  EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
  EXPECT_EQ(os.CloseHandle(h), 0);
  // Still the one write and the one read: neither the refused size nor the closed handle added an
  // access.
  EXPECT_EQ(device->Accesses().size(), 2u);

  const auto log = os.Requests();
  // Seven entries for eight calls: the failed open, the open, the write, the read, the refused
  // read, the close and the write to the closed handle. The second CloseHandle, which failed, is
  // not logged.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].kind, SimRequest::Kind::Open);
  EXPECT_FALSE(log[0].ok);
  EXPECT_EQ(log[0].error, err::kFileNotFound);
  EXPECT_EQ(log[1].kind, SimRequest::Kind::Open);
  EXPECT_TRUE(log[1].ok);
  EXPECT_EQ(log[1].handle, h);
  EXPECT_EQ(log[2].code, kWriteByte);
  // The log keeps the name as the caller spelled it, not as it was registered.
  EXPECT_EQ(log[2].device, "\\\\.\\qmrio003");
  EXPECT_EQ(log[2].input, (std::vector<uint8_t>{16, 0, 0, 0, 0x34}));
  EXPECT_EQ(log[3].code, kReadByte);
  EXPECT_EQ(log[3].outSize, 1u);
  EXPECT_EQ(log[3].output, std::vector<uint8_t>{0xAB});
  EXPECT_FALSE(log[4].ok);
  EXPECT_EQ(log[4].error, err::kBadLength);
  EXPECT_EQ(log[5].kind, SimRequest::Kind::Close);
  EXPECT_FALSE(log[6].ok);
  EXPECT_EQ(log[6].error, err::kInvalidHandle);
  // Requests that were refused count here too: the write, the read, the wrong size and the closed
  // handle.
  EXPECT_EQ(os.Ioctls().size(), 4u);
}

TEST(SimKernelChannel, ResolverServesNamesNoDeviceIsRegisteredFor) {
  SimOs os;
  auto device = std::make_shared<SimRecordingDevice>();
  std::vector<std::string> asked;
  // Asked for a name that no registered device has; a null answer makes the open fail with
  // kFileNotFound.
  os.SetDeviceResolver([&](const std::string& name) -> std::shared_ptr<SimKernelDevice> {
    asked.push_back(name);
    return name == "\\\\.\\QMRIO007" ? device : nullptr;
  });
  EXPECT_EQ(OpenDevice(os, "\\\\.\\QMRIO006"), InvalidHandle());
  EXPECT_EQ(os.GetLastError(), err::kFileNotFound);
  OsHandle h = OpenDevice(os, "\\\\.\\QMRIO007");
  EXPECT_NE(h, InvalidHandle());
  EXPECT_EQ(asked, (std::vector<std::string>{"\\\\.\\QMRIO006", "\\\\.\\QMRIO007"}));
  // Affects opens from here on; h was opened before and is still closed normally below.
  device->FailOpen(err::kAccessDenied);
  EXPECT_EQ(OpenDevice(os, "\\\\.\\QMRIO007"), InvalidHandle());
  EXPECT_EQ(os.GetLastError(), err::kAccessDenied);
  os.CloseHandle(h);
}

TEST(SimKernelChannel, RequestLogKeepsTheMostRecent4096) {
  SimOs os;
  os.RegisterDevice(kDevice, std::make_shared<SimRecordingDevice>());
  OsHandle h = OpenDevice(os);
  // Drops the open from the log, so that the total below counts the writes alone.
  os.ClearRequests();
  // The loop number travels as the offset, so each log entry shows which write it was.
  for (uint32_t i = 0; i < 5000; ++i) WriteByte(os, h, i, 0);
  const auto log = os.Requests();
  ASSERT_EQ(log.size(), SimOs::kRequestLogCapacity);
  EXPECT_EQ(os.RequestTotal(), 5000u);
  uint32_t first;
  std::memcpy(&first, log.front().input.data(), 4);
  // The total goes on counting beyond the capacity while the oldest entries drop out: writes 0 to
  // 903 are gone and 904 is the first one kept.
  EXPECT_EQ(first, 5000u - 4096u);
  os.ClearRequests();
  EXPECT_TRUE(os.Requests().empty());
  EXPECT_EQ(os.RequestTotal(), 0u);
  os.CloseHandle(h);
}

// An operation of four registry calls, as a settings writer makes them; each
// result is recorded.
std::vector<int32_t> WriteTwoValues(SimOs& os) {
  // Carries on after a failure on purpose, so the results show what a failed call does to the ones
  // after it. If the create fails, key stays null and is passed on as it is.
  std::vector<int32_t> results;
  OsHandle key = nullptr;
  results.push_back(
      os.RegCreateKeyEx(HkeyLocalMachine(), "SYSTEM\\Test", 0, os::kKeyAllAccess, &key, nullptr));
  const uint32_t one = 1;
  const auto* data = reinterpret_cast<const uint8_t*>(&one);
  results.push_back(os.RegSetValueEx(key, "A", os::kRegDword, data, 4));
  results.push_back(os.RegSetValueEx(key, "B", os::kRegDword, data, 4));
  results.push_back(os.RegCloseKey(key));
  return results;
}

TEST(SimFaults, EachCallOfAnOperationCanBeMadeToFailInTurn) {
  // A run without faults counts the registry calls first; the loop then makes call 1, 2, 3 and 4
  // fail, each on a new SimOs.
  uint64_t calls;
  {
    SimOs os;
    WriteTwoValues(os);
    calls = os.CallCount(SimCall::Registry);
  }
  ASSERT_EQ(calls, 4u);
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    SimOs os;
    os.FailCall(SimCall::Registry, n, 1234);
    const auto results = WriteTwoValues(os);
    for (uint64_t i = 0; i < results.size(); ++i) {
      // A failed create leaves no key handle, so the later calls see 6.
      const int32_t expected = i + 1 == n ? 1234 : (n == 1 ? err::kInvalidHandle : 0);
      EXPECT_EQ(results[i], expected) << "call " << i + 1;
    }
    // A failed call changes nothing; a failed close still releases its handle.
    EXPECT_EQ(os.LiveKeyHandles(), 0u);
    // A is missing if the create (call 1) or its own write (call 2) failed; B likewise with calls
    // 1 and 3.
    EXPECT_EQ(os.GetDword("SYSTEM\\Test", "A").has_value(), n != 1 && n != 2);
    EXPECT_EQ(os.GetDword("SYSTEM\\Test", "B").has_value(), n != 1 && n != 3);
  }
}

TEST(SimFaults, CategoriesCountTheirOwnCallsAndFailuresCanLast) {
  SimOs os;
  auto device = std::make_shared<SimRecordingDevice>();
  os.RegisterDevice(kDevice, device);
  OsHandle h = OpenDevice(os);
  WriteByte(os, h, 0, 0);
  os.CloseHandle(h);  // not a kernel request
  OsHandle block = os.GlobalAlloc(os::kGmemMoveable, 8);
  os.GlobalLock(block);
  os.GlobalUnlock(block);  // neither is counted
  os.GlobalFree(block);
  // The open and the write make 2 kernel calls; GlobalAlloc and GlobalLock make 2 allocation
  // calls.
  EXPECT_EQ(os.CallCount(SimCall::Kernel), 2u);
  EXPECT_EQ(os.CallCount(SimCall::Alloc), 2u);
  EXPECT_EQ(os.CallCount(SimCall::Registry), 0u);

  // From the 2nd kernel request on, all fail; the device sees none of them.
  os.ResetCallCounts();
  // The write made above is still in the device's record and would spoil the check that it is
  // empty.
  device->ClearAccesses();
  // The last argument 0 makes the fault last until ClearFaults. Without that argument one call
  // fails and the next succeeds, as the allocation steps below show.
  os.FailCall(SimCall::Kernel, 2, err::kNoAccess, 0);
  h = OpenDevice(os);
  ASSERT_NE(h, InvalidHandle());
  for (int i = 0; i < 3; ++i) {
    // Cleared on every round, so the error read below must come from this request and not from the
    // one before.
    os.SetLastError(0);
    EXPECT_EQ(WriteByte(os, h, 1, 1), 0);
    EXPECT_EQ(os.GetLastError(), err::kNoAccess);
  }
  EXPECT_TRUE(device->Accesses().empty());
  EXPECT_TRUE(os.Ioctls().back().injected);
  os.ClearFaults();
  EXPECT_EQ(WriteByte(os, h, 1, 1), 1);
  os.CloseHandle(h);

  // An injected open failure leaves the chosen error and no handle.
  os.ResetCallCounts();
  os.FailCall(SimCall::Kernel, 1, err::kAccessDenied);
  EXPECT_EQ(OpenDevice(os), InvalidHandle());
  EXPECT_EQ(os.GetLastError(), err::kAccessDenied);
  EXPECT_EQ(os.LiveDeviceHandles(), 0u);

  // Allocation: the 1st GlobalAlloc and the 1st GlobalLock.
  os.ResetCallCounts();
  os.FailCall(SimCall::Alloc, 1, err::kNotEnoughMemory);
  EXPECT_EQ(os.GlobalAlloc(os::kGmemZeroInit, 16), nullptr);
  EXPECT_EQ(os.GetLastError(), err::kNotEnoughMemory);
  block = os.GlobalAlloc(os::kGmemZeroInit, 16);
  ASSERT_NE(block, nullptr);
  // A failed call is counted too: the failed allocation was call 1, the successful one call 2, and
  // the lock is call 3.
  os.FailCall(SimCall::Alloc, 3, err::kNotEnoughMemory);
  EXPECT_EQ(os.GlobalLock(block), nullptr);
  // The block outlives the failed lock and still has to be freed.
  EXPECT_EQ(os.GlobalFree(block), nullptr);
  EXPECT_EQ(os.LiveBlocks(), 0u);
}

TEST(SimMemory, BlocksAreZeroedOnRequestLockedCountedAndFreed) {
  SimOs os;
  OsHandle fixed = os.GlobalAlloc(os::kGmemShare | os::kGmemZeroInit, 520);
  ASSERT_NE(fixed, nullptr);
  auto* p = static_cast<uint8_t*>(os.GlobalLock(fixed));
  EXPECT_EQ(static_cast<void*>(p), fixed);  // a fixed block's handle is its address
  EXPECT_EQ(std::count(p, p + 520, 0), 520);

  OsHandle moveable = os.GlobalAlloc(os::kGmemMoveable, 64);
  auto* q = static_cast<uint8_t*>(os.GlobalLock(moveable));
  ASSERT_NE(q, nullptr);
  // For a moveable block the handle is not the address; the data may be reached only through the
  // pointer from GlobalLock.
  EXPECT_NE(static_cast<void*>(q), moveable);
  EXPECT_NE(std::count(q, q + 64, 0), 64);  // not zeroed unless asked
  EXPECT_EQ(os.GlobalLock(moveable), q);
  EXPECT_EQ(os.LiveBlocks(), 2u);
  // The moveable block counts once although it is locked twice, and the fixed block does not count
  // although GlobalLock was called on it.
  EXPECT_EQ(os.LiveLockedBlocks(), 1u);
  EXPECT_EQ(os.GlobalUnlock(moveable), 1);  // still locked once
  EXPECT_EQ(os.GlobalUnlock(moveable), 0);
  EXPECT_EQ(os.GetLastError(), err::kSuccess);
  EXPECT_EQ(os.GlobalUnlock(moveable), 0);
  EXPECT_EQ(os.GetLastError(), sim::kErrNotLocked);
  EXPECT_EQ(os.LiveLockedBlocks(), 0u);

  EXPECT_EQ(os.GlobalFree(moveable), nullptr);
  EXPECT_EQ(os.GlobalFree(fixed), nullptr);
  EXPECT_EQ(os.LiveBlocks(), 0u);
  // GlobalFree returns null on success and the handle itself on failure, here because the block is
  // already freed.
  EXPECT_EQ(os.GlobalFree(fixed), fixed);
  EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
  EXPECT_EQ(os.GlobalLock(moveable), nullptr);
}

TEST(SimEvents, NamedEventsOpenWaitResetAndLiveWhileReferenced) {
  SimOs os;
  EXPECT_EQ(os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT1"), nullptr);
  EXPECT_EQ(os.GetLastError(), err::kFileNotFound);

  // Plays the driver's part: the event exists by name without any open handle, and it stays until
  // ReleaseNamedEvent and the last CloseHandle.
  os.CreateNamedEvent("QMR_EVT_INTERRUPT1");
  EXPECT_EQ(os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT10"), nullptr);
  OsHandle h = os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(os.WaitForSingleObject(h, 0), os::kWaitTimeout);
  ASSERT_TRUE(os.SetNamedEvent("QMR_EVT_INTERRUPT1"));
  // Manual reset: it stays signalled until reset.
  EXPECT_EQ(os.WaitForSingleObject(h, 100), os::kWaitObject0);
  EXPECT_EQ(os.WaitForSingleObject(h, 100), os::kWaitObject0);
  EXPECT_EQ(os.ResetEvent(h), 1);
  EXPECT_EQ(os.NamedEventState("QMR_EVT_INTERRUPT1"), false);
  EXPECT_EQ(os.WaitForSingleObject(h, 0), os::kWaitTimeout);

  // The driver lets go; the open handle keeps the event, and its name.
  os.ReleaseNamedEvent("QMR_EVT_INTERRUPT1");
  EXPECT_EQ(os.LiveEvents(), 1u);
  // The name can still be opened after the release, because h keeps the event alive.
  OsHandle second = os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(os.LiveEventHandles(), 2u);
  EXPECT_EQ(os.CloseHandle(second), 1);
  EXPECT_EQ(os.CloseHandle(h), 1);
  EXPECT_EQ(os.LiveEventHandles(), 0u);
  EXPECT_EQ(os.LiveEvents(), 0u);
  EXPECT_EQ(os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT1"), nullptr);

  // Unusable handles fail at once, whatever the timeout, with 6.
  const auto start = std::chrono::steady_clock::now();
  // Null, a handle already closed and the invalid value. The infinite timeout would hang the test
  // if one of them were really waited on.
  for (OsHandle bad : {static_cast<OsHandle>(nullptr), h, InvalidHandle()}) {
    EXPECT_EQ(os.WaitForSingleObject(bad, sim::kInfinite), os::kWaitFailed);
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
    EXPECT_EQ(os.ResetEvent(bad), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // An auto-reset event is consumed by the wait that sees it.
  OsHandle automatic = os.CreateEvent(0, 1, nullptr);
  // The event is made automatic, initially set and without a name, so the first wait succeeds
  // without a set and uses it up.
  EXPECT_EQ(os.WaitForSingleObject(automatic, 0), os::kWaitObject0);
  EXPECT_EQ(os.WaitForSingleObject(automatic, 0), os::kWaitTimeout);
  os.CloseHandle(automatic);
}

TEST(SimEvents, AWaitInOneThreadWakesWhenAnotherSetsTheEvent) {
  for (SimClockMode mode : {SimClockMode::Real, SimClockMode::Manual}) {
    SCOPED_TRACE(mode == SimClockMode::Real ? "real time" : "manual time");
    SimOs os(mode);
    os.CreateNamedEvent("E");
    OsHandle h = os.OpenEvent(os::kEventAllAccess, 0, "E");
    uint32_t slices = 0;
    uint32_t outcome = 0;
    const auto start = std::chrono::steady_clock::now();
    // As CheckEvent waits: 100 ms slices until signalled (at most 1000 of them).
    std::thread waiter([&] {
      // The limit on slices lets the thread end even if the set never arrives; join then returns
      // and the outcome check fails, where an endless loop would hang the test.
      do {
        outcome = os.WaitForSingleObject(h, 100);
      } while (outcome == os::kWaitTimeout && ++slices < 1000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    os.SetNamedEvent("E");
    waiter.join();
    EXPECT_EQ(outcome, os::kWaitObject0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    os.CloseHandle(h);
    os.ReleaseNamedEvent("E");
  }
}

TEST(SimEvents, ClosingAHandleAnotherThreadWaitsOnLetsTheWaitRunOut) {
  SimOs os(SimClockMode::Real);
  os.CreateNamedEvent("E");
  OsHandle h = os.OpenEvent(os::kEventAllAccess, 0, "E");
  uint32_t outcome = 0;
  // Long enough for the handle to be closed in the middle of the wait, about 20 ms after the
  // thread starts.
  std::thread waiter([&] { outcome = os.WaitForSingleObject(h, 200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The release and the close take away the driver's reference and the only handle, yet the wait
  // in progress must still end as an ordinary timeout. After it no event may remain.
  os.ReleaseNamedEvent("E");
  EXPECT_EQ(os.CloseHandle(h), 1);
  waiter.join();
  EXPECT_EQ(outcome, os::kWaitTimeout);
  EXPECT_EQ(os.LiveEvents(), 0u);
  EXPECT_EQ(os.WaitForSingleObject(h, 0), os::kWaitFailed);
}

TEST(SimClock, ManualTimeMovesOnlyWhenSteppedSleptOrWaitedAndWraps) {
  SimOs os;
  EXPECT_EQ(os.ClockMode(), SimClockMode::Manual);
  // 256 ms before the 32-bit tick wraps: adding 0xFF reaches 0xFFFFFFFF, and one more millisecond
  // gives 0.
  os.SetTickCount(0xFFFFFF00u);
  const uint64_t ns0 = os.NowNs();
  // A real sleep, which must leave the manual clock where it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(os.GetTickCount(), 0xFFFFFF00u);
  os.AdvanceMs(0xFF);
  EXPECT_EQ(os.GetTickCount(), 0xFFFFFFFFu);
  os.AdvanceNs(1000000);
  EXPECT_EQ(os.GetTickCount(), 0u);  // wrapped
  os.Sleep(300);
  EXPECT_EQ(os.GetTickCount(), 300u);
  // The nanosecond time does not wrap with the tick: 255 + 1 + 300 ms have passed.
  EXPECT_EQ(os.NowNs() - ns0, 556000000u);

  // A wait that times out advances the clock by its milliseconds.
  os.CreateNamedEvent("E");
  OsHandle h = os.OpenEvent(os::kEventAllAccess, 0, "E");
  EXPECT_EQ(os.WaitForSingleObject(h, 100), os::kWaitTimeout);
  EXPECT_EQ(os.GetTickCount(), 400u);
  os.SetNamedEvent("E");
  EXPECT_EQ(os.WaitForSingleObject(h, 100), os::kWaitObject0);
  // A wait on an event that is already set costs no time; only the timeout above moved the clock.
  EXPECT_EQ(os.GetTickCount(), 400u);
  os.CloseHandle(h);

  // Pollers see every step.
  std::vector<uint64_t> seen;
  // The poller receives the time after the step. 556 ms and the 100 ms wait make 656, so the steps
  // of 5 and 1 arrive as 661 and 662. The step after the removal is not seen.
  const int id = os.AddTimePoller([&](uint64_t now) { seen.push_back(now - ns0); });
  os.AdvanceMs(5);
  os.Sleep(1);
  os.RemoveTimePoller(id);
  os.AdvanceMs(5);
  EXPECT_EQ(seen, (std::vector<uint64_t>{661000000u, 662000000u}));
}

TEST(SimClock, RealTimeFollowsTheSteadyClockAndSwitchingModesNeverGoesBack) {
  SimOs os(SimClockMode::Real);
  const uint32_t t0 = os.GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const uint32_t t1 = os.GetTickCount();
  // The lower limit lies under the 60 ms slept to allow for rounding, and the upper one is wide
  // for slow machines. The unsigned difference stays right even if the tick wraps in between.
  EXPECT_GE(t1 - t0, 50u);
  EXPECT_LT(t1 - t0, 5000u);
  os.AdvanceMs(1000);  // on top of real time
  EXPECT_GE(os.GetTickCount() - t1, 1000u);

  os.SetClockMode(SimClockMode::Manual);
  const uint64_t frozen = os.NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(os.NowNs(), frozen);
  os.SetClockMode(SimClockMode::Real);
  const uint64_t resumed = os.NowNs();
  EXPECT_GE(resumed, frozen);
  // The 20 ms slept in manual mode need not show up; what matters is that the clock neither falls
  // back nor jumps ahead by a second.
  EXPECT_LT(resumed - frozen, 1000000000u);  // goes on from where it stood
}

TEST(SimText, AnsiIsWindows1252) {
  SimOs os;
  char16_t out[32];
  // The name has 19 characters, and -1 counts the terminator as well.
  EXPECT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, "QMR_EVT_INTERRUPT10", -1, out, 30), 20);
  EXPECT_EQ(std::u16string(out), u"QMR_EVT_INTERRUPT10");
  const char high[] = "\x80\x81\x9f\xa0\xe9\xff";
  ASSERT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, high, 6, out, 30), 6);
  // 0x80 and 0x9F have characters of their own in Windows-1252, U+20AC and U+0178. 0x81 has none
  // and passes through unchanged, and from 0xA0 upwards the code equals the byte.
  EXPECT_EQ(std::u16string(out, 6), (std::u16string{0x20AC, 0x81, 0x178, 0xA0, 0xE9, 0xFF}));
  EXPECT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, "abc", -1, nullptr, 0), 4);  // size query
  EXPECT_EQ(os.MultiByteToWideChar(os::kCpAcp, 0, "abc", -1, out, 3), 0);
  EXPECT_EQ(os.GetLastError(), sim::kErrInsufficientBuffer);
  // 65001 is the UTF-8 code page; it is refused as a parameter error instead of being converted as
  // ANSI.
  EXPECT_EQ(os.MultiByteToWideChar(65001, 0, "abc", -1, out, 30), 0);
  EXPECT_EQ(os.GetLastError(), err::kInvalidParameter);
}

TEST(SimThreads, LastErrorBelongsToTheThread) {
  SimOs os;
  os.SetLastError(5);
  std::thread other([&] {
    EXPECT_EQ(OpenDevice(os), InvalidHandle());
    EXPECT_EQ(os.GetLastError(), err::kFileNotFound);
  });
  other.join();
  // The failed open in the other thread set its own error and left this thread's 5 in place.
  EXPECT_EQ(os.GetLastError(), 5u);
}

TEST(SimRegistryHelpers, DirectAccessAndTheFileRoundTrip) {
  SimOs os;
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device007";
  os.SetDword(key, "BaseAddress", 0x240);
  os.SetString(key, "DeviceName", "TRX-517 I/O=240H");
  // The backslash and the newline in the name would break a line-based file if they were written
  // out as they are, so this value tests the escaping.
  os.SetValue(key, "Odd\\Name\nwith escapes", os::kRegBinary, {0x00, 0xFF, 0x10});
  os.SetValue(key, "Empty", 7, {});
  // A path without a root name means HKLM: SubKeys below lists QMRDAQ beside QMRIO, which was
  // written with the prefix.
  os.SetValue("SYSTEM\\CurrentControlSet\\Services\\QMRDAQ", "", os::kRegSz, {'x', 0});
  // A key without values, which the file must carry as well.
  os.CreateKey("HKCU\\Software\\Empty Key");

  EXPECT_TRUE(os.KeyExists("hklm\\system\\currentcontrolset\\services\\qmrio\\device007"));
  EXPECT_EQ(os.GetDword(key, "baseaddress"), 0x240u);
  EXPECT_EQ(os.GetString(key, "DeviceName"), "TRX-517 I/O=240H");
  EXPECT_EQ(os.GetValue(key, "DeviceName")->data.size(), 17u);  // with the NUL
  EXPECT_EQ(os.GetDword(key, "DeviceName"), std::nullopt);      // not a DWORD
  EXPECT_EQ(os.SubKeys("SYSTEM\\CurrentControlSet\\Services"),
            (std::vector<std::string>{"QMRDAQ", "QMRIO"}));

  // What the library sees through the calls is what the helpers wrote.
  OsHandle h = nullptr;
  // Cuts off the 5 characters of "HKLM\", because here the root is given as a handle.
  ASSERT_EQ(os.RegOpenKeyEx(HkeyLocalMachine(), key.substr(5).c_str(), 0, os::kKeyRead, &h), 0);
  uint32_t value = 0;
  uint32_t size = 4;
  EXPECT_EQ(
      os.RegQueryValueEx(h, "BaseAddress", nullptr, reinterpret_cast<uint8_t*>(&value), &size), 0);
  EXPECT_EQ(value, 0x240u);
  os.RegCloseKey(h);

  const std::string file = ::testing::TempDir() + "trx517-registry-test.txt";
  ASSERT_TRUE(os.SaveRegistry(file));
  SimOs loaded;
  // Loading replaces the whole registry and does not merge into it, so this key must be gone
  // afterwards.
  loaded.SetDword("HKLM\\Stale", "Gone", 1);
  ASSERT_TRUE(loaded.LoadRegistry(file));
  EXPECT_EQ(loaded.Dump(), os.Dump());
  EXPECT_FALSE(loaded.KeyExists("Stale"));
  EXPECT_EQ(loaded.GetValue(key, "Odd\\Name\nwith escapes"),
            (SimRegValue{os::kRegBinary, {0x00, 0xFF, 0x10}}));
  EXPECT_EQ(loaded.GetValue(key, "Empty"), (SimRegValue{7, {}}));
  EXPECT_TRUE(loaded.KeyExists("HKCU\\Software\\Empty Key"));

  // A damaged file is refused and leaves the registry as it was.
  for (const char* bad :
       {"[HKLM\\A]\n4 0x12 Name\n", "4 00 NoKey\n", "[HKXX\\A]\n", "[HKLM\\A]\n4 123 OddHex\n"}) {
    SCOPED_TRACE(bad);
    // The cases are data that is not plain hex digits, a value before any key, an unknown root and
    // an odd number of digits. Two of them begin with a valid key line, so the unchanged dump
    // shows that nothing is taken over before the whole text has been accepted.
    EXPECT_FALSE(loaded.LoadRegistryText(bad));
    EXPECT_EQ(loaded.Dump(), os.Dump());
  }
  EXPECT_FALSE(loaded.LoadRegistry(file + ".missing"));
  std::remove(file.c_str());

  // Removes the named key with all that lies below it but not its parent; the second call finds no
  // such key and returns false.
  EXPECT_TRUE(os.DeleteKeyTree("SYSTEM\\CurrentControlSet\\Services"));
  EXPECT_FALSE(os.KeyExists(key));
  EXPECT_TRUE(os.KeyExists("SYSTEM\\CurrentControlSet"));
  EXPECT_FALSE(os.DeleteKeyTree("SYSTEM\\CurrentControlSet\\Services"));
}

TEST(SimRecordingDevice, ScriptsReadsAndHoldsTheArmedEvent) {
  SimOs os;
  // The device gets the SimOs so that an arming request can create the named event there.
  auto device = std::make_shared<SimRecordingDevice>(&os);
  os.RegisterDevice(kDevice, device);
  OsHandle h = OpenDevice(os);
  device->SetReadValue(0x11);
  device->SetReadValueAt(9, 0x99);
  device->QueueReads({0x01, 0x02, 0x03});
  std::vector<uint8_t> values;
  // The queue ignores offsets: its three bytes answer the reads of 8, 8 and 9, although 9 has a
  // value of its own. The last two reads then give 0x99 for offset 9 and the default 0x11 for 8.
  for (uint32_t offset : {8u, 8u, 9u, 9u, 8u}) {
    uint8_t value = 0;
    ASSERT_EQ(ReadByte(os, h, offset, &value), 1);
    values.push_back(value);
  }
  // The queue first, then the value of the offset, then the default.
  EXPECT_EQ(values, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x99, 0x11}));
  uint32_t offset = 9;
  uint16_t word = 0;
  uint32_t returned = 0;
  ASSERT_EQ(os.DeviceIoControl(h, kReadWord, &offset, 4, &word, 2, &returned), 1);
  EXPECT_EQ(word, 0x1199);  // offset 9 low, offset 10 high

  const auto input = EventInput("QMR_EVT_INTERRUPT3");
  ASSERT_EQ(os.DeviceIoControl(h, kEnableEvent, input.data(), 72, nullptr, 0, &returned), 1);
  EXPECT_EQ(device->ArmedEvent(), "QMR_EVT_INTERRUPT3");
  EXPECT_EQ(device->LastEventInput(), input);
  EXPECT_EQ(os.NamedEventState("QMR_EVT_INTERRUPT3"), false);
  // This handle keeps the event alive after the disarming, which gives up only the device's hold;
  // closing it brings the live count to 0.
  OsHandle event = os.OpenEvent(os::kEventAllAccess, 0, "QMR_EVT_INTERRUPT3");
  EXPECT_NE(event, nullptr);
  ASSERT_EQ(os.DeviceIoControl(h, kDisableEvent, nullptr, 0, nullptr, 0, &returned), 1);
  EXPECT_EQ(device->ArmedEvent(), "");
  os.CloseHandle(event);
  EXPECT_EQ(os.LiveEvents(), 0u);

  // Makes the requests that follow fail with this error; the handle itself stays open and is
  // closed as usual.
  device->FailRequests(err::kNoAccess);
  EXPECT_EQ(WriteByte(os, h, 0, 0), 0);
  EXPECT_EQ(os.GetLastError(), err::kNoAccess);
  os.CloseHandle(h);
}

}  // namespace
}  // namespace qmr
