// The card logic end to end: the library on the sim backend, the simulated
// card behind the same request handling as the kernel driver. What is checked
// is what the card does: the frequencies its counters see, the edges they
// count, the outputs' period and high time, the port lines, the interrupt.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "cardsim/cardsim.h"
#include "counter/counter.h"
#include "device/device_ops.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "platform/sim/sim_card_device.h"
#include "platform/sim/sim_os.h"
#include "tests/cardlogic/recording_os.h"

namespace cardlogic_test {
namespace {

constexpr char kSettingsKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device000";

class CardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, uint32_t> values[] = {
        {"BaseAddress", 0x300}, {"BoardID", 84},  {"IoPortCount", 32}, {"AllowConflicts", 0},
        {"Interrupt", 5},       {"CountEdge", 0}, {"Filter0", 0},      {"Filter1", 0},
        {"Filter2", 0},         {"Filter3", 0},   {"Filter4", 0},      {"Filter5", 0}};
    for (auto [name, value] : values) os.SetDword(kSettingsKey, name, value);
    os.RegisterDevice("\\\\.\\QMRIO000", card);
    ASSERT_EQ(qmr::DeviceOpen(lib, 0, &handle), 0u);
  }
  void TearDown() override {
    if (handle != 0) qmr::DeviceClose(lib, &handle);
    // The card goes before the SimOs it polls.
    os.UnregisterDevice("\\\\.\\QMRIO000");
  }

  void OnCard(const std::function<void(cardsim_card*, uint64_t)>& fn) { card->WithCard(fn); }
  struct cardsim_output Output(uint32_t channel) {
    cardsim_state state{};
    OnCard([&](cardsim_card* c, uint64_t now) { cardsim_get_state(c, now, &state); });
    return state.outputs[channel];
  }
  uint32_t EventCount(uint16_t channel) {
    uint16_t flag = 9;
    uint32_t count = 0;
    EXPECT_EQ(qmr::CounterEventRead(lib, handle, channel, &flag, &count), 0u);
    EXPECT_EQ(flag, 0);
    return count;
  }

  qmr::SimOs os;  // manual clock: time moves when the test or a wait moves it
  NoDialogs ui;
  qmr::Library lib{os, ui};
  std::shared_ptr<qmr::SimCardDevice> card = std::make_shared<qmr::SimCardDevice>(os);
  uint32_t handle = 0;
};

