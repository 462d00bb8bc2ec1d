// A simulated card behind the sim kernel channel: requests reach the card,
// the armed interrupt event appears in the SimOs by its name, and the card's
// interrupt sets it whether it comes from the host, from a request or from
// the card's own time passing (in manual time, as the clock is stepped).
#include "platform/sim/sim_card_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "qmrio/driver_core.h"

namespace qmr {
namespace {

constexpr const char* kName = "\\\\.\\QMRIO000";
constexpr const char* kEvent = "QMR_EVT_INTERRUPT0";

class SimCard : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = std::make_shared<SimCardDevice>(os_);
    os_.RegisterDevice(kName, card_);
    h_ = os_.CreateFile(kName, os::kGenericRead | os::kGenericWrite, 3, os::kOpenExisting, 0);
    ASSERT_NE(h_, InvalidHandle());
  }
  void TearDown() override {
    os_.CloseHandle(h_);
    EXPECT_EQ(card_->OpenHandles(), 0);
  }

  int Write(uint32_t offset, uint8_t value) {
    uint8_t in[5];
    std::memcpy(in, &offset, 4);
    in[4] = value;
    uint32_t returned;
    return os_.DeviceIoControl(h_, qmrio::kWriteByteRequest, in, 5, nullptr, 0, &returned);
  }
  int Read(uint32_t offset, uint8_t* value) {
    uint32_t returned;
    return os_.DeviceIoControl(h_, qmrio::kReadByteRequest, &offset, 4, value, 1, &returned);
  }
  int Arm(const char* name) {
    std::vector<uint8_t> in(qmrio::kEnableEventInputSize, 0);
    in[4] = 5;
    in[8] = 1;
    for (size_t i = 0; name[i]; ++i) in[12 + 2 * i] = static_cast<uint8_t>(name[i]);
    uint32_t returned;
    return os_.DeviceIoControl(h_, qmrio::kEnableEventRequest, in.data(),
                               static_cast<uint32_t>(in.size()), nullptr, 0, &returned);
  }
  int Disarm() {
    uint32_t returned;
    return os_.DeviceIoControl(h_, qmrio::kDisableEventRequest, nullptr, 0, nullptr, 0, &returned);
  }

  // Channel 0's generator as a 1 kHz rate generator (mode 2, count 10000 of
  // the 10 MHz clock), its OUT raising the interrupt; the event armed.
  void StartGenerator() {
    ASSERT_EQ(Write(3, 0x34), 1);
    ASSERT_EQ(Write(0, 10000 & 0xFF), 1);
    ASSERT_EQ(Write(0, 10000 >> 8), 1);
    ASSERT_EQ(Write(24, 0x01), 1);
    card_->WithCard([](cardsim_card* c, uint64_t now) {
      ASSERT_EQ(cardsim_irq_source(c, CARDSIM_IRQ_COUNTER, 0, 0, 0, now), CARDSIM_OK);
    });
    ASSERT_EQ(Arm(kEvent), 1);
  }

  SimOs os_;
  std::shared_ptr<SimCardDevice> card_;
  OsHandle h_ = nullptr;
};

TEST_F(SimCard, RequestsReachTheCardAndItsRefusalsAreTheLastError) {
  ASSERT_EQ(Write(16, 0x5A), 1);  // digital port 0's output latch
  uint8_t latch = 0;
  card_->WithCard([&](cardsim_card* c, uint64_t) { latch = cardsim_get_outputs(c, 0); });
  EXPECT_EQ(latch, 0x5A);

  card_->WithCard([](cardsim_card* c, uint64_t now) { cardsim_set_inputs(c, 1, 0xC3, now); });
  uint8_t value = 0;
  ASSERT_EQ(Read(17, &value), 1);
  EXPECT_EQ(value, 0xC3);

  EXPECT_EQ(Write(32, 0), 0);  // beyond the card's 32 ports
  EXPECT_EQ(os_.GetLastError(), qmrio::kResultInvalidParameter);
  EXPECT_EQ(Read(16, nullptr), 0);
  EXPECT_EQ(os_.GetLastError(), qmrio::kResultBadLength);

  uint32_t held = 0;
  card_->WithCard([&](cardsim_card* c, uint64_t) { held = cardsim_trace_count(c); });
  EXPECT_EQ(held, 2u);  // the write and the read; refused requests never reach the card
}

