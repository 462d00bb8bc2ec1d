// Pulse output and PWM: the write sequences, the time bases and the refusals.
#include <cmath>
#include <limits>

#include "counter/counter.h"
#include "dispatch/result_codes.h"
#include "tests/cardlogic/fixture.h"

namespace cardlogic_test {
namespace {

using PulseTest = CardTest;
using PwmTest = CardTest;

// Pins down the exact register writes behind pulse output and PWM, and the result codes when
// channel, board or times are refused. Pulse output takes its times in seconds and programs and
// enables a generator in one call. PWM takes milliseconds and needs two calls in order:
// CounterPWMSetting loads the counters and stores a time base for the channel, then
// CounterPWMEnable starts the generator from that stored value. The tests also fix how much was
// written before a refusal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST_F(PulseTest, RunsTheGeneratorAtOneOverThePeriod) {
  struct Case {
    uint16_t channel;
    float period, width;
    // The divisor is 10 MHz times the period: 0.001 s gives 10000. A period of 0.01 s would need
    // 100000, which does not fit 16 bits, so the rate is held at 153 Hz and the divisor becomes
    // 65360.
    uint16_t divisor;
  } cases[] = {
      {0, 0.001f, 0.0005f, 10000}, {1, 0.01f, 0.001f, 65360},   // 100 Hz is held at 153 Hz
      {2, 10.0f, 1.0f, 65360},     {5, 1e-7f, 0.0f, 2},         // 10 MHz is held at 5 MHz
      {3, 0.001f, 20.0f, 10000},   {4, 0.001f, 0.001f, 10000},  // width not looked at on 3-5
  };
  for (const Case& c : cases) {
    os.Clear();
    // Enabled channels add up in this mask. Without the reset the second case would write 0x03 to
    // register 24 instead of 0x02.
    record->GeneratorMask = 0;
    EXPECT_EQ(qmr::CounterPulseStart(lib, handle, c.channel, c.period, c.width, 0), 0u);
    const uint8_t genControl = c.channel < 3 ? 3 : 7;
    // Offset 3 is the control register of the first chip, so channels 3 to 5 have their data
    // registers at 4 to 6.
    const uint8_t genData = c.channel < 3 ? c.channel : c.channel + 1;
    // The control byte carries the counter number within its chip in the top two bits: channel 5
    // gives 2 << 6 | 0x36 = 0xB6, sent to register 7. The divisor follows low byte first, 10000 as
    // 0x10, 0x27, and the enable mask comes last.
    const std::vector<Access> expected = {
        W(18 + c.channel, 3), W(genControl, static_cast<uint8_t>((c.channel % 3) << 6 | 0x36)),
        W(genData, c.divisor & 0xFF), W(genData, c.divisor >> 8),
        W(24, static_cast<uint8_t>(1u << c.channel))};
    EXPECT_EQ(Accesses(), expected) << c.channel << " " << c.period;
  }
}

TEST_F(PulseTest, BadTimesAreRefusedAfterTheModeRegister) {
  struct Case {
    uint16_t channel;
    float period, width;
  } cases[] = {
      {0, 10.5f, 1.0f},      {0, 0.0f, 0.0001f}, {0, kNaN, 0.0001f}, {0, 0.001f, 20.0f},
      {0, 0.001f, 0.001f},   {0, 0.001f, 0.0f},  {1, 0.001f, kNaN},  {2, -0.001f, -0.002f},
      {2, 0.001f, -0.0005f}, {3, 10.5f, 0.0f},   {4, 0.0f, 0.0f},    {5, -0.001f, 0.0f},
  };
  for (const Case& c : cases) {
    os.Clear();
    EXPECT_EQ(qmr::CounterPulseStart(lib, handle, c.channel, c.period, c.width, 0), Composed(10))
        << c.channel << " " << c.period << " " << c.width;
    EXPECT_EQ(Accesses(), (std::vector<Access>{W(18 + c.channel, 3)}));
  }
  os.Clear();
  // Channel and board type are checked before the mode register, so these two refusals leave no
  // request at all.
  EXPECT_EQ(qmr::CounterPulseStart(lib, handle, 6, 0.001f, 0.0005f, 0), Composed(7));
  record->Settings.BoardID = 5;
  EXPECT_EQ(qmr::CounterPulseStart(lib, handle, 0, 0.001f, 0.0005f, 0), Composed(24));
  EXPECT_TRUE(os.requests.empty());
}

TEST_F(PwmTest, LoadsPeriodAndLowTimeAndStartsTheTimeBase) {
  // One period of 1 ms is 5000 cycles of 5 MHz, 0x1388. The low time of 0.75 ms is 3750 cycles,
  // loaded less 2 as 3748, 0x0EA4.
  EXPECT_EQ(qmr::CounterPWMSetting(lib, handle, 0, 1.0f, 0.25f, 0, 0), 0u);
  // N1 = 5000, N2 = 3748 at 5 MHz.
  EXPECT_EQ(Accesses(),
            (std::vector<Access>{W(18, 3), W(21, 3), W(15, 0x34), W(12, 0x88), W(12, 0x13),
                                 W(18, 3), W(11, 0x3A), W(8, 0xA4), W(8, 0x0E)}));
  EXPECT_EQ(lib.PwmClock, 5e6f);
  os.Clear();
  EXPECT_EQ(qmr::CounterPWMEnable(lib, handle, 0), 0u);
  // Generator 0 divides 10 MHz by 2 to give the 5 MHz time base; the write to register 24 then
  // enables it.
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(3, 0x34), W(0, 2), W(0, 0), W(24, 0x01)}));
}

