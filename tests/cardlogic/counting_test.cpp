// Event counting and frequency measurement: the request sequences and the
// state machines over scripted counter readings and ticks.
#include <cmath>

#include "counter/counter.h"
#include "dispatch/result_codes.h"
#include "tests/cardlogic/fixture.h"

namespace cardlogic_test {
namespace {

// Drives event counting and frequency measurement with queued register bytes and a settable tick,
// then checks the register accesses, the outputs and the record. A start loads 0xFFFF into a down
// counter and reads it back; that reading, and for frequency the tick, is what the next read is
// compared with. A read turns a reading r into 65536 - r edges and adds the wraps kept in the
// record. Each reading must be queued before the call that consumes it. Some tests write wrap
// counts straight into the record to reach totals near 2^32 without thousands of reads.
class CountingTest : public CardTest {
 protected:
  // Registers 8 to 10 and 12 to 14 hold the counts. The step from 8 to 9 skips register 11, the
  // first chip's control register, so channel 3 maps to 12.
  static uint32_t DataReg(uint16_t channel) { return channel < 3 ? 8 + channel : 9 + channel; }

  void StartEvents(uint16_t channel, uint16_t startReading) {
    // The start reads the counter back, so the reading has to be queued first. A failed ASSERT in
    // this helper leaves the helper but not the calling test.
    AnswerCount(DataReg(channel), startReading);
    ASSERT_EQ(qmr::CounterEventStart(lib, handle, channel, 0), 0u);
  }
  void StartFrequency(uint16_t channel, uint16_t startReading, uint32_t tick) {
    AnswerCount(DataReg(channel), startReading);
    // The tick must be set before the start, which records it as the beginning of the first
    // window.
    os.tick = tick;
    ASSERT_EQ(qmr::CounterFreqStart(lib, handle, channel, 0, 0), 0u);
  }
};

// Runs both kinds of start on all six channels and compares the whole access sequence, so a
// swapped or extra register write fails too.
TEST_F(CountingTest, StartsLoadTheInputCounterAndReadItBack) {
  struct Case {
    uint16_t channel;
    // Edge 1 gives mode value 4. Any other value, here 0 and 7, gives 0.
    uint16_t edge;
    uint8_t modeValue, control, data, latch;
  } cases[] = {
      {0, 0, 0, 11, 8, 0x00},  {1, 1, 4, 11, 9, 0x40},  {2, 7, 0, 11, 10, 0x80},
      {3, 1, 4, 15, 12, 0x00}, {4, 0, 0, 15, 13, 0x40}, {5, 1, 4, 15, 14, 0x80},
  };
  for (const Case& c : cases) {
    record->Settings.CountEdge = c.edge;
    for (bool events : {true, false}) {
      os.Clear();
      AnswerCount(c.data, 0x1234);
      const uint32_t result = events ? qmr::CounterEventStart(lib, handle, c.channel, 0)
                                     : qmr::CounterFreqStart(lib, handle, c.channel, 0, 0);
      EXPECT_EQ(result, 0u);
      // The top two bits select the counter within its chip, so channel 4 has 0x40 like channel 1.
      // Events load with mode 2 (0x34), which reloads after a wrap; frequency uses mode 0 (0x30),
      // which runs on through 0. That is why a wrap is 65535 edges for events and 65536 for
      // frequency.
      const uint8_t load = static_cast<uint8_t>(c.latch | (events ? 0x34 : 0x30));
      // The mode goes out before the counter is loaded with 0xFFFF, low byte then high byte. The
      // bare select value then latches the count, so the two byte reads belong to one moment: 0x34
      // and 0x12 make 0x1234.
      const std::vector<Access> expected = {
          W(18 + c.channel, c.modeValue), W(c.control, load), W(c.data, 0xFF), W(c.data, 0xFF),
          W(c.control, c.latch),          R(c.data, 0x34),    R(c.data, 0x12)};
      EXPECT_EQ(Accesses(), expected) << c.channel << (events ? " events" : " frequency");
      EXPECT_EQ(record->ChannelMode[c.channel], c.modeValue);
    }
    // Events and frequency keep separate last counts, so both still hold the reading after the two
    // starts.
    EXPECT_EQ(record->EventLastCount[c.channel], 0x1234);
    EXPECT_EQ(record->FreqLastCount[c.channel], 0x1234);
  }
}

TEST_F(CountingTest, ReadsLatchThenReadLowAndHighByte) {
  StartEvents(5, 0);
  os.Clear();
  AnswerCount(14, 0xFFFE);
  // The 9 shows that the call really stores a 0 in the flag.
  uint16_t flag = 9;
  uint32_t count = 0;
  EXPECT_EQ(qmr::CounterEventRead(lib, handle, 5, &flag, &count), 0u);
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(15, 0x80), R(14, 0xFE), R(14, 0xFF)}));
  // 0xFFFE is 65534, and 65536 - 65534 = 2 edges: one to load 0xFFFF and one to count down from
  // it.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(flag, 0);
}

