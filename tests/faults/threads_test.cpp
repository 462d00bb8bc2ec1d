// A CheckEvent waiting in one thread while another thread disarms or closes
// the device and a system call on that path fails. Whatever fails, the waiter
// ends with 41 and signalled 0, the closer's work is done, and nothing is
// left behind. Run under ThreadSanitizer and AddressSanitizer as well.
#include <gtest/gtest.h>

#include <thread>

#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "tests/faults/walk.h"

namespace qmr_evidence {
namespace {

struct Case {
  const char* name;
  bool close;                    // DeviceClose, else EnableEvent with enable 0
  std::optional<Category> fail;  // the category whose first call fails on the disarm path
};

class WaiterFaults : public ::testing::TestWithParam<Case> {};

TEST_P(WaiterFaults, TheWaiterLeavesWith41WhateverTheDisarmMeets) {
  const Case& c = GetParam();
  System s;
  // Waits give the other thread a real moment before simulated time moves.
  s.sim.SetManualWaitRealMs(1);
  uint32_t h = s.Open(0);
  ASSERT_EQ(qmr::EnableEvent(s.lib, h, 0, 1, 1), 0u);

  uint32_t result = 0;
  uint16_t signalled = 9;
  s.os.Mark();
  std::thread waiter([&] { result = qmr::CheckEvent(s.lib, h, &signalled, 0xFFFFFFFFu); });
  // Disarm only once the waiter is in its wait slices.
  auto waiting = [&] {
    for (const Call& call : s.os.Calls()) {
      if (call.api == Api::WaitForSingleObject) return true;
    }
    return false;
  };
  while (!waiting()) std::this_thread::yield();

  if (c.fail) s.os.Inject(*c.fail, 1, 1117);  // ERROR_IO_DEVICE
  uint32_t variable = h;
  const uint32_t r =
      c.close ? qmr::DeviceClose(s.lib, &variable) : qmr::EnableEvent(s.lib, h, 0, 0, 1);
  waiter.join();

  EXPECT_EQ(r, 0u);
  EXPECT_EQ(result, qmr::ErrEventTimeout);
  EXPECT_EQ(signalled, 0);
  if (c.close) {
    EXPECT_EQ(variable, 0u);
    EXPECT_EQ(s.lib.OpenDeviceList, nullptr);
  } else {
    auto* rec = s.Record(h);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->EventEnabled, 0);
    EXPECT_EQ(rec->EventHandle, nullptr);
  }
  if (c.fail) {
    bool injected = false;
    for (const Call& call : s.os.Calls()) injected = injected || call.failed;
    EXPECT_TRUE(injected) << "the disarm path made no call of the failing kind";
  }
  s.CloseAll();
  ExpectNothingLive(s.sim);
}

const Case kCases[] = {
    {"Close", true, std::nullopt},
    {"CloseWithFailingDisarmRequest", true, Category::Kernel},
    {"Disarm", false, std::nullopt},
    {"DisarmWithFailingDisarmRequest", false, Category::Kernel},
};

INSTANTIATE_TEST_SUITE_P(Paths, WaiterFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qmr_evidence
