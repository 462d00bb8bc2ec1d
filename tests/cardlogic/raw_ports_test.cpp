// Raw port operations and the register access under every other operation.
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "tests/cardlogic/fixture.h"

namespace cardlogic_test {
namespace {

using qmr::request::kReadByte;
using qmr::request::kReadWord;
using qmr::request::kWriteByte;
using qmr::request::kWriteWord;

// Drives the four raw port operations through one table-friendly helper, Call, and checks the
// request each one sends, the value it stores and the code it returns. A port address turns into
// an offset by subtracting the base address 0x240, and the reply comes from the byte queues of
// RecordingOs. The last test sets the digital port functions against them, which report success
// even when the request fails.
enum class Op { kWriteByte, kWriteWord, kReadByte, kReadWord };

// Reads ignore value and writes ignore out, so one loop can run all four operations with the same
// arguments.
uint32_t Call(qmr::Library& lib, Op op, uint32_t handle, uint16_t port, uint16_t value,
              uint16_t* out) {
  switch (op) {
    case Op::kWriteByte:
      return qmr::WritePortByte(lib, handle, port, value);
    case Op::kWriteWord:
      return qmr::WritePortWord(lib, handle, port, value);
    case Op::kReadByte:
      return qmr::ReadPortByte(lib, handle, port, out);
    case Op::kReadWord:
      return qmr::ReadPortWord(lib, handle, port, out);
  }
  // Reached only for a value outside the enumerators; no test expects this result.
  return ~0u;
}

using RawPortTest = CardTest;

TEST_F(RawPortTest, SendsOffsetFromBaseAddressAndValue) {
  // The offset is a 32-bit difference that wraps below the base: port 0x23F gives 0xFFFFFFFF and
  // port 0 gives 0xFFFFFDC0. A byte write sends just the low byte of value, 0x34 of 0x1234, and a
  // byte read clears the upper half of the output.
  struct Case {
    Op op;
    uint16_t port;
    uint16_t value;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outSize;
    std::vector<uint8_t> answer;
    uint16_t stored;
  } cases[] = {
      {Op::kWriteByte, 0x250, 0x1234, kWriteByte, {0x10, 0, 0, 0, 0x34}, 0, {}, 0},
      {Op::kWriteWord, 0x240, 0xBEEF, kWriteWord, {0, 0, 0, 0, 0xEF, 0xBE}, 0, {}, 0},
      {Op::kReadByte, 0x23F, 0, kReadByte, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {0xAB}, 0x00AB},
      {Op::kReadWord, 0x25F, 0, kReadWord, {0x1F, 0, 0, 0}, 2, {0x34, 0x12}, 0x1234},
      {Op::kWriteByte, 0x0000, 0x00FF, kWriteByte, {0xC0, 0xFD, 0xFF, 0xFF, 0xFF}, 0, {}, 0},
  };
  for (const Case& c : cases) {
    os.Clear();
    // Rebuilds the offset from the expected input, because the backend keys its answers by offset.
    // A word read takes both bytes from the queue of that one offset, low byte first.
    const uint32_t offset = c.in[0] | (c.in[1] << 8) | (c.in[2] << 16) | (uint32_t{c.in[3]} << 24);
    for (uint8_t b : c.answer) os.reads[offset].push_back(b);
    uint16_t out = 0x5555;
    EXPECT_EQ(Call(lib, c.op, handle, c.port, c.value, &out), 0u) << c.port;
    ASSERT_EQ(os.requests.size(), 1u);
    EXPECT_EQ(os.requests[0].code, c.code);
    EXPECT_EQ(os.requests[0].in, c.in);
    EXPECT_EQ(os.requests[0].outSize, c.outSize);
    if (c.outSize != 0) {
      EXPECT_EQ(out, c.stored);
    }
  }
}

TEST_F(RawPortTest, WorkOnAnotherBoardType) {
  // Board type 5 makes the counter functions return code 24; raw access does not depend on it.
  record->Settings.BoardID = 5;
  uint16_t out = 0;
  Answer(0, {7});
  EXPECT_EQ(qmr::ReadPortByte(lib, handle, 0x240, &out), 0u);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(qmr::WritePortByte(lib, handle, 0x241, 1), 0u);
  EXPECT_EQ(os.requests.size(), 2u);
}

TEST_F(RawPortTest, NullOrClosedHandleIsRefusedWithoutRequest) {
  uint16_t out = 0x5555;
  for (Op op : {Op::kWriteByte, Op::kWriteWord, Op::kReadByte, Op::kReadWord}) {
    EXPECT_EQ(Call(lib, op, 0, 0x240, 1, &out), qmr::ErrNullHandle);
    // No open device has this handle value.
    EXPECT_EQ(Call(lib, op, handle + 1, 0x240, 1, &out), qmr::ErrNullHandle);
  }
  EXPECT_TRUE(os.requests.empty());
  EXPECT_EQ(out, 0x5555);
}

TEST_F(RawPortTest, FailedRequestMapsLastErrorAndLeavesOutput) {
  // Pairs of last error and result. Failure is taken from the request's return value, not from the
  // error, so a last error of 0 still gives 106, like the other values without a code of their
  // own.
  const std::pair<uint32_t, uint32_t> mapping[] = {
      {0xFFFFFFFFu, 100}, {2, 101}, {6, 102},  {56, 103}, {998, 105},
      {5, 106},           {0, 106}, {87, 106}, {3, 106},  {57, 106}};
  os.failRequests = true;
  for (auto [lastError, result] : mapping) {
    os.lastError = lastError;
    for (Op op : {Op::kWriteByte, Op::kWriteWord, Op::kReadByte, Op::kReadWord}) {
      uint16_t out = 0x5555;
      EXPECT_EQ(Call(lib, op, handle, 0x244, 9, &out), result) << lastError;
      EXPECT_EQ(out, 0x5555);
    }
  }
}

TEST_F(RawPortTest, FailedRegisterReadIsByteZeroAndSuccess) {
  os.failRequests = true;
  os.lastError = 5;
  uint16_t out = 0x5555;
  // Unlike ReadPortByte, which returns the mapped error and leaves the output alone, this
  // overwrites the marker with 0.
  EXPECT_EQ(qmr::DioReadPortByte(lib, handle, 1, &out), 0u);
  EXPECT_EQ(out, 0);
  // A failed write is dropped; the shadow follows the write all the same.
  EXPECT_EQ(qmr::DioWritePortByte(lib, handle, 0, 0xFF, 0x5A), 0u);
  EXPECT_EQ(record->DoShadow[0], 0x5A);
}

}  // namespace
}  // namespace cardlogic_test