TEST_F(CountingTest, FilterOnTheChannelStartsItsClockFirst) {
  record->Settings.FilterEnable[2] = 1;
  record->Settings.FilterFreq[2] = 1000;
  record->Settings.CountEdge = 1;
  AnswerCount(10, 0);
  ASSERT_EQ(qmr::CounterEventStart(lib, handle, 2, 0), 0u);
  // The filter clock runs at 1000 x 16.16 = 16160 Hz, so the divisor is 1e7 / 16160, rounded to
  // 619 = 0x026B. Generator 2 is loaded and its bit 0x04 set in register 24 before the channel
  // mode goes out; mode 5 is edge bit 4 plus filter bit 1.
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(3, 0xB6), W(2, 0x6B), W(2, 0x02), W(24, 0x04),
                                             W(20, 5), W(11, 0xB4), W(10, 0xFF), W(10, 0xFF),
                                             W(11, 0x80), R(10, 0), R(10, 0)}));

  // FilterFreq 0 leaves the filter out; FilterEnable other than 1 as well.
  for (auto [enable, freq] : {std::pair<uint16_t, uint32_t>{1, 0}, {2, 1000}}) {
    record->Settings.FilterEnable[2] = enable;
    record->Settings.FilterFreq[2] = freq;
    os.Clear();
    ASSERT_EQ(qmr::CounterFreqStart(lib, handle, 2, 0, 0), 0u);
    // With the filter left out, the mode write comes first, without the filter bit and with no
    // generator write ahead of it.
    EXPECT_EQ(Accesses().at(0), W(20, 4));
  }
}

TEST_F(CountingTest, RefusedStartsLeaveTheCountingState) {
  StartEvents(1, 0x00FF);
  StartFrequency(1, 0x00FF, 500);
  // A copy by value, so that the calls below can be compared with the state as the two good starts
  // left it.
  const qmr::DeviceRecord before = *record;
  os.Clear();
  record->Settings.FilterEnable[1] = 1;
  record->Settings.FilterFreq[1] = 9;  // 145 Hz: beyond the generator
  EXPECT_EQ(qmr::CounterEventStart(lib, handle, 1, 0), Composed(32));
  EXPECT_EQ(qmr::CounterFreqStart(lib, handle, 1, 0, 0), Composed(32));
  // Channel 6 is one past the last channel, and each of the five calls refuses it with code 7.
  EXPECT_EQ(qmr::CounterEventStart(lib, handle, 6, 0), Composed(7));
  EXPECT_EQ(qmr::CounterFreqStart(lib, handle, 6, 0, 0), Composed(7));
  EXPECT_EQ(qmr::CounterReset(lib, handle, 6), Composed(7));
  uint16_t flag = 9;
  uint32_t count = 9;
  float f = 9.0f;
  EXPECT_EQ(qmr::CounterEventRead(lib, handle, 6, &flag, &count), Composed(7));
  EXPECT_EQ(qmr::CounterFreqRead(lib, handle, 6, &f), Composed(7));
  record->Settings.BoardID = 5;
  // A valid channel on the wrong board type gives code 24 from starts, reads and reset alike.
  EXPECT_EQ(qmr::CounterEventStart(lib, handle, 0, 0), Composed(24));
  EXPECT_EQ(qmr::CounterEventRead(lib, handle, 0, &flag, &count), Composed(24));
  EXPECT_EQ(qmr::CounterFreqRead(lib, handle, 0, &f), Composed(24));
  EXPECT_EQ(qmr::CounterReset(lib, handle, 0), Composed(24));
  EXPECT_EQ(qmr::CounterEventRead(lib, 0, 0, &flag, &count), qmr::ErrNullHandle);
  // None of the refusals above may reach the card or store through an output pointer, hence the
  // 9s.
  EXPECT_TRUE(os.requests.empty());
  EXPECT_EQ(flag, 9);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(f, 9.0f);
  EXPECT_EQ(record->EventFirstRead[1], before.EventFirstRead[1]);
  EXPECT_EQ(record->EventLastCount[1], before.EventLastCount[1]);
  EXPECT_EQ(record->FreqLastTick[1], before.FreqLastTick[1]);
  // The mode field is updated before the generator refuses the clock, so the filter bit stays in
  // the record although no register was written.
  EXPECT_EQ(record->ChannelMode[1], 1);  // as the refused filter start left it
}

