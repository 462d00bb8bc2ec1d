// A CheckEvent waiting in one thread while another thread disarms the event,
// closes the device or signals the event. The backend blocks waits for real
// and reports any wait, reset or close that touches a handle already closed
// or one a wait is still blocked on; the sanitizer builds (asan, tsan) catch
// reads of released records and unsynchronised access to the event fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "device/device_ops.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "tests/cardlogic/recording_os.h"

namespace cardlogic_test {
namespace {

using Clock = std::chrono::steady_clock;

class BlockingEventOs : public RecordingOs {
 public:
  OsHandle OpenEvent(uint32_t, int, const char*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    OsHandle h = FakeHandle(0xE000 + ++opened_);
    open_.insert(h);
    return h;
  }
  uint32_t WaitForSingleObject(OsHandle handle, uint32_t ms) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (open_.count(handle) == 0) {
      ++faults;
      return qmr::os::kWaitFailed;
    }
    ++waiting_[handle];
    ++waits;
    changed_.notify_all();
    const bool came = changed_.wait_for(hold, std::chrono::milliseconds(ms),
                                        [&] { return signalled_.count(handle) != 0; });
    --waiting_[handle];
    return came ? qmr::os::kWaitObject0 : qmr::os::kWaitTimeout;
  }
  int ResetEvent(OsHandle handle) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (open_.count(handle) == 0) ++faults;
    signalled_.erase(handle);
    ++resetCount;
    return 1;
  }
  int CloseHandle(OsHandle handle) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (open_.count(handle) != 0) {
      if (waiting_[handle] != 0) ++faults;  // closed under a pending wait
      open_.erase(handle);
    }
    return 1;
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  uint32_t GetTickCount() override {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  }

  // Blocks until some thread waits on an event (at least `n` waits so far).
  void AwaitWaits(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return waits >= n; });
  }
  void Signal(OsHandle handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_.insert(handle);
    changed_.notify_all();
  }

  int faults = 0;
  int waits = 0;
  int resetCount = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<OsHandle> open_;
  std::set<OsHandle> signalled_;
  std::map<OsHandle, int> waiting_;
  uintptr_t opened_ = 0;
};

class EventThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qmr::DeviceOpen(lib, 4, &handle), 0u);
    ASSERT_EQ(qmr::EnableEvent(lib, handle, 0, 1, 1), 0u);
  }
  void TearDown() override {
    if (handle != 0) qmr::DeviceClose(lib, &handle);
  }

  // Runs CheckEvent with an endless time-out in a thread.
  void StartWaiter() {
    waiter = std::thread([this] {
      result = qmr::CheckEvent(lib, handle, &signalled, 0xFFFFFFFFu);
      ended = Clock::now();
    });
    os.AwaitWaits(1);
  }
  double SecondsToEnd(Clock::time_point from) {
    waiter.join();
    return std::chrono::duration<double>(ended - from).count();
  }

  BlockingEventOs os;
  NoDialogs ui;
  qmr::Library lib{os, ui};
  uint32_t handle = 0;
  std::thread waiter;
  uint32_t result = 0;
  uint16_t signalled = 7;
  Clock::time_point ended;
};

TEST_F(EventThreadTest, DisarmFromAnotherThreadEndsTheWait) {
  StartWaiter();
  const auto disarmed = Clock::now();
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 0, 1), 0u);
  // The disarm has waited for the waiter to leave its slice.
  EXPECT_EQ(os.waits, 1);
  EXPECT_LT(SecondsToEnd(disarmed), 0.5);
  EXPECT_EQ(result, 41u);
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(os.faults, 0);
}

TEST_F(EventThreadTest, LastCloseFromAnotherThreadEndsTheWaitBeforeTheRecordGoes) {
  StartWaiter();
  const auto closed = Clock::now();
  EXPECT_EQ(qmr::DeviceClose(lib, &handle), 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_LT(SecondsToEnd(closed), 0.5);
  EXPECT_EQ(result, 41u);
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(os.faults, 0);
}

TEST_F(EventThreadTest, CloseOfAnotherOpenDisarmsForTheWaiter) {
  uint32_t second = 0;
  ASSERT_EQ(qmr::DeviceOpen(lib, 4, &second), 0u);        // silences the event ...
  ASSERT_EQ(qmr::EnableEvent(lib, second, 0, 1, 1), 0u);  // ... armed again
  StartWaiter();
  const auto closed = Clock::now();
  EXPECT_EQ(qmr::DeviceClose(lib, &second), 0u);
  EXPECT_LT(SecondsToEnd(closed), 0.5);
  EXPECT_EQ(result, 41u);
  EXPECT_EQ(os.faults, 0);
}

TEST_F(EventThreadTest, SignalWakesTheWaiter) {
  StartWaiter();
  const auto raised = Clock::now();
  os.Signal(qmr::FindRecordByHandle(lib, handle)->EventHandle);
  EXPECT_LT(SecondsToEnd(raised), 0.5);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(os.resetCount, 1);
  EXPECT_EQ(os.faults, 0);
}

TEST_F(EventThreadTest, ManyWaitersAndADisarm) {
  std::thread others[3];
  uint32_t results[3] = {};
  for (int i = 0; i < 3; ++i) {
    others[i] = std::thread([this, &results, i] {
      uint16_t s = 7;
      results[i] = qmr::CheckEvent(lib, handle, &s, 0xFFFFFFFFu);
    });
  }
  StartWaiter();
  os.AwaitWaits(4);
  EXPECT_EQ(qmr::DeviceClose(lib, &handle), 0u);
  for (std::thread& t : others) t.join();
  waiter.join();
  for (uint32_t r : results) EXPECT_EQ(r, 41u);
  EXPECT_EQ(result, 41u);
  EXPECT_EQ(os.faults, 0);
}

}  // namespace
}  // namespace cardlogic_test
