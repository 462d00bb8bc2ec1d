// Frequency generators, the divisor conversion and the input conditioning.
#include <cmath>
#include <limits>

#include "counter/counter.h"
#include "counter/engine.h"
#include "dispatch/driver_proc.h"
#include "dispatch/result_codes.h"
#include "qmr517.h"
#include "tests/cardlogic/fixture.h"

namespace cardlogic_test {
namespace {

using GeneratorTest = CardTest;

// The control word is the counter select in the top two bits, 0x30 for low then high byte, and the
// mode shifted left by one: channel 1 in mode 2 gives 0x40 + 0x30 + 0x04 = 0x74. Modes other than
// 2 and 3 leave just the select bits, yet the divisor and the enable bit are still written.
TEST_F(GeneratorTest, ControlWordAndDivisorGoToTheChannelsChip) {
  struct Case {
    uint16_t channel;
    uint16_t mode;
    uint8_t controlReg, control, dataReg;
  } cases[] = {
      {0, 3, 3, 0x36, 0},
      {1, 2, 3, 0x74, 1},
      {2, 3, 3, 0xB6, 2},
      {3, 2, 7, 0x34, 4},
      {4, 3, 7, 0x76, 5},
      {5, 3, 7, 0xB6, 6},
      {0, 1, 3, 0x00, 0},  // another mode: the counter
                           // select alone
      {5, 0, 7, 0x80, 6},
  };
  for (const Case& c : cases) {
    os.Clear();
    // Register 24 receives the mask of all running generators, so it is cleared to expect a single
    // bit per case.
    record->GeneratorMask = 0;
    EXPECT_EQ(qmr::FreqOutStart(lib, handle, c.channel, 1000.0f, c.mode), 0u);
    // 1e7 / 1000 = 10000 = 0x2710, sent low byte first.
    const std::vector<Access> expected = {W(c.controlReg, c.control), W(c.dataReg, 0x10),
                                          W(c.dataReg, 0x27),
                                          W(24, static_cast<uint8_t>(1u << c.channel))};
    EXPECT_EQ(Accesses(), expected) << "channel " << c.channel << " mode " << c.mode;
  }
}

// This is not plain rounding to nearest: a quotient of 2.45 already goes up to 3, while 2.3 goes
// down to 2. For the same reason 153 Hz, with a quotient of about 65359.48, gives 65360. Replacing
// it with a standard rounding call would change divisors.
TEST_F(GeneratorTest, DivisorRounding) {
  struct Case {
    float frequency;
    uint16_t divisor;
  } cases[] = {
      {static_cast<float>(1e7 / 2.5), 3},
      {static_cast<float>(1e7 / 2.45), 3},
      {static_cast<float>(1e7 / 2.25), 2},
      {static_cast<float>(1e7 / 2.3), 2},
      {5e6f, 2},
      {152.59f, 65535},
      {153.0f, 65360},
      {1000.0f, 10000},
      {161.6f, 61881},  // 10 Hz noise filter clock
  };
  for (const Case& c : cases) {
    os.Clear();
    EXPECT_EQ(qmr::FreqOutStart(lib, handle, 0, c.frequency, 3), 0u) << c.frequency;
    const std::vector<Access> expected = {W(3, 0x36), W(0, c.divisor & 0xFF), W(0, c.divisor >> 8),
                                          W(24, 1)};
    EXPECT_EQ(Accesses(), expected) << c.frequency;
  }
}

TEST(GeneratorDivisor, EveryDivisorWordComesBackExactly) {
  // What function code 104 passes: 1e7 / w in double, rounded to float.
  for (uint32_t w = 2; w <= 65535; ++w) {
    // Rounding to float shifts the frequency by at most 2^-24 of its value, which moves even a
    // quotient of 65535 by less than 0.01, so the word can be recovered.
    ASSERT_EQ(qmr::GeneratorDivisor(static_cast<float>(1e7 / w)), w);
  }
}

TEST_F(GeneratorTest, FunctionCode104LoadsTheDivisorWordItself) {
  Qmr517FreqOutDivisorBlock block{};
  block.channel = 5;
  for (uint32_t w = 0; w <= 65535; ++w) {
    os.Clear();
    block.divisor = static_cast<uint16_t>(w);
    const uint32_t result = qmr::DriverProc(lib, QMR517_FN_FREQ_OUT_START_DIVISOR, handle,
                                            reinterpret_cast<uintptr_t>(&block));
    // Words 0 and 1 have no usable frequency: 1 would mean 10 MHz, above the 5 MHz limit. They are
    // refused with code 32 and no card access.
    if (w < 2) {
      ASSERT_EQ(result, Composed(32)) << w;
      ASSERT_TRUE(os.requests.empty());
      continue;
    }
    ASSERT_EQ(result, 0u) << w;
    // Channel 5 is counter 2 of the second chip, so control goes to 7, data to 6 and the enable
    // bit is 0x20.
    const std::vector<Access> expected = {W(7, 0xB6), W(6, w & 0xFF), W(6, w >> 8), W(24, 0x20)};
    ASSERT_EQ(Accesses(), expected) << w;
  }
}

TEST_F(GeneratorTest, FrequencyOutsideTheLimitsIsRefusedBeforeAnyWrite) {
  // The limits 152.59 and 5e6 are themselves accepted, so their nearest float neighbours outside
  // the range are tried. NaN fails every ordered comparison, so the range test must be written to
  // refuse it rather than let it pass.
  const float refused[] = {std::nextafter(5e6f, 1e7f),
                           152.5f,
                           std::nextafter(152.59f, 0.0f),
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           1e7f,
                           0.0f,
                           -1000.0f};
  // A preset bit, to show that a refusal neither clears nor adds one.
  record->GeneratorMask = 0x08;
  for (float f : refused) {
    EXPECT_EQ(qmr::FreqOutStart(lib, handle, 0, f, 3), Composed(32)) << f;
  }
  EXPECT_EQ(qmr::FreqOutStart(lib, handle, 6, 1000.0f, 3), Composed(7));
  EXPECT_TRUE(os.requests.empty());
  EXPECT_EQ(record->GeneratorMask, 0x08);
  EXPECT_EQ(qmr::FreqOutStart(lib, 0, 0, 1000.0f, 3), qmr::ErrNullHandle);
}

// Starting 0 and 2 sets mask 0x05, and resetting 2 leaves 0x01, which is also written to the card
// so generator 0 keeps running.
TEST_F(GeneratorTest, ResetStopsTheGeneratorAndClearsItsBit) {
  ASSERT_EQ(qmr::FreqOutStart(lib, handle, 0, 1000.0f, 3), 0u);
  ASSERT_EQ(qmr::FreqOutStart(lib, handle, 2, 1000.0f, 3), 0u);
  os.Clear();
  EXPECT_EQ(qmr::FreqOutReset(lib, handle, 2), 0u);
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(3, 0xB9), W(2, 0), W(2, 0), W(24, 0x01)}));
  EXPECT_EQ(record->GeneratorMask, 0x01);
  os.Clear();
  EXPECT_EQ(qmr::FreqOutReset(lib, handle, 4), 0u);
  // Resetting a generator that was not started makes the same four writes, with the mask
  // unchanged.
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(7, 0x79), W(5, 0), W(5, 0), W(24, 0x01)}));
}