TEST_F(CountingTest, ResetReloadsInputCounterAndGenerator) {
  ASSERT_EQ(qmr::FreqOutStart(lib, handle, 4, 1000.0f, 3), 0u);
  ASSERT_EQ(qmr::FreqOutStart(lib, handle, 1, 1000.0f, 3), 0u);
  StartEvents(4, 0x0100);
  os.Clear();
  EXPECT_EQ(qmr::CounterReset(lib, handle, 4), 0u);
  // The control value is 0x39 plus the counter select, here 0x40, followed by a zero count. The
  // input counter is reset before the generator of the same channel. Generators 4 and 1 had set
  // mask 0x12, so clearing bit 4 leaves 0x02 and generator 1 keeps running.
  EXPECT_EQ(Accesses(), (std::vector<Access>{W(15, 0x79), W(13, 0), W(13, 0), W(7, 0x79), W(5, 0),
                                             W(5, 0), W(24, 0x02)}));
  EXPECT_EQ(record->EventFirstRead[4], 1);  // the counting state is left as it was
  EXPECT_EQ(record->EventLastCount[4], 0x0100);
}

// --- Event counting state machine ------------------------------------------------

struct EventStep {
  uint16_t reading;
  // Total edges since the start, not since the previous read.
  uint32_t count;
  uint16_t flag;
};

struct EventScript {
  const char* name;
  // When false, the first read works on the record as the open left it.
  bool start;
  uint16_t startReading;
  uint32_t overflowsAfterStart;  // set into the record after the start
  std::vector<EventStep> steps;
};

// Each script plays readings against channel 3. The first window lasts until a reading differs
// from the start's reading, and that reading is counted from the load without a wrap. After that,
// a reading above the previous one means one wrap, while an equal or lower one adds none.
TEST_F(CountingTest, EventCountStateMachine) {
  // In "wraps", reading 1 gives 65535 edges. 0xFFFF is higher, so one wrap is added: 1 + 65535 =
  // 65536. 0x8000 is lower: 32768 + 65535 = 98303. 0xC000 is higher again: 16384 + 2 x 65535 =
  // 147454, and repeating it changes nothing.
  const EventScript scripts[] = {
      {"no edge yet", true, 0x0000, 0, {{0x0000, 0, 0}, {0x0000, 0, 0}}},
      // The first edge loads 0xFFFF: after k edges the counter reads 0x10000 - k.
      {"first window ends at the first other reading",
       true,
       0x1234,
       0,
       {{0x1234, 0, 0}, {0xFFF0, 16, 0}, {0x8000, 32768, 0}, {0x8000, 32768, 0}, {1, 65535, 0}}},
      // The start's reading is what the counter held before the load; a reading
      // below it after many edges is still a count from the load.
      {"late first read below the start's reading", true, 0xF000, 0, {{0x1000, 61440, 0}}},
      {"start's reading 0xFFFF", true, 0xFFFF, 0, {{0xFFFF, 0, 0}, {0xFFFE, 2, 0}}},
      // Mode 2 reloads 0xFFFF after 1: a wrap is 65535 edges.
      {"wraps",
       true,
       0,
       0,
       {{1, 65535, 0},
        {0xFFFF, 65536, 0},
        {0x8000, 98303, 0},
        {0xC000, 65536 * 2 - 0xC000 + 2 * 65535 - 65536, 0},
        {0xC000, 65536 * 2 - 0xC000 + 2 * 65535 - 65536, 0}}},
      {"a higher reading counts one wrap",
       true,
       0,
       0,
       {{0x0100, 65536 - 0x100, 0}, {0x0200, 65536 - 0x200 + 65535, 0}}},
      {"never started: the first reading counts one wrap",
       false,
       0,
       0,
       {{0x8000, 0x8000 + 65535, 0}}},
  };
  for (const EventScript& s : scripts) {
    SCOPED_TRACE(s.name);
    // Closing the last open releases the record, so each script begins with a fresh one and the
    // pointer has to be looked up again.
    qmr::DeviceClose(lib, &handle);
    ASSERT_EQ(qmr::DeviceOpen(lib, 0, &handle), 0u);
    record = qmr::FindRecordByHandle(lib, handle);
    if (s.start) StartEvents(3, s.startReading);
    for (const EventStep& step : s.steps) {
      AnswerCount(12, step.reading);
      uint16_t flag = 9;
      uint32_t count = 0;
      ASSERT_EQ(qmr::CounterEventRead(lib, handle, 3, &flag, &count), 0u);
      EXPECT_EQ(count, step.count) << std::hex << step.reading;
      EXPECT_EQ(flag, step.flag) << std::hex << step.reading;
    }
  }
}

