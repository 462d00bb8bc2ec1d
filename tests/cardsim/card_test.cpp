// The card around its chips: the register map, the channel inputs and their
// routing, the noise filter, pulse-width operation, loopbacks, the digital
// ports, the interrupt line and the access trace.
#include <cstring>

#include "card_fixture.h"

namespace cardsim_test {
namespace {

class Card : public CardTest {
 protected:
  // Event counting as the library starts it on channel ch: mode register,
  // rate generator with 0xFFFF.
  void StartCounting(uint32_t ch, uint8_t modeReg, uint64_t t) {
    W(18 + ch, modeReg, t);
    Load(2 + ch / 3, ch % 3, 0x34, 0xFFFF, t);
  }
  // Generator ch as a square wave of divisor n, enabled with the mask.
  void StartGenerator(uint32_t ch, uint16_t n, uint8_t mask, uint64_t t) {
    Load(ch / 3, ch % 3, 0x36, n, t);
    W(24, mask, t);
  }
  uint16_t Reading(uint32_t ch, uint64_t t) { return LatchRead(2 + ch / 3, ch % 3, t); }
  // Reading of a rate generator of 0xFFFF after `pulses` CLK pulses (the
  // first one loads).
  static uint16_t Expected(uint64_t pulses) {
    return static_cast<uint16_t>(0xFFFF - (pulses - 1) % 0xFFFF);
  }
};

TEST_F(Card, EmptyAndWriteOnlyLocationsReadAsTheIdleBus) {
  for (uint32_t off : {3u, 7u, 11u, 15u, 18u, 23u, 24u, 25u, 31u, 32u, 1000u})
    EXPECT_EQ(R(off, 10), 0xFF) << off;
  const cardsim_state before = State(20);
  for (uint32_t off = 25; off < 32; ++off) W(off, 0x5A, 30);
  const cardsim_state after = State(40);
  EXPECT_EQ(std::memcmp(&before.counters, &after.counters, sizeof before.counters), 0);
  EXPECT_EQ(std::memcmp(before.channel_mode, after.channel_mode, 6), 0);
  EXPECT_EQ(after.gen_enable, 0);
}

TEST_F(Card, PowerOnGeneratorsStandAndPortsAreZero) {
  const cardsim_state s = State(kS);
  for (uint32_t ch = 0; ch < 6; ++ch) {
    EXPECT_EQ(s.outputs[ch].level, 0);
    EXPECT_EQ(s.outputs[ch].periodic, 0);
    EXPECT_EQ(s.input_pulses[ch], 0u);
  }
  EXPECT_EQ(cardsim_get_outputs(card_, 0), 0);
  EXPECT_EQ(R(16, kS), 0);
}

TEST_F(Card, DigitalPortsReadInputLinesAndLatchOutputs) {
  ASSERT_EQ(cardsim_set_inputs(card_, 1, 0xA5, 10), CARDSIM_OK);
  EXPECT_EQ(R(17, 20), 0xA5);
  EXPECT_EQ(R(16, 20), 0x00);
  W(16, 0x3C, 30);
  EXPECT_EQ(cardsim_get_outputs(card_, 0), 0x3C);
  EXPECT_EQ(R(16, 40), 0x00);  // a read shows the inputs, not the latch
  EXPECT_EQ(cardsim_set_inputs(card_, 2, 1, 50), CARDSIM_EINVAL);
}

TEST_F(Card, ModeRegisterSelectsTheCountedEdge) {
  StartCounting(0, 0, 50);  // rising
  StartCounting(1, 4, 50);  // falling
  for (uint32_t ch : {0u, 1u}) ASSERT_EQ(cardsim_source_square(card_, ch, 1000, 250000, kUs), 0);
  // Rises at 1 us + k ms, falls 250 us later.
  const uint64_t t = kUs + 10 * kMs + 100 * kUs;
  EXPECT_EQ(Pulses(0, t), 11u);
  EXPECT_EQ(Pulses(1, t), 10u);
  EXPECT_EQ(Reading(0, t), Expected(11));
  EXPECT_EQ(Reading(1, t), Expected(10));
}

TEST_F(Card, ConstantLevelChangesAreEdges) {
  StartCounting(0, 0, 50);
  cardsim_source_constant(card_, 0, 1, 100);
  cardsim_source_constant(card_, 0, 1, 200);  // no change, no edge
  cardsim_source_constant(card_, 0, 0, 300);
  cardsim_source_constant(card_, 0, 1, 400);
  EXPECT_EQ(Pulses(0, 500), 2u);
}

TEST_F(Card, ASourceStartingAtTheLevelAlreadyThereHasNoStartingEdge) {
  StartCounting(0, 0, 50);
  cardsim_source_constant(card_, 0, 1, 100);
  cardsim_source_square(card_, 0, 1000, 500000, kMs);  // starts high: no rise at 1 ms
  EXPECT_EQ(Pulses(0, 1500 * kUs), 1u);
  EXPECT_EQ(Pulses(0, 2 * kMs), 2u);
}

TEST_F(Card, BurstOfAHundredThousandEdgesCountsExactly) {
  StartCounting(2, 0, 50);
  ASSERT_EQ(cardsim_source_burst(card_, 2, 1000000, 100000, kUs), 0);
  EXPECT_EQ(Pulses(2, 50 * kMs), 50000u);
  EXPECT_EQ(Pulses(2, kS), 100000u);
  EXPECT_EQ(Reading(2, 2 * kS), Expected(100000));
}

TEST_F(Card, AnHourOfFiveMegahertzCountsExactly) {
  StartCounting(3, 0, 0);
  ASSERT_EQ(cardsim_source_square(card_, 3, 5000000, 500000, 0), 0);
  const uint64_t hour = 3600 * kS;
  const uint64_t edges = 5000000ull * 3600 + 1;  // rises at 0, 200 ns, ..., one hour
  EXPECT_EQ(Pulses(3, hour), edges);
  EXPECT_EQ(Reading(3, hour), Expected(edges));
  EXPECT_EQ(Reading(3, hour + 199), Expected(edges));
  EXPECT_EQ(Reading(3, hour + 200), Expected(edges + 1));
}

// The filter of channel 0 clocked by generator 0 at 16.16 times 10 kHz
// (divisor 62, 6.2 us): a level passes after 8 periods, 49.6 us.
class Filter : public Card {
 protected:
  void SetUp() override {
    Card::SetUp();
    StartGenerator(0, 62, 1, 50);
    StartCounting(0, 1, 50);
  }
};

TEST_F(Filter, PassesUpToTheHighestFrequencyAndSuppressesFaster) {
  struct Case {
    uint32_t hz;
    uint64_t pulses;  // after one second
  };
  const Case cases[] = {{1000, 1000}, {10000, 10000}, {10100, 0}, {20000, 0}, {1000000, 0}};
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(cardsim_source_square(card_, 0, c.hz, 500000, kUs), 0);
    EXPECT_EQ(Pulses(0, kS + kUs), c.pulses) << c.hz << " Hz";
  }
}

TEST_F(Filter, DelaysALevelChangeByEightFilterPeriodsAndDropsAShortOne) {
  cardsim_source_constant(card_, 0, 1, kMs);
  EXPECT_EQ(Pulses(0, kMs + 49600 - 1), 0u);
  EXPECT_EQ(Pulses(0, kMs + 49600), 1u);
  // A 10 us pulse on a channel whose filter runs: nothing passes.
  StartCounting(1, 1, 2 * kMs);
  StartGenerator(1, 62, 3, 2 * kMs);
  cardsim_source_constant(card_, 1, 1, 3 * kMs);
  cardsim_source_constant(card_, 1, 0, 3 * kMs + 10 * kUs);
  EXPECT_EQ(Pulses(1, 4 * kMs), 0u);
}

TEST_F(Filter, WithoutItsClockNothingPasses) {
  W(24, 0, 100);  // generator 0 stops
  cardsim_source_square(card_, 0, 1000, 500000, kUs);
  EXPECT_EQ(Pulses(0, kS), 0u);
}

TEST_F(Card, LoopbackOfAOneKilohertzGeneratorCountsExactlyForAnHour) {
  StartGenerator(0, 10000, 1, 50);  // 10 MHz / 10000
  StartCounting(1, 0, 50);
  ASSERT_EQ(cardsim_source_loopback(card_, 1, 0, 50), 0);
  // Frequency as the library measures it: edges between readings a second apart.
  uint64_t last = Pulses(1, 10 * kS);
  for (uint64_t s = 11; s <= 13; ++s) {
    const uint64_t now = Pulses(1, s * kS);
    EXPECT_EQ(now - last, 1000u) << s;
    last = now;
  }
  EXPECT_EQ(Pulses(1, 3600 * kS), 3600000u);
}

TEST_F(Card, LoopbackCountsTheEdgeTheModeRegisterSelects) {
  StartGenerator(0, 10000, 1, 50);  // high from the control word; loads at 100 ns
  StartCounting(1, 0, 50);
  StartCounting(2, 4, 50);
  cardsim_source_loopback(card_, 1, 0, 50);  // the output is already high: a rise
  cardsim_source_loopback(card_, 2, 0, 50);
  EXPECT_EQ(Pulses(1, 300 * kUs), 1u);
  EXPECT_EQ(Pulses(2, 300 * kUs), 0u);
  EXPECT_EQ(Pulses(2, 500 * kUs + 100), 1u);  // falls after half the period
  EXPECT_EQ(Pulses(1, kMs + 100), 2u);
}

TEST_F(Card, LoopbackThroughTheFilter) {
  StartGenerator(0, 10000, 1, 50);
  // Channel 2's filter for 1 kHz: 16160 Hz is divisor 619, delay 495.2 us.
  StartGenerator(2, 619, 5, 50);
  StartCounting(2, 1, 50);
  cardsim_source_loopback(card_, 2, 0, 50);
  const uint64_t at10 = Pulses(2, 10 * kS);
  EXPECT_NEAR(static_cast<double>(at10), 10000.0, 1.0);
  EXPECT_EQ(Pulses(2, 20 * kS) - at10, 10000u);
  // A rate generator's one-cycle low pulse is noise to the filter.
  Load(0, 0, 0x34, 10000, 21 * kS);
  EXPECT_EQ(Pulses(2, 30 * kS), Pulses(2, 21 * kS));
}

TEST_F(Card, PulseWidthOutputAsTheLibraryProgramsIt) {
  // Period 1 ms, high 0.25 ms on channel 0: time base 5 MHz (generator 0,
  // rate generator of 2), counter 3 period 5000, counter 0 strobe 3748.
  const uint8_t seq[][2] = {{18, 3}, {21, 3},    {15, 0x34}, {12, 0x88}, {12, 0x13},
                            {18, 3}, {11, 0x3A}, {8, 0xA4},  {8, 0x0E},  {3, 0x34},
                            {0, 2},  {0, 0},     {24, 1}};
  for (const auto& w : seq) W(w[0], w[1], 50);
  // Generator 0 loads at 100 ns and falls every 200 ns from 200 ns; counter 3
  // loads on the first fall and ends its period on its 5000th pulse (1 ms):
  // low from there for 3748 + 2 cycles, high from 1.75 ms to 2 ms.
  const struct {
    uint64_t t;
    uint8_t level;
  } edges[] = {{kMs - 1, 0},     {kMs, 0},     {1750 * kUs - 1, 0}, {1750 * kUs, 1},
               {2 * kMs - 1, 1}, {2 * kMs, 0}, {2750 * kUs - 1, 0}, {2750 * kUs, 1}};
  for (const auto& e : edges) EXPECT_EQ(Output(0, e.t).level, e.level) << e.t;
  // The counters themselves: counter 3's period ends at 3 ms, its OUT rises
  // 200 ns later and triggers counter 0, which loads 3748 at 3 ms + 400 ns.
  const uint64_t t = 3 * kMs + 400 + 100 * 200;
  EXPECT_EQ(LatchRead(2, 0, t), 3748 - 100);
  EXPECT_EQ(LatchRead(3, 0, t), 5000 - 101);
  const cardsim_output o = Output(0, 10 * kMs);
  EXPECT_EQ(o.periodic, 1);
  EXPECT_EQ(o.period_ns, 1000000u);
  EXPECT_EQ(o.high_ns, 250000u);
  // The level itself: a quarter of each period high.
  int high = 0;
  for (uint64_t t = 10 * kMs; t < 11 * kMs; t += kUs) high += Output(0, t).level;
  EXPECT_NEAR(high, 250, 1);
  // Another millisecond later the same pattern: the flip-flop keeps in step.
  int again = 0;
  for (uint64_t t = 3600 * kS; t < 3600 * kS + kMs; t += kUs) again += Output(0, t).level;
  EXPECT_NEAR(again, 250, 1);
  // Channel 1's output is its own generator: not running.
  EXPECT_EQ(Output(1, 11 * kMs).periodic, 0);
}

TEST_F(Card, PulseOperationOnOneChannelKeepsTheGeneratorsSquareWave) {
  W(22, 3, 50);  // channel 4 only
  StartGenerator(4, 10000, 0x10, 50);
  const cardsim_output o = Output(4, kMs);
  EXPECT_EQ(o.period_ns, 1000000u);
  EXPECT_EQ(o.high_ns, 500000u);
}

TEST_F(Card, PulseOperationRoutesTheGeneratorToTheInputCounter) {
  W(18, 3, 50);
  StartGenerator(0, 100, 1, 50);  // 100 kHz
  Load(2, 0, 0x34, 0xFFFF, 50);
  cardsim_source_square(card_, 0, 1000000, 500000, 50);  // not counted while routed
  EXPECT_EQ(Pulses(0, kS + 50), 100000u);
}

TEST_F(Card, PulseWidthOutputLoopsBackAtItsFrequency) {
  const uint8_t seq[][2] = {{18, 3}, {21, 3},    {15, 0x34}, {12, 0x88}, {12, 0x13},
                            {18, 3}, {11, 0x3A}, {8, 0xA4},  {8, 0x0E},  {3, 0x34},
                            {0, 2},  {0, 0},     {24, 1}};
  for (const auto& w : seq) W(w[0], w[1], 50);
  StartCounting(4, 0, 60);
  cardsim_source_loopback(card_, 4, 0, 60);
  const uint64_t a = Pulses(4, 10 * kS);
  EXPECT_EQ(Pulses(4, 20 * kS) - a, 10000u);
}

TEST_F(Card, InterruptLineLatchesUntilAcknowledged) {
  EXPECT_EQ(cardsim_irq_pending(card_, 10), 0);
  cardsim_irq_raise(card_, 20);
  EXPECT_EQ(cardsim_irq_pending(card_, 30), 1);
  EXPECT_EQ(cardsim_irq_pending(card_, 40), 1);
  cardsim_irq_ack(card_);
  EXPECT_EQ(cardsim_irq_pending(card_, 50), 0);
  EXPECT_EQ(cardsim_irq_raised_count(card_), 1u);
}

TEST_F(Card, InterruptFromADigitalInputEdge) {
  ASSERT_EQ(cardsim_irq_source(card_, CARDSIM_IRQ_DIO, 1, 3, CARDSIM_EDGE_RISING, 0), 0);
  cardsim_set_inputs(card_, 1, 0xF7, 10);  // bit 3 stays low
  EXPECT_EQ(cardsim_irq_pending(card_, 20), 0);
  cardsim_set_inputs(card_, 1, 0x08, 30);
  EXPECT_EQ(cardsim_irq_pending(card_, 40), 1);
  cardsim_irq_ack(card_);
  cardsim_set_inputs(card_, 1, 0x00, 50);  // falling: not selected
  EXPECT_EQ(cardsim_irq_pending(card_, 60), 0);
  EXPECT_EQ(cardsim_irq_source(card_, CARDSIM_IRQ_DIO, 1, 8, 0, 70), CARDSIM_EINVAL);
}

TEST_F(Card, InterruptFromACounterReachingTerminalCount) {
  ASSERT_EQ(cardsim_irq_source(card_, CARDSIM_IRQ_COUNTER, 2, 0, 0, 0), 0);
  W(18, 0, 10);
  Load(2, 0, 0x30, 5, 10);                        // mode 0, count 5: OUT rises on the 6th edge
  cardsim_source_burst(card_, 0, 1000, 10, kMs);  // rises at 1, 2, ... ms
  EXPECT_EQ(cardsim_irq_pending(card_, 5 * kMs + 500 * kUs), 0);
  EXPECT_EQ(cardsim_irq_pending(card_, 6 * kMs + 500 * kUs), 1);
}

TEST_F(Card, TraceKeepsTheLatestAccessesInOrder) {
  for (uint32_t i = 0; i < 300; ++i) W(16, static_cast<uint8_t>(i), 1000 + i);
  R(17, 5000);
  EXPECT_EQ(cardsim_trace_count(card_), kTrace);
  EXPECT_EQ(cardsim_trace_total(card_), 301u);
  cardsim_access a;
  ASSERT_EQ(cardsim_trace_get(card_, 0, &a), 0);
  EXPECT_EQ(a.time_ns, 1000u + 45);
  EXPECT_EQ(a.offset, 16);
  EXPECT_EQ(a.value, 45);
  EXPECT_EQ(a.write, 1);
  ASSERT_EQ(cardsim_trace_get(card_, kTrace - 1, &a), 0);
  EXPECT_EQ(a.offset, 17);
  EXPECT_EQ(a.write, 0);
  EXPECT_EQ(a.time_ns, 5000u);
  EXPECT_EQ(cardsim_trace_get(card_, kTrace, &a), CARDSIM_EINVAL);
  cardsim_trace_clear(card_);
  EXPECT_EQ(cardsim_trace_count(card_), 0u);
}

TEST_F(Card, TimeNeverRunsBackwards) {
  R(16, 5000);
  R(16, 100);
  cardsim_access a;
  ASSERT_EQ(cardsim_trace_get(card_, 1, &a), 0);
  EXPECT_EQ(a.time_ns, 5000u);
  EXPECT_EQ(cardsim_now(card_), 5000u);
}

TEST_F(Card, RefusesBadMemoryAndArguments) {
  alignas(8) static unsigned char small[64];
  EXPECT_EQ(cardsim_create(small, sizeof small, 0), nullptr);
  EXPECT_EQ(cardsim_create(memory_.data(), cardsim_size(0) - 1, 0), nullptr);
  EXPECT_EQ(cardsim_create(reinterpret_cast<unsigned char*>(memory_.data()) + 4,
                           memory_.size() * 8 - 8, 0),
            nullptr);
  EXPECT_EQ(cardsim_source_square(card_, 6, 1000, 500000, 0), CARDSIM_EINVAL);
  EXPECT_EQ(cardsim_source_square(card_, 0, 0, 500000, 0), CARDSIM_EINVAL);
  EXPECT_EQ(cardsim_source_square(card_, 0, 1000, 1000000, 0), CARDSIM_EINVAL);
  EXPECT_EQ(cardsim_source_loopback(card_, 2, 2, 0), CARDSIM_EINVAL);
  EXPECT_EQ(cardsim_source_constant(card_, 0, 2, 0), CARDSIM_EINVAL);
}

}  // namespace
}  // namespace cardsim_test
