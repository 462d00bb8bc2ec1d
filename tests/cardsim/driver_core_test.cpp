// The port I/O driver core: request validation, results, the word mapping,
// the event and the control requests, seen through the card's trace.
#include "qmrio/driver_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cardsim/cardsim.h"

namespace {

using namespace qmrio;

// Sends raw request buffers through DeviceControl and checks the result code, the returned byte
// count, the output bytes and what reached the simulated card behind the core. Call builds each
// request with buffers whose starting contents are known, Offset and EventInput lay out the input
// bytes, and Trace copies the card's access log for comparison. Every test gets a newly
// initialised core, so its trace starts empty and no event is armed. Times are passed in
// explicitly as nanoseconds, so nothing depends on a real clock.
class DriverCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<DriverCore>();
    core_->Init();
  }
  uint32_t Call(uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                std::vector<uint8_t>* out = nullptr, uint32_t* returned = nullptr,
                uint64_t t = 1000) {
    // The 0xEE fill and the 0xDEAD count mark what the core has not written.
    // BadOffsetsAndSizesFailAndTouchNothing relies on both: a failed request must leave the bytes
    // at 0xEE but still set the count to 0.
    std::vector<uint8_t> buf(outSize, 0xEE);
    uint32_t got = 0xDEAD;
    // An empty input or a zero output size is passed as a null pointer with length 0, which is how
    // requests without data reach the core here.
    const uint32_t r = core_->DeviceControl(code, in.empty() ? nullptr : in.data(),
                                            static_cast<uint32_t>(in.size()),
                                            outSize ? buf.data() : nullptr, outSize, &got, t);
    if (out) *out = buf;
    if (returned) *returned = got;
    return r;
  }
  // Request layout for port access: a four-byte little-endian offset, then the data. Offset(16,
  // {0x34, 0x12}) gives 10 00 00 00 34 12.
  static std::vector<uint8_t> Offset(uint32_t off, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> v = {uint8_t(off), uint8_t(off >> 8), uint8_t(off >> 16),
                              uint8_t(off >> 24)};
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  }
  std::vector<cardsim_access> Trace() {
    std::vector<cardsim_access> v(cardsim_trace_count(core_->Card()));
    for (uint32_t i = 0; i < v.size(); ++i) cardsim_trace_get(core_->Card(), i, &v[i]);
    return v;
  }
  // The request is 72 bytes: irq at byte 4, count at byte 8 and the UTF-16 name from byte 12, so
  // the name field holds (72 - 12) / 2 = 30 units. Just the low byte of irq and count is stored,
  // so keep both below 256. The zero fill supplies the terminator for names of up to 29 units.
  static std::vector<uint8_t> EventInput(const char16_t* name, uint32_t irq, uint32_t count) {
    std::vector<uint8_t> v(72, 0);
    v[4] = uint8_t(irq);
    v[8] = uint8_t(count);
    for (uint32_t i = 0; name[i] && i < 30; ++i) {
      v[12 + 2 * i] = uint8_t(name[i]);
      v[13 + 2 * i] = uint8_t(name[i] >> 8);
    }
    return v;
  }
  std::unique_ptr<DriverCore> core_;
};