TEST_F(PwmTest, TimeBaseFollowsThePeriod) {
  // n1 is period times clock, n2 is the low time times clock less 2. For 10.5 ms at 500 kHz that
  // is 5250, and 9.5 ms low gives 4750 - 2 = 4748. Up to 10 ms the clock is 5 MHz; each further
  // decade of period takes a clock ten times slower.
  struct Case {
    uint16_t channel;
    float period, high;
    float clock;
    uint16_t n1, n2;
  } cases[] = {
      {1, 100.0f, 50.0f, 5e5f, 50000, 24998}, {2, 10000.0f, 2500.0f, 5e3f, 50000, 37498},
      {0, 10.0f, 1.0f, 5e6f, 50000, 44998},   {0, 10.5f, 1.0f, 5e5f, 5250, 4748},
      {1, 1000.0f, 999.0f, 5e4f, 50000, 48},  {2, 0.001f, 0.0002f, 5e6f, 5, 2},
  };
  for (const Case& c : cases) {
    os.Clear();
    EXPECT_EQ(qmr::CounterPWMSetting(lib, handle, c.channel, c.period, c.high, 0, 0), 0u);
    const uint8_t sel = static_cast<uint8_t>(c.channel << 6);
    const std::vector<Access> expected = {W(18 + c.channel, 3),
                                          W(21 + c.channel, 3),
                                          W(15, sel | 0x34),
                                          W(12 + c.channel, c.n1 & 0xFF),
                                          W(12 + c.channel, c.n1 >> 8),
                                          W(18 + c.channel, 3),
                                          W(11, sel | 0x3A),
                                          W(8 + c.channel, c.n2 & 0xFF),
                                          W(8 + c.channel, c.n2 >> 8)};
    EXPECT_EQ(Accesses(), expected) << c.period;
    EXPECT_EQ(lib.PwmClock, c.clock);
    EXPECT_EQ(record->PwmTimeBase[c.channel], c.clock);
  }
}