TEST_F(SimCard, ArmingCreatesTheNamedEventAndTheInterruptSetsIt) {
  EXPECT_EQ(os_.NamedEventState(kEvent), std::nullopt);
  // An interrupt latched before arming is discarded by the arming.
  card_->WithCard([](cardsim_card* c, uint64_t now) { cardsim_irq_raise(c, now); });
  ASSERT_EQ(Arm(kEvent), 1);
  EXPECT_EQ(card_->ArmedEvent(), kEvent);
  EXPECT_EQ(os_.NamedEventState(kEvent), false);
  OsHandle event = os_.OpenEvent(os::kEventAllAccess, 0, kEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(os_.WaitForSingleObject(event, 0), os::kWaitTimeout);

  // A waiter in another thread wakes when the host raises the line.
  uint32_t outcome = 0;
  std::thread waiter([&] {
    for (int slice = 0; slice < 1000; ++slice) {
      outcome = os_.WaitForSingleObject(event, 100);
      if (outcome != os::kWaitTimeout) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  card_->WithCard([](cardsim_card* c, uint64_t now) { cardsim_irq_raise(c, now); });
  waiter.join();
  EXPECT_EQ(outcome, os::kWaitObject0);
  os_.ResetEvent(event);

  // Disarmed, the card's interrupt no longer reaches the event.
  ASSERT_EQ(Disarm(), 1);
  EXPECT_EQ(card_->ArmedEvent(), "");
  card_->WithCard([](cardsim_card* c, uint64_t now) { cardsim_irq_raise(c, now); });
  EXPECT_EQ(os_.WaitForSingleObject(event, 0), os::kWaitTimeout);
  os_.CloseHandle(event);
  EXPECT_EQ(os_.LiveEvents(), 0u);
  EXPECT_EQ(os_.OpenEvent(os::kEventAllAccess, 0, kEvent), nullptr);

  // Arming under another name moves the event to that name.
  ASSERT_EQ(Arm("QMR_EVT_INTERRUPT10"), 1);
  ASSERT_EQ(Arm("QMR_EVT_INTERRUPT11"), 1);
  EXPECT_EQ(os_.NamedEventState("QMR_EVT_INTERRUPT10"), std::nullopt);
  EXPECT_EQ(os_.NamedEventState("QMR_EVT_INTERRUPT11"), false);
}

TEST_F(SimCard, AnInterruptOfTheCardsOwnTimeArrivesAsTheManualClockMoves) {
  StartGenerator();
  OsHandle event = os_.OpenEvent(os::kEventAllAccess, 0, kEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(os_.WaitForSingleObject(event, 0), os::kWaitTimeout);  // no time has passed

  // The library's wait times out in manual time by stepping the clock; the
  // card's interrupt within that step sets the event.
  const uint32_t before = os_.GetTickCount();
  EXPECT_EQ(os_.WaitForSingleObject(event, 100), os::kWaitObject0);
  EXPECT_EQ(os_.GetTickCount() - before, 100u);
  os_.CloseHandle(event);
}

TEST_F(SimCard, InRealTimeTheCardsOwnInterruptEndsAWaitWithinMilliseconds) {
  os_.SetClockMode(SimClockMode::Real);
  StartGenerator();
  OsHandle event = os_.OpenEvent(os::kEventAllAccess, 0, kEvent);
  ASSERT_NE(event, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os_.WaitForSingleObject(event, 2000), os::kWaitObject0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  os_.CloseHandle(event);
}

}  // namespace
}  // namespace qmr