TEST_F(CountingTest, OverflowWarningAndTheCountsWrap) {
  StartEvents(0, 0);
  AnswerCount(8, 0xFFF0);
  uint16_t flag = 9;
  uint32_t count = 0;
  // This read ends the first window. Without it the next higher reading would be counted from the
  // load and add no wrap.
  ASSERT_EQ(qmr::CounterEventRead(lib, handle, 0, &flag, &count), 0u);
  record->EventOverflows[0] = 65334;
  struct Step {
    uint16_t reading;
    uint32_t wraps;
    // The flag turns on at 65336 wraps and stays on. The reading 0x0001 is below 0xFFF9, so the
    // wrap count stands still there and the flag remains set.
    uint16_t flag;
  } steps[] = {{0xFFF8, 65335, 0}, {0xFFF9, 65336, 1}, {0x0001, 65336, 1}, {0xFFFF, 65337, 1}};
  for (const Step& s : steps) {
    AnswerCount(8, s.reading);
    ASSERT_EQ(qmr::CounterEventRead(lib, handle, 0, &flag, &count), 0u);
    EXPECT_EQ(record->EventOverflows[0], s.wraps);
    EXPECT_EQ(flag, s.flag) << s.wraps;
    // Modulo 2^32 once the wraps pass it.
    EXPECT_EQ(count, 65536u - s.reading + s.wraps * 65535u);
  }
  // 65537 wraps of 65535 edges are 2^32 - 1: the count wraps modulo 2^32.
  record->EventOverflows[0] = 65536;
  record->EventLastCount[0] = 0x0001;
  AnswerCount(8, 0x0002);
  ASSERT_EQ(qmr::CounterEventRead(lib, handle, 0, &flag, &count), 0u);
  // 0x0002 is above the last count 0x0001, which makes the 65537th wrap. The sum 65534 + 2^32 - 1
  // then leaves 65533.
  EXPECT_EQ(record->EventOverflows[0], 65537u);
  EXPECT_EQ(count, 65533u);
}

TEST_F(CountingTest, AReadingOfZeroAddsToTheWraps) {
  // A failed read gives 0; the count is added up, not OR-ed, so it does not drop.
  StartEvents(0, 0);
  AnswerCount(8, 0x8000);
  uint16_t flag = 0;
  uint32_t count = 0;
  ASSERT_EQ(qmr::CounterEventRead(lib, handle, 0, &flag, &count), 0u);
  record->EventOverflows[0] = 1;
  AnswerCount(8, 0);
  ASSERT_EQ(qmr::CounterEventRead(lib, handle, 0, &flag, &count), 0u);
  // A reading of 0 stands for 65536 edges, which does not fit in 16 bits and has to carry into the
  // wrap part: 65536 + 65535 = 131071.
  EXPECT_EQ(count, 65536u + 65535u);
}

// --- Frequency measurement state machine ------------------------------------------

struct FreqStep {
  uint16_t reading;
  uint32_t tick;
  uint32_t result;  // 0, or the low 16 bits of a composed code
  // Expected Hz, compared only when the result is 0.
  double frequency;
};

struct FreqScript {
  const char* name;
  uint16_t startReading;
  uint32_t startTick;
  std::vector<FreqStep> steps;
};