TEST_F(PwmTest, BadTimesAreThePlainCodeAndWriteNothing) {
  const std::pair<float, float> refused[] = {
      {10001.0f, 1.0f},
      {10.0f, 10001.0f},
      {0.0f, 1.0f},
      {kNaN, 1.0f},
      {10.0f, 0.0f},
      {10.0f, kNaN},
      {10.0f, 10.0f},
      {10.0f, 11.0f},
      {-1.0f, -2.0f},  // negative times pass
                       // no check
      {1.0f, -0.5f},
      {1.0f, 0.99999f},    // N2 would be -1
      {1.0f, 0.9997f},     // N2 would be 0
      {0.00041f, 0.0001f}  // 2 cycles per period leave no low time
  };
  // A preset that differs from the 5 MHz these periods would select, so the check after the loop
  // shows that a refused call leaves the clock alone.
  lib.PwmClock = 5e5f;
  for (auto [period, high] : refused) {
    EXPECT_EQ(qmr::CounterPWMSetting(lib, handle, 0, period, high, 0, 0), 10u)
        << period << " " << high;
  }
  EXPECT_TRUE(os.requests.empty());
  EXPECT_EQ(lib.PwmClock, 5e5f);
  EXPECT_EQ(record->PwmTimeBase[0], 0.0f);

  // Beyond 2.5 MHz the mode register has been written.
  EXPECT_EQ(qmr::CounterPWMSetting(lib, handle, 1, 0.0004f, 0.0001f, 0, 0), 10u);
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(19, 3)}));
}

TEST_F(PwmTest, ChannelAndBoardAreReportedWithTheDeviceNumber) {
  uint32_t other = 0;
  ASSERT_EQ(qmr::DeviceOpen(lib, 2, &other), 0u);
  // The code is the device number plus one, times 4096, plus the plain code: device 2 with code 7
  // gives 3 * 4096 + 7 = 0x3007. The board refusal below is the same sum with 24.
  EXPECT_EQ(qmr::CounterPWMSetting(lib, other, 3, 1.0f, 0.5f, 0, 0), 0x3007u);
  EXPECT_EQ(qmr::CounterPWMSetting(lib, handle, 3, 1.0f, 0.5f, 0, 0), 0x1007u);
  qmr::FindRecordByHandle(lib, other)->Settings.BoardID = 5;
  EXPECT_EQ(qmr::CounterPWMSetting(lib, other, 0, 1.0f, 0.5f, 0, 0), 2u * 4096 + 4120);
  EXPECT_EQ(qmr::CounterPWMSetting(lib, 0, 0, 1.0f, 0.5f, 0, 0), qmr::ErrNullHandle);
  qmr::DeviceClose(lib, &other);
}

TEST_F(PwmTest, EachChannelRunsAtItsOwnTimeBase) {
  ASSERT_EQ(qmr::CounterPWMSetting(lib, handle, 0, 5.0f, 1.0f, 0, 0), 0u);    // 5 MHz
  ASSERT_EQ(qmr::CounterPWMSetting(lib, handle, 1, 50.0f, 10.0f, 0, 0), 0u);  // 500 kHz
  // The library-wide clock holds the latest setting only. Channel 0 must still start with divisor
  // 2 from its own record entry, and channel 1 with 10 MHz / 500 kHz = 20.
  EXPECT_EQ(lib.PwmClock, 5e5f);
  os.Clear();
  EXPECT_EQ(qmr::CounterPWMEnable(lib, handle, 0), 0u);
  EXPECT_EQ(qmr::CounterPWMEnable(lib, handle, 1), 0u);
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(3, 0x34), W(0, 2), W(0, 0), W(24, 0x01), W(3, 0x74),
                                             W(1, 20), W(1, 0), W(24, 0x03)}));
  // A channel without a setting of its own has no time base.
  os.Clear();
  EXPECT_EQ(qmr::CounterPWMEnable(lib, handle, 2), Composed(32));
  // Channel 4 passes the channel check here and fails for want of a time base, whereas
  // CounterPWMSetting refuses channel 3 already.
  EXPECT_EQ(qmr::CounterPWMEnable(lib, handle, 4), Composed(32));
  EXPECT_EQ(qmr::CounterPWMEnable(lib, handle, 6), Composed(7));
  EXPECT_EQ(qmr::CounterPWMEnable(lib, 0, 0), qmr::ErrNullHandle);
  EXPECT_TRUE(os.requests.empty());
}

}  // namespace
}  // namespace cardlogic_test