TEST_F(GeneratorTest, StartIgnoresTheBoardTypeResetChecksIt) {
  record->Settings.BoardID = 5;
  EXPECT_EQ(qmr::FreqOutStart(lib, handle, 1, 1000.0f, 3), 0u);
  os.Clear();
  EXPECT_EQ(qmr::FreqOutReset(lib, handle, 1), Composed(24));
  record->Settings.BoardID = 84;
  EXPECT_EQ(qmr::FreqOutReset(lib, handle, 6), Composed(7));
  EXPECT_TRUE(os.requests.empty());
  // The bit from the accepted start survives both refused resets.
  EXPECT_EQ(record->GeneratorMask, 0x02);
}

TEST_F(GeneratorTest, ConfigSetsTheEdgeAndStartsTheFilterClock) {
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 2, 1, 0, 1000), 0u);
  // Edge 1 sets bit 4 of the mode. The filter switch is 0, so the 1000 is ignored and nothing is
  // sent.
  EXPECT_EQ(record->ChannelMode[2], 4);
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 2, 7, 2, 1000), 0u);  // switch 2: filter off
  EXPECT_EQ(record->ChannelMode[2], 0);
  EXPECT_TRUE(os.requests.empty());

  // 1000 Hz x 16.16 = 16160 Hz: divisor 619 in mode 3.
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 1, 0, 1, 1000), 0u);
  // Only the filter bit is set, since the edge argument is 0. The call itself writes the generator
  // but not the channel mode register, which a later start does.
  EXPECT_EQ(record->ChannelMode[1], 1);
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(3, 0x76), W(1, 0x6B), W(1, 0x02), W(24, 0x02)}));

  os.Clear();
  // 312000 passes the filter check, but 5.04 MHz is beyond the generator.
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 3, 1, 1, 312000), Composed(32));
  // The filter bit is stored before the generator refuses 312000 x 16.16 = 5041920 Hz, so mode 5
  // remains after the error.
  EXPECT_EQ(record->ChannelMode[3], 5);
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 4, 1, 1, 9), Composed(32));
  EXPECT_EQ(record->ChannelMode[4], 5);
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 5, 1, 1, 312001), Composed(32));
  // 312001 fails the filter check itself, which comes before the filter bit is set, so the edge
  // bit alone remains.
  EXPECT_EQ(record->ChannelMode[5], 4);
  // A filter frequency of 0 is an error here, while a counter start with 0 in the settings simply
  // runs without the filter.
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 5, 0, 1, 0), Composed(32));
  EXPECT_EQ(record->ChannelMode[5], 0);
  EXPECT_TRUE(os.requests.empty());
}

TEST_F(GeneratorTest, ConfigRefusesAChannelBeyondTheRecordsModes) {
  // Beyond ChannelMode[5] lies the record's kernel channel.
  const qmr::OsHandle channel = record->KernelChannel;
  // The channel must be checked before the mode is stored, because the index would otherwise write
  // past the array.
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 6, 1, 1, 1000), Composed(7));
  // Refused even with the filter off, so the check does not depend on the filter path.
  EXPECT_EQ(qmr::CounterConfig(lib, handle, 0xFFFF, 1, 0, 0), Composed(7));
  EXPECT_EQ(record->KernelChannel, channel);
  EXPECT_TRUE(os.requests.empty());
  EXPECT_EQ(qmr::CounterConfig(lib, 0, 0, 1, 0, 0), qmr::ErrNullHandle);
}

}  // namespace
}  // namespace cardlogic_test