// Each read reports the edges since the last successful window divided by the ticks in
// milliseconds. A read without elapsed time returns code 25 and leaves that window open, so its
// edges go into the next result.
TEST_F(CountingTest, FrequencyStateMachine) {
  // In "no elapsed time", 0x6000 after 400 ms is 65536 - 24576 = 40960 edges, or 102400 Hz, with
  // the two refused reads included. Across a wrap, 100 edges down to 0 and 512 on to 0xFE00 make
  // 612 in 100 ms, or 6120 Hz. In the last script the unsigned tick difference is 256 + 100 = 356
  // ms.
  const FreqScript scripts[] = {
      {"no edge: 0 Hz even without a tick", 0x0000, 5000, {{0, 5000, 0, 0.0}, {0, 6000, 0, 0.0}}},
      {"first window covers the time since the start",
       0x0000,
       5000,
       {{0xFFFF - 999, 6000, 0, 1000.0},
        {0xFFFF - 1499, 6500, 0, 1000.0},
        {0xFFFF - 1499, 7000, 0, 0.0}}},
      {"a higher reading is a wrap of 65536",
       0x0000,
       5000,
       {{100, 6000, 0, 65436.0}, {0xFF00, 6100, 0, (100.0 + 256.0) * 10.0}}},
      {"no elapsed time",
       0x0000,
       5000,
       {{0x8000, 5000, 25, 0.0},
        {0x7000, 5000, 25, 0.0},
        {0x6000, 5400, 0, 40960.0 * 1000.0 / 400.0}}},
      // The read at an unmoved tick saw the wrap; the next read counts it once.
      {"no elapsed time across a wrap",
       0x0000,
       5000,
       {{100, 6000, 0, 65436.0}, {0xFF00, 6000, 25, 0.0}, {0xFE00, 6100, 0, 6120.0}}},
      {"tick count wraps", 0x0000, 0xFFFFFF00u, {{0xFFFF - 355, 0x00000064u, 0, 1000.0}}},
  };
  for (const FreqScript& s : scripts) {
    SCOPED_TRACE(s.name);
    qmr::DeviceClose(lib, &handle);
    ASSERT_EQ(qmr::DeviceOpen(lib, 0, &handle), 0u);
    record = qmr::FindRecordByHandle(lib, handle);
    StartFrequency(0, s.startReading, s.startTick);
    for (const FreqStep& step : s.steps) {
      AnswerCount(8, step.reading);
      os.tick = step.tick;
      float f = -1.0f;
      const uint32_t result = qmr::CounterFreqRead(lib, handle, 0, &f);
      EXPECT_EQ(result, step.result == 0 ? 0u : Composed(step.result)) << std::hex << step.reading;
      if (step.result == 0) {
        EXPECT_FLOAT_EQ(f, static_cast<float>(step.frequency)) << std::hex << step.reading;
      } else {
        // On code 25 the output keeps its old value.
        EXPECT_EQ(f, -1.0f);
      }
    }
  }
}

TEST_F(CountingTest, FrequencyTotalsWrapModulo32Bits) {
  StartFrequency(1, 0, 1000);
  AnswerCount(9, 10);
  os.tick = 2000;
  float f = 0.0f;
  // Leaves 10 as the last count and 2000 as the last tick, the base for the forged totals below.
  ASSERT_EQ(qmr::CounterFreqRead(lib, handle, 1, &f), 0u);
  // As if 65535 wraps had been seen: the total is just below 2^32.
  record->FreqOverflows[1] = 65535;
  // 65535 x 65536 plus the 65526 edges of reading 10 is 2^32 - 10. The wrap count, last count and
  // last total must agree like this or the difference is meaningless.
  record->FreqLastTotal[1] = 0xFFFFFFF6u;
  AnswerCount(9, 0xFFF0);  // 10 edges to 0, 1 to 0xFFFF, 15 to 0xFFF0
  os.tick = 2001;
  ASSERT_EQ(qmr::CounterFreqRead(lib, handle, 1, &f), 0u);
  EXPECT_FLOAT_EQ(f, 26000.0f);
  // One more wrap brings the total to 2^32 + 16, stored as 16. The unsigned difference is still 26
  // edges, in 1 ms.
  EXPECT_EQ(record->FreqLastTotal[1], 16u);

  // A reading of 0 after a reading of p with an odd wrap count: p edges.
  record->FreqOverflows[1] = 1;
  record->FreqLastCount[1] = 5;
  // One wrap plus 65536 - 5 edges. Reading 0 adds 65536 to the wrap part, 131072 in all, so the
  // difference is 5 edges in 1 ms. The carry would be lost if the two parts were OR-ed.
  record->FreqLastTotal[1] = 65531u + 65536u;
  AnswerCount(9, 0);
  os.tick = 2002;
  ASSERT_EQ(qmr::CounterFreqRead(lib, handle, 1, &f), 0u);
  EXPECT_FLOAT_EQ(f, 5000.0f);
}

}  // namespace
}  // namespace cardlogic_test
