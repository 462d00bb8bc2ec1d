// The chips' counters against the 8254's documented behaviour, on generator 0:
// CLK is the 10 MHz base clock (a pulse at every multiple of 100 ns) and GATE
// is bit 0 of the enable mask at offset 24. Programming happens at 50 ns into
// a clock period, so pulse k after it comes at 100 * k ns.
#include "card_fixture.h"

namespace cardsim_test {
namespace {

class CounterModes : public CardTest {
 protected:
  void Enable(bool on, uint64_t t) { W(24, on ? 1 : 0, t); }
  // Generator 0 in `mode` with `count`, gate high, programmed at 50 ns.
  void Gen0(uint8_t control, uint16_t count) {
    Enable(true, 50);
    Load(0, 0, control, count, 50);
  }
  // Time of pulse k after programming.
  static uint64_t P(uint64_t k) { return 100 * k; }
};

TEST_F(CounterModes, Mode0OutRisesNPlusOnePulsesAfterTheCountAndTheCounterWraps) {
  Gen0(0x30, 10);
  EXPECT_FALSE(Out(0, 0, 60));
  EXPECT_EQ(LatchRead(0, 0, P(1)), 10);  // the loading pulse does not decrement
  EXPECT_EQ(LatchRead(0, 0, P(6)), 5);
  EXPECT_FALSE(Out(0, 0, P(11) - 1));
  EXPECT_TRUE(Out(0, 0, P(11)));
  EXPECT_EQ(LatchRead(0, 0, P(11)), 0);
  EXPECT_EQ(LatchRead(0, 0, P(12)), 0xFFFF);
  EXPECT_TRUE(Out(0, 0, P(12) + 65536 * 100));  // stays high after the wrap
}

TEST_F(CounterModes, Mode0GateLowHoldsTheCountAndTheFirstByteStopsCounting) {
  Gen0(0x30, 100);
  Enable(false, P(11) + 50);  // loaded at 1, decremented by 2..11
  EXPECT_EQ(LatchRead(0, 0, P(500)), 90);
  Enable(true, P(500) + 50);
  EXPECT_EQ(LatchRead(0, 0, P(510)), 80);
  // A new count's first byte stops counting and drives OUT low; the second loads it.
  W(0, 20, P(510) + 50);
  EXPECT_EQ(LatchRead(0, 0, P(600)), 80);
  W(0, 0, P(600) + 50);
  EXPECT_EQ(LatchRead(0, 0, P(601)), 20);
  EXPECT_FALSE(Out(0, 0, P(620)));
  EXPECT_TRUE(Out(0, 0, P(621)));
}

TEST_F(CounterModes, Mode2RateGeneratorCountsNDownToOneWithOneLowPulse) {
  Gen0(0x34, 5);
  const uint16_t expect[] = {5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5};
  for (uint64_t k = 1; k <= 11; ++k) EXPECT_EQ(LatchRead(0, 0, P(k)), expect[k - 1]) << k;
  // OUT low exactly while the count is 1: pulses 5 and 10 after programming.
  EXPECT_TRUE(Out(0, 0, P(14) + 99));
  EXPECT_FALSE(Out(0, 0, P(15)));
  EXPECT_TRUE(Out(0, 0, P(16)));
  const cardsim_output o = Output(0, P(20));
  EXPECT_EQ(o.periodic, 1);
  EXPECT_EQ(o.period_ns, 500u);
  EXPECT_EQ(o.high_ns, 400u);
}

TEST_F(CounterModes, Mode3SquareWaveEvenAndOddCounts) {
  struct Case {
    uint16_t n;
    std::vector<uint16_t> readings;  // after pulses 1, 2, ...
    uint64_t high;
  };
  const Case cases[] = {
      {6, {6, 4, 2, 6, 4, 2, 6}, 300},
      {5, {4, 2, 0, 4, 2, 4, 2, 0}, 300},  // odd: (N+1)/2 high, (N-1)/2 low
  };
  for (const Case& c : cases) {
    SetUp();
    Gen0(0x36, c.n);
    for (size_t k = 1; k <= c.readings.size(); ++k)
      EXPECT_EQ(LatchRead(0, 0, P(k)), c.readings[k - 1]) << "N=" << c.n << " pulse " << k;
    const uint64_t hi = c.high / 100;
    // One full period from the load at pulse 1: high for `hi` pulses, then low.
    for (uint64_t k = 1; k <= c.n; ++k)
      EXPECT_EQ(Out(0, 0, P(c.n + k) + 10), k <= hi) << "N=" << c.n << " pulse " << k;
    const cardsim_output o = Output(0, P(50));
    EXPECT_EQ(o.period_ns, c.n * 100u);
    EXPECT_EQ(o.high_ns, c.high);
  }
}

TEST_F(CounterModes, Modes2And3GateLowForcesOutHighAndTheRisingEdgeRestarts) {
  Gen0(0x36, 10);
  EXPECT_FALSE(Out(0, 0, P(7)));  // low half: pulses 6..10 after the load at 1
  Enable(false, P(7) + 50);
  EXPECT_TRUE(Out(0, 0, P(7) + 60));
  EXPECT_EQ(LatchRead(0, 0, P(100)), LatchRead(0, 0, P(7) + 60));  // held
  Enable(true, P(100) + 50);
  EXPECT_EQ(LatchRead(0, 0, P(101)), 10);  // reloaded on the next pulse
  EXPECT_EQ(LatchRead(0, 0, P(102)), 8);
}

TEST_F(CounterModes, Modes2And3NewCountTakesEffectAtTheEndOfThePeriod) {
  Gen0(0x34, 10);
  W(0, 4, P(3) + 50);
  W(0, 0, P(3) + 50);
  EXPECT_EQ(LatchRead(0, 0, P(10)), 1);  // still the old period (loaded at 1)
  EXPECT_EQ(LatchRead(0, 0, P(11)), 4);
  EXPECT_EQ(LatchRead(0, 0, P(15)), 4);
  EXPECT_EQ(Output(0, P(20)).period_ns, 400u);
}

TEST_F(CounterModes, ModeCodes6And7AreModes2And3) {
  W(24, 3, 50);
  Load(0, 0, 0x3C, 5, 50);                    // M = 110
  Load(0, 1, 0x3E, 5, 50);                    // M = 111
  EXPECT_EQ(Output(0, P(20)).high_ns, 400u);  // rate generator
  EXPECT_EQ(Output(1, P(20)).high_ns, 300u);  // square wave
}

TEST_F(CounterModes, Mode4StrobesOnceAndWrapsWithoutReload) {
  Gen0(0x38, 3);
  EXPECT_TRUE(Out(0, 0, P(3)));
  EXPECT_FALSE(Out(0, 0, P(4)));  // count reaches 0 on pulse 4
  EXPECT_TRUE(Out(0, 0, P(5)));
  EXPECT_EQ(LatchRead(0, 0, P(5)), 0xFFFF);
  EXPECT_TRUE(Out(0, 0, P(4) + 65536 * 100));  // no second strobe at the wrap
  EXPECT_EQ(Output(0, P(6)).periodic, 0);
}

TEST_F(CounterModes, Modes1And5WaitForAGateRisingEdgeAndRetrigger) {
  // Mode 5: the count is ready, but nothing happens before the trigger.
  Load(0, 0, 0x3A, 4, 50);
  EXPECT_EQ(State(P(10)).counters[0][0].phase, CARDSIM_PHASE_TRIGGER);
  Enable(true, P(10) + 50);              // trigger
  EXPECT_EQ(LatchRead(0, 0, P(11)), 4);  // loaded on the next pulse
  EXPECT_FALSE(Out(0, 0, P(15)));        // strobe at terminal count
  EXPECT_TRUE(Out(0, 0, P(16)));
  Enable(false, P(16) + 50);
  Enable(true, P(16) + 60);  // retrigger
  EXPECT_EQ(LatchRead(0, 0, P(17)), 4);
  // Mode 1: OUT low from the load until terminal count.
  Load(0, 1, 0x32, 3, P(20) + 50);
  W(24, 1, P(20) + 50);
  W(24, 3, P(20) + 60);  // trigger generator 1
  EXPECT_TRUE(Out(0, 1, P(20) + 70));
  EXPECT_FALSE(Out(0, 1, P(21)));
  EXPECT_FALSE(Out(0, 1, P(23)));
  EXPECT_TRUE(Out(0, 1, P(24)));
}

TEST_F(CounterModes, LatchHoldsUntilBothBytesAreReadAndASecondLatchIsIgnored) {
  Gen0(0x34, 1000);
  W(3, 0x00, P(101));  // latch: count 900
  W(3, 0x00, P(200));  // ignored, the first latch is unread
  EXPECT_EQ(R(0, P(300)), 900 & 0xFF);
  W(3, 0x00, P(350));  // still ignored: only one byte read
  EXPECT_EQ(R(0, P(400)), 900 >> 8);
  EXPECT_EQ(LatchRead(0, 0, P(501)), 500);  // a fresh latch after both bytes
  // Without a latch a read shows the counting element as it is.
  EXPECT_EQ(R(0, P(601)), 400 & 0xFF);
  EXPECT_EQ(R(0, P(601) + 50), 400 >> 8);
}

TEST_F(CounterModes, ByteAccessModesLsbOnlyMsbOnlyAndBoth) {
  W(24, 7, 50);
  W(3, 0x14, 50);  // counter 0, LSB only, mode 2
  W(0, 0x80, 50);
  EXPECT_EQ(R(0, P(1)), 0x80);
  EXPECT_EQ(R(0, P(2)), 0x7F);  // every read is the low byte
  W(3, 0x64, P(2) + 50);        // counter 1, MSB only, mode 2: count 0x0200
  W(1, 0x02, P(2) + 50);
  EXPECT_EQ(R(1, P(3)), 0x02);  // loaded, count 0x200
  EXPECT_EQ(R(1, P(4)), 0x01);  // 0x1FF: the MSB
  W(3, 0xB4, P(4) + 50);        // counter 2, LSB then MSB
  W(2, 0x34, P(4) + 50);
  EXPECT_EQ(State(P(10)).counters[0][2].phase, CARDSIM_PHASE_IDLE);  // half a count
  W(2, 0x12, P(10) + 50);
  W(3, 0x80, P(11));
  EXPECT_EQ(R(2, P(11)), 0x34);
  EXPECT_EQ(R(2, P(11)), 0x12);
}

TEST_F(CounterModes, BcdCountsFourDecades) {
  // The library's reset: mode 4, BCD, count 0 = 10000.
  Gen0(0x39, 0x0000);
  EXPECT_EQ(LatchRead(0, 0, P(1)), 0x0000);
  EXPECT_EQ(LatchRead(0, 0, P(2)), 0x9999);
  EXPECT_EQ(LatchRead(0, 0, P(2 + 9999 - 1234)), 0x1234);
  // Mode 2, BCD 0x0123: period 123 pulses, readings in BCD.
  Load(0, 1, 0x35, 0x0123, P(20000) + 50);
  W(24, 3, P(20000) + 50);
  EXPECT_EQ(LatchRead(0, 1, P(20001)), 0x0123);
  EXPECT_EQ(LatchRead(0, 1, P(20001 + 24)), 0x0099);
  EXPECT_EQ(Output(1, P(30000)).period_ns, 12300u);
}

TEST_F(CounterModes, ReadBackLatchesStatusBeforeCount) {
  Gen0(0x36, 8);
  // Status of counter 0 right after the count was written: NULL COUNT set.
  W(3, 0xE2, 60);  // read-back: status only, counter 0
  EXPECT_EQ(R(0, 60), 0x80 | 0x40 | 0x30 | 0x06);
  W(3, 0xC2, P(2));                           // count and status
  EXPECT_EQ(R(0, P(2)), 0x80 | 0x30 | 0x06);  // status first, count loaded
  EXPECT_EQ(R(0, P(3)), 6);                   // then the count latched at pulse 2
  EXPECT_EQ(R(0, P(3)), 0);
}

TEST_F(CounterModes, AControlWordSetsOutAndKeepsTheOldCountUntilANewOneLoads) {
  Gen0(0x34, 50);
  EXPECT_EQ(LatchRead(0, 0, P(11)), 40);
  W(3, 0x30, P(11) + 50);  // mode 0: OUT low, waits for a count
  EXPECT_FALSE(Out(0, 0, P(12)));
  EXPECT_EQ(LatchRead(0, 0, P(30)), 40);
  EXPECT_EQ(State(P(30)).counters[0][0].null_count, 1);
}

}  // namespace
}  // namespace cardsim_test