TEST_F(DriverCoreTest, ByteRequestsReachTheCard) {
  uint32_t got;
  EXPECT_EQ(Call(kWriteByteRequest, Offset(16, {0x5A}), 0, nullptr, &got), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cardsim_get_outputs(core_->Card(), 0), 0x5A);
  cardsim_set_inputs(core_->Card(), 1, 0xC3, 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(Call(kReadByteRequest, Offset(17), 1, &out, &got), 0u);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(out[0], 0xC3);
  EXPECT_EQ(Call(kReadByteRequest, Offset(31), 1, &out), 0u);  // the last port
  EXPECT_EQ(out[0], 0xFF);
}

TEST_F(DriverCoreTest, WordRequestsAreTheLowByteAtTheOffsetThenTheHighByte) {
  EXPECT_EQ(Call(kWriteWordRequest, Offset(16, {0x34, 0x12}), 0), 0u);
  // The inputs are set after the word write and differ from the bytes written, so the read cannot
  // pass by returning the outputs 0x34 and 0x12.
  cardsim_set_inputs(core_->Card(), 0, 0xCD, 0);
  cardsim_set_inputs(core_->Card(), 1, 0xAB, 0);
  std::vector<uint8_t> out;
  uint32_t got;
  EXPECT_EQ(Call(kReadWordRequest, Offset(16), 2, &out, &got), 0u);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(out[0] | (out[1] << 8), 0xABCD);
  const auto t = Trace();
  // Two word requests make four byte accesses. Setting the inputs adds no entry to the trace.
  ASSERT_EQ(t.size(), 4u);
  // Each row is offset, value and write flag, in the order the card saw them.
  const uint8_t expect[][3] = {{16, 0x34, 1}, {17, 0x12, 1}, {16, 0xCD, 0}, {17, 0xAB, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t[i].offset, expect[i][0]);
    EXPECT_EQ(t[i].value, expect[i][1]);
    EXPECT_EQ(t[i].write, expect[i][2]);
  }
}

TEST_F(DriverCoreTest, BadOffsetsAndSizesFailAndTouchNothing) {
  struct Case {
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outSize;
    uint32_t result;
  };
  // A word needs two ports, so its last valid offset is 30, while a byte may use 31. Sizes must
  // match exactly in both directions: a write with one output byte fails, as does an event request
  // of 71 bytes instead of 72.
  const Case cases[] = {
      {kReadByteRequest, Offset(32), 1, kResultInvalidParameter},
      {kReadByteRequest, Offset(0xFFFFFFFF), 1, kResultInvalidParameter},
      {kReadWordRequest, Offset(31), 2, kResultInvalidParameter},
      {kWriteByteRequest, Offset(32, {1}), 0, kResultInvalidParameter},
      {kWriteWordRequest, Offset(31, {1, 2}), 0, kResultInvalidParameter},
      {kReadByteRequest, Offset(16), 2, kResultBadLength},
      {kReadByteRequest, {16, 0, 0}, 1, kResultBadLength},
      {kReadWordRequest, Offset(16), 1, kResultBadLength},
      {kWriteByteRequest, Offset(16), 0, kResultBadLength},
      {kWriteByteRequest, Offset(16, {1, 2}), 0, kResultBadLength},
      {kWriteWordRequest, Offset(16, {1}), 0, kResultBadLength},
      {kWriteByteRequest, Offset(16, {1}), 1, kResultBadLength},
      {kEnableEventRequest, std::vector<uint8_t>(71, 1), 0, kResultBadLength},
      {kDisableEventRequest, {1}, 0, kResultBadLength},
      {0x9C406408, Offset(0), 1, kResultInvalidFunction},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    uint32_t got;
    EXPECT_EQ(Call(c.code, c.in, c.outSize, &out, &got), c.result) << std::hex << c.code;
    EXPECT_EQ(got, 0u);
    // For cases with no output buffer, out is empty and this loop checks nothing.
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  }
  // Checked once after all the cases: an access made by any of them before its refusal would still
  // be in the trace.
  EXPECT_EQ(Trace().size(), 0u);
  EXPECT_FALSE(core_->EventArmed());
}

TEST_F(DriverCoreTest, ArmedEventIsSignalledForInterruptsRaisedWhileArmed) {
  EXPECT_FALSE(core_->TakeEvent(100, nullptr));
  cardsim_irq_raise(core_->Card(), 200);  // before arming: discarded by the arming
  const char16_t name[] = u"QMR_EVT_INTERRUPT7";
  EXPECT_EQ(Call(kEnableEventRequest, EventInput(name, 5, 3), 0, nullptr, nullptr, 300), 0u);
  EXPECT_TRUE(core_->EventArmed());
  EXPECT_EQ(core_->EventIrq(), 5u);
  EXPECT_EQ(core_->EventCount(), 3u);
  EXPECT_EQ(std::u16string(core_->EventName()), u"QMR_EVT_INTERRUPT7");
  // The interrupt raised at 200 came before the arming at 300, so there is nothing to take yet.
  EXPECT_FALSE(core_->TakeEvent(400, nullptr));
  cardsim_irq_raise(core_->Card(), 500);
  char16_t got[kEventNameUnits];
  // A successful TakeEvent copies the name out and acknowledges the interrupt, so the call at 700
  // returns false until another one is raised.
  EXPECT_TRUE(core_->TakeEvent(600, got));
  EXPECT_EQ(std::u16string(got), u"QMR_EVT_INTERRUPT7");
  EXPECT_FALSE(core_->TakeEvent(700, got));  // acknowledged
  EXPECT_EQ(Call(kDisableEventRequest, {}, 0), 0u);
  cardsim_irq_raise(core_->Card(), 800);
  EXPECT_FALSE(core_->TakeEvent(900, got));
}

TEST_F(DriverCoreTest, EventNameMustEndWithinThirtyUnits) {
  std::vector<uint8_t> in(72, 0);
  // Sets the low byte of all 30 units; the high bytes are already 0. The name then fills its field
  // to byte 71 with no terminator inside it.
  for (int i = 0; i < 30; ++i) in[12 + 2 * i] = 'A';
  EXPECT_EQ(Call(kEnableEventRequest, in, 0), kResultInvalidParameter);
  EXPECT_FALSE(core_->EventArmed());
  in[12 + 2 * 29] = 0;  // 29 units and the NUL
  EXPECT_EQ(Call(kEnableEventRequest, in, 0), 0u);
  EXPECT_EQ(std::u16string(core_->EventName()).size(), 29u);
}

TEST_F(DriverCoreTest, ControlRequestsDriveTheCard) {
  // Channel 0 counts a 1 kHz square wave attached through the control request.
  EXPECT_EQ(Call(kWriteByteRequest, Offset(18, {0}), 0, nullptr, nullptr, 0), 0u);
  // The control word goes to offset 11, then the count 0xFFFF goes to offset 8 as low byte and
  // high byte. Comparing b with 0x34 picks the port, so no count byte in this list may be 0x34.
  for (uint8_t b : {0x34, 0xFF, 0xFF})
    Call(kWriteByteRequest, Offset(b == 0x34 ? 11 : 8, {b}), 0, nullptr, nullptr, 0);
  // Little-endian fields: channel 0 in the first four bytes, 0x3E8 = 1000 Hz at byte 8, and
  // 0x7A120 = 500000 at byte 12, half of the 1 ms period in nanoseconds.
  std::vector<uint8_t> src = {0, 0, 0, 0, 1, 0, 0, 0, 0xE8, 0x03, 0, 0, 0x20, 0xA1, 0x07, 0};
  src.resize(24, 0);
  EXPECT_EQ(Call(kAttachSourceControl, src, 0, nullptr, nullptr, 0), 0u);
  cardsim_state s;
  std::vector<uint8_t> out;
  uint32_t got;
  EXPECT_EQ(Call(kGetStateControl, {}, sizeof s, &out, &got, 10 * 1000000000ull), 0u);
  std::memcpy(&s, out.data(), sizeof s);
  EXPECT_EQ(s.input_pulses[0], 10001u);  // rises at 0, 1 ms, ..., 10 s
  // The same request with channel 6 is refused.
  src[0] = 6;
  EXPECT_EQ(Call(kAttachSourceControl, src, 0), kResultInvalidParameter);

  // Port index at byte 0 and value at byte 4. Index 1 is read back at offset 16 + 1 = 17. The
  // second request carries the value 0x100, which does not fit a byte and is refused.
  EXPECT_EQ(Call(kSetInputsControl, {1, 0, 0, 0, 0x81, 0, 0, 0}, 0), 0u);
  EXPECT_EQ(cardsim_read(core_->Card(), 17, 0), 0x81);
  EXPECT_EQ(Call(kSetInputsControl, {1, 0, 0, 0, 0, 1, 0, 0}, 0), kResultInvalidParameter);

  Call(kWriteByteRequest, Offset(17, {0x42}), 0);
  EXPECT_EQ(Call(kGetOutputsControl, {}, 2, &out, &got), 0u);
  EXPECT_EQ(out[1], 0x42);

  // No event is armed here, yet the status still shows the interrupt as pending at byte 12 until
  // the acknowledge request clears it.
  EXPECT_EQ(Call(kRaiseInterruptControl, {}, 0), 0u);
  EXPECT_EQ(Call(kEventStatusControl, {}, 16, &out), 0u);
  EXPECT_EQ(out[12], 1);
  EXPECT_EQ(Call(kAckInterruptControl, {}, 0), 0u);
  EXPECT_EQ(cardsim_irq_pending(core_->Card(), 0), 0);

  // Generator 0 at 1 kHz, its output through the control request.
  for (auto w : {std::pair<int, int>{3, 0x36}, {0, 0x10}, {0, 0x27}, {24, 1}})
    Call(kWriteByteRequest, Offset(w.first, {uint8_t(w.second)}), 0, nullptr, nullptr, 20e9);
  // The count bytes 0x10 and 0x27 make 0x2710 = 10000 pulses of 100 ns, a period of 1000000 ns.
  // The count is even, so the square wave is high for half of it. The reply is 24 bytes, with the
  // period at byte 8 and the high time at byte 16.
  EXPECT_EQ(Call(kChannelOutputControl, Offset(0), 24, &out, &got, 21e9), 0u);
  EXPECT_EQ(got, 24u);
  uint64_t period, high;
  std::memcpy(&period, &out[8], 8);
  std::memcpy(&high, &out[16], 8);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(period, 1000000u);
  EXPECT_EQ(high, 500000u);
}

TEST_F(DriverCoreTest, TraceControlReturnsWhatFitsFromTheFirstIndex) {
  for (uint8_t v = 0; v < 5; ++v) Call(kWriteByteRequest, Offset(16, {v}), 0, nullptr, nullptr, v);
  std::vector<uint8_t> out;
  uint32_t got;
  // Room for the 16-byte header, two 16-byte entries and 8 spare bytes. A partial entry is not
  // returned, so the count is 16 + 2 * 16 = 48.
  EXPECT_EQ(Call(kReadTraceControl, Offset(1), 16 + 2 * 16 + 8, &out, &got), 0u);
  EXPECT_EQ(got, 48u);
  EXPECT_EQ(out[0], 5);        // held
  EXPECT_EQ(out[4], 2);        // returned
  EXPECT_EQ(out[8], 5);        // total
  EXPECT_EQ(out[16 + 8], 16);  // entry 1: offset 16, value 1, write
  EXPECT_EQ(out[16 + 9], 1);
  EXPECT_EQ(out[16 + 10], 1);
  EXPECT_EQ(out[32 + 9], 2);
  // One byte less than the header is an error rather than an empty answer.
  EXPECT_EQ(Call(kReadTraceControl, Offset(0), 15, &out), kResultInsufficientBuffer);
  EXPECT_EQ(Call(kClearTraceControl, {}, 0), 0u);
  EXPECT_EQ(cardsim_trace_count(core_->Card()), 0u);
}

}  // namespace