TEST_F(CardEndToEnd, LoopedGeneratorIsMeasuredWithinTheTickResolution) {
  struct Case {
    float hz;
    uint32_t intervalMs;
  } cases[] = {{1000.0f, 1000}, {100000.0f, 500}, {1e6f, 50}, {153.0f, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    ASSERT_EQ(qmr::FreqOutStart(lib, handle, 0, c.hz, 3), 0u);
    OnCard([](cardsim_card* k, uint64_t now) { cardsim_source_loopback(k, 1, 0, now); });
    ASSERT_EQ(qmr::CounterFreqStart(lib, handle, 1, 0, 0), 0u);
    // What the generator really runs at: 1e7 over the divisor it was given.
    const double actual =
        1e7 / std::round(1e7 / c.hz + (std::fmod(1e7 / c.hz, 1.0) > 0.4 ? 0.5 : 0));
    for (int read = 0; read < 4; ++read) {
      os.AdvanceMs(c.intervalMs);
      float f = 0.0f;
      ASSERT_EQ(qmr::CounterFreqRead(lib, handle, 1, &f), 0u);
      // One edge and one tick either way.
      const double tolerance = 1000.0 / c.intervalMs + actual / c.intervalMs;
      EXPECT_NEAR(f, actual, tolerance) << "read " << read;
    }
  }
}

TEST_F(CardEndToEnd, HundredThousandEdgesAreCountedExactlyAcrossWraps) {
  // A first count leaves the input counter at 0xFFFF - 4999: a start after it
  // reads that value until the new count loads on the first edge, and the
  // first read after the start finds the counter below it.
  ASSERT_EQ(qmr::CounterEventStart(lib, handle, 2, 0), 0u);
  OnCard([](cardsim_card* k, uint64_t now) { cardsim_source_burst(k, 2, 100000, 5000, now); });
  os.AdvanceMs(500);
  EXPECT_EQ(EventCount(2), 5000u);

  ASSERT_EQ(qmr::CounterEventStart(lib, handle, 2, 0), 0u);
  EXPECT_EQ(EventCount(2), 0u);
  OnCard([](cardsim_card* k, uint64_t now) { cardsim_source_burst(k, 2, 10000, 100000, now); });
  for (uint32_t second = 1; second <= 10; ++second) {
    os.AdvanceMs(1000);
    EXPECT_NEAR(EventCount(2), 10000.0 * second, 1.0) << second;
  }
  os.AdvanceMs(1000);
  EXPECT_EQ(EventCount(2), 100000u);
  EXPECT_EQ(EventCount(2), 100000u);
}

TEST_F(CardEndToEnd, FastEdgesReadOncePerWrapAreCountedExactly) {
  // 60000 edges between reads: close to the 65535 of one wrap.
  ASSERT_EQ(qmr::CounterEventStart(lib, handle, 4, 0), 0u);
  OnCard([](cardsim_card* k, uint64_t now) { cardsim_source_burst(k, 4, 600000, 600000, now); });
  for (int i = 1; i <= 10; ++i) {
    os.AdvanceMs(100);
    EXPECT_NEAR(EventCount(4), 60000.0 * i, 1.0) << i;
  }
  os.AdvanceMs(100);
  EXPECT_EQ(EventCount(4), 600000u);
}

TEST_F(CardEndToEnd, FilteredChannelCountsItsEdges) {
  // The noise filter of channel 1, clocked by its generator at 16.16 x 10 kHz.
  qmr::DeviceRecord* record = qmr::FindRecordByHandle(lib, handle);
  record->Settings.FilterEnable[1] = 1;
  record->Settings.FilterFreq[1] = 10000;
  record->Settings.CountEdge = 1;
  ASSERT_EQ(qmr::CounterEventStart(lib, handle, 1, 0), 0u);
  cardsim_state state{};
  OnCard([&](cardsim_card* k, uint64_t now) {
    cardsim_source_square(k, 1, 1000, 500000, now);
    cardsim_get_state(k, now, &state);
  });
  EXPECT_EQ(state.channel_mode[1], 5);
  EXPECT_EQ(state.gen_enable, 0x02);
  os.AdvanceMs(2000);
  EXPECT_NEAR(EventCount(1), 2000.0, 1.0);
}

TEST_F(CardEndToEnd, PwmOutputHasThePeriodAndHighTimeSet) {
  struct Case {
    uint16_t channel;
    float periodMs, highMs;
    double cycleNs;  // the time base's cycle
  } cases[] = {{0, 1.0f, 0.25f, 200.0}, {1, 100.0f, 50.0f, 2000.0}, {2, 4.0f, 3.0f, 200.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    ASSERT_EQ(qmr::CounterPWMSetting(lib, handle, c.channel, c.periodMs, c.highMs, 0, 0), 0u);
    ASSERT_EQ(qmr::CounterPWMEnable(lib, handle, c.channel), 0u);
    os.AdvanceMs(static_cast<uint32_t>(3 * c.periodMs) + 1);
    const struct cardsim_output out = Output(c.channel);
    ASSERT_EQ(out.periodic, 1);
    EXPECT_NEAR(static_cast<double>(out.period_ns), c.periodMs * 1e6, c.cycleNs);
    EXPECT_NEAR(static_cast<double>(out.high_ns), c.highMs * 1e6, 2 * c.cycleNs);
  }
}

TEST_F(CardEndToEnd, PulseOutputIsASquareWaveOfThePeriod) {
  ASSERT_EQ(qmr::CounterPulseStart(lib, handle, 3, 0.001f, 0.0002f, 0), 0u);
  ASSERT_EQ(qmr::CounterPulseStart(lib, handle, 5, 1e-5f, 0.0f, 0), 0u);
  os.AdvanceMs(5);
  const struct cardsim_output three = Output(3);
  ASSERT_EQ(three.periodic, 1);
  EXPECT_EQ(three.period_ns, 1000000u);
  EXPECT_EQ(three.high_ns, 500000u);
  const struct cardsim_output five = Output(5);
  ASSERT_EQ(five.periodic, 1);
  EXPECT_EQ(five.period_ns, 10000u);
}

TEST_F(CardEndToEnd, DigitalOutputsFollowTheShadowInputsAreRead) {
  ASSERT_EQ(qmr::DioWritePortByte(lib, handle, 0, 0xFF, 0x5A), 0u);
  ASSERT_EQ(qmr::DioWriteBit(lib, handle, 1, 7, 1), 0u);
  ASSERT_EQ(qmr::DioWritePortByte(lib, handle, 0, 0x0F, 0x03), 0u);
  uint8_t out0 = 0, out1 = 0;
  OnCard([&](cardsim_card* k, uint64_t) {
    out0 = cardsim_get_outputs(k, 0);
    out1 = cardsim_get_outputs(k, 1);
  });
  EXPECT_EQ(out0, 0x53);
  EXPECT_EQ(out1, 0x80);
  uint16_t v = 0;
  ASSERT_EQ(qmr::DioGetCurrentDOByte(lib, handle, 0, &v), 0u);
  EXPECT_EQ(v, 0x53);

  OnCard([](cardsim_card* k, uint64_t now) {
    cardsim_set_inputs(k, 1, 0xC3, now);
    cardsim_set_inputs(k, 0, 0x00, now);
  });
  ASSERT_EQ(qmr::DioReadPortByte(lib, handle, 1, &v), 0u);
  EXPECT_EQ(v, 0xC3);
  ASSERT_EQ(qmr::DioReadBit(lib, handle, 1, 6, &v), 0u);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(qmr::DioReadBit(lib, handle, 1, 5, &v), 0u);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(qmr::DioReadPortByte(lib, handle, 0, &v), 0u);
  EXPECT_EQ(v, 0x00);
  ASSERT_EQ(qmr::DioGetCurrentDOBit(lib, handle, 1, 7, &v), 0u);
  EXPECT_EQ(v, 1);
}

TEST_F(CardEndToEnd, InterruptWakesCheckEvent) {
  ASSERT_EQ(qmr::EnableEvent(lib, handle, 0, 1, 1), 0u);
  const uint64_t raiseAt = os.NowNs() + 250'000'000;
  bool raised = false;
  const int poller = os.AddTimePoller([&](uint64_t now) {
    if (!raised && now >= raiseAt) {
      raised = true;
      card->WithCard([](cardsim_card* k, uint64_t t) { cardsim_irq_raise(k, t); });
    }
  });
  const uint32_t start = os.GetTickCount();
  uint16_t signalled = 7;
  EXPECT_EQ(qmr::CheckEvent(lib, handle, &signalled, 1000), 0u);
  EXPECT_EQ(signalled, 1);
  const uint32_t waited = os.GetTickCount() - start;
  EXPECT_GE(waited, 250u);
  EXPECT_LE(waited, 400u);
  os.RemoveTimePoller(poller);

  // The event was reset: the next check waits out its time-out.
  EXPECT_EQ(qmr::CheckEvent(lib, handle, &signalled, 200), 41u);
  EXPECT_EQ(signalled, 0);
}

TEST_F(CardEndToEnd, DisarmFromAnotherThreadEndsTheWait) {
  ASSERT_EQ(qmr::EnableEvent(lib, handle, 0, 1, 1), 0u);
  uint32_t result = 0;
  uint16_t signalled = 7;
  std::thread waiter([&] { result = qmr::CheckEvent(lib, handle, &signalled, 0xFFFFFFFFu); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(qmr::EnableEvent(lib, handle, 0, 0, 1), 0u);
  waiter.join();
  EXPECT_EQ(result, 41u);
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(card->ArmedEvent(), "");
}

}  // namespace
}  // namespace cardlogic_test
