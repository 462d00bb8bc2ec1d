// Digital I/O: input reads, masked and bit writes on the output shadow.
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "tests/cardlogic/fixture.h"

namespace cardlogic_test {
namespace {

using DioTest = CardTest;

// The written byte keeps the shadow's bits outside the mask and takes the value's bits inside it.
// With shadow 0xF0, mask 0x0F and value 0xAB, that is 0xF0 | 0x0B = 0xFB. Port 0 starts from 0
// after the port 1 writes, so the shadows are separate.
TEST_F(DioTest, MaskedWritesBuildOnTheShadow) {
  struct Step {
    uint16_t port, mask, value;
    uint8_t written;
  } steps[] = {
      {1, 0xFF, 0xF0, 0xF0},     {1, 0x0F, 0xAB, 0xFB},
      {1, 0xFF00, 0xFFFF, 0xFB},  // only the low 8 bits count: the shadow is written again
      {0, 0x00, 0xFF, 0x00},     {0, 0x81, 0xFF, 0x81},
  };
  for (const Step& s : steps) {
    os.Clear();
    EXPECT_EQ(qmr::DioWritePortByte(lib, handle, s.port, s.mask, s.value), 0u);
    // Even a mask that changes no bit writes the port once.
    EXPECT_EQ(Accesses(), (std::vector<Access>{W(16 + s.port, s.written)}));
    uint16_t shadow = 0;
    EXPECT_EQ(qmr::DioGetCurrentDOByte(lib, handle, s.port, &shadow), 0u);
    EXPECT_EQ(shadow, s.written);
  }
}

// The state counts by its lowest bit: 2 clears the bit, while 3 and 0xFFFF set it. Each step
// builds on the one before, so setting bit 0 after bit 7 writes 0x81.
TEST_F(DioTest, BitWritesTakeBitZeroOfTheState) {
  struct Step {
    uint16_t bit, state;
    uint8_t written;
  } steps[] = {{3, 1, 0x08}, {3, 2, 0x00}, {7, 3, 0x80}, {0, 0xFFFF, 0x81}, {7, 0, 0x01}};
  for (const Step& s : steps) {
    os.Clear();
    EXPECT_EQ(qmr::DioWriteBit(lib, handle, 0, s.bit, s.state), 0u);
    EXPECT_EQ(Accesses(), (std::vector<Access>{W(16, s.written)}));
  }
  EXPECT_EQ(record->DoShadow[0], 0x01);
  EXPECT_EQ(record->DoShadow[1], 0);
}

TEST_F(DioTest, ReadsComeFromTheCardReadBacksFromTheShadow) {
  // The shadow gets 0x55 and the card answers other bytes, so a value taken from the wrong source
  // shows up.
  ASSERT_EQ(qmr::DioWritePortByte(lib, handle, 0, 0xFF, 0x55), 0u);
  os.Clear();
  Answer(16, {0x80, 0x80, 0x80, 0x3C});
  uint16_t v = 0xFFFF;
  EXPECT_EQ(qmr::DioReadBit(lib, handle, 0, 7, &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(qmr::DioReadBit(lib, handle, 0, 6, &v), 0u);
  EXPECT_EQ(v, 0);
  // A bad bit is reported after the read, with the whole byte stored.
  EXPECT_EQ(qmr::DioReadBit(lib, handle, 0, 9, &v), Composed(10));
  // The output is used for the byte first and for the single bit afterwards, so callers must check
  // the result before using it.
  EXPECT_EQ(v, 0x80);
  EXPECT_EQ(qmr::DioReadPortByte(lib, handle, 0, &v), 0u);
  EXPECT_EQ(v, 0x3C);
  EXPECT_EQ(Accesses(), (std::vector<Access>{R(16, 0x80), R(16, 0x80), R(16, 0x80), R(16, 0x3C)}));

  os.Clear();
  EXPECT_EQ(qmr::DioGetCurrentDOByte(lib, handle, 0, &v), 0u);
  EXPECT_EQ(v, 0x55);
  EXPECT_EQ(qmr::DioGetCurrentDOBit(lib, handle, 0, 2, &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(qmr::DioGetCurrentDOBit(lib, handle, 0, 1, &v), 0u);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(qmr::DioGetCurrentDOBit(lib, handle, 0, 8, &v), Composed(10));
  // The shadow read follows the same rule: code 10, with the whole byte left in the output.
  EXPECT_EQ(v, 0x55);
  // Reading back the outputs costs no card access.
  EXPECT_TRUE(os.requests.empty());
}

// Fixes which error wins when several apply, since callers see just one code.
TEST_F(DioTest, ChecksComeInOrderAndTouchNothing) {
  uint16_t v = 0x1234;
  EXPECT_EQ(qmr::DioWriteBit(lib, handle, 0, 8, 1), Composed(10));
  record->Settings.BoardID = 5;
  // The bit is checked before the board.
  EXPECT_EQ(qmr::DioWriteBit(lib, handle, 0, 8, 1), Composed(10));
  // With a valid bit, the board check is the one that refuses.
  EXPECT_EQ(qmr::DioWriteBit(lib, handle, 0, 1, 1), Composed(24));
  EXPECT_EQ(qmr::DioWritePortByte(lib, handle, 0, 0xFF, 1), Composed(24));
  EXPECT_EQ(qmr::DioReadPortByte(lib, handle, 0, &v), Composed(24));
  // Reads check the board before the bit, the reverse of the bit write, so bit 9 gives 24 here and
  // not 10.
  EXPECT_EQ(qmr::DioReadBit(lib, handle, 0, 9, &v), Composed(24));
  EXPECT_EQ(qmr::DioGetCurrentDOByte(lib, handle, 0, &v), Composed(24));
  EXPECT_EQ(qmr::DioGetCurrentDOBit(lib, handle, 0, 9, &v), Composed(24));
  // Restores the board type the calls accept, so that the port check is reached.
  record->Settings.BoardID = 84;
  // Only ports 0 and 1 exist.
  for (uint16_t port : {2, 0xFFFF}) {
    EXPECT_EQ(qmr::DioWritePortByte(lib, handle, port, 0xFF, 1), Composed(10));
    EXPECT_EQ(qmr::DioWriteBit(lib, handle, port, 1, 1), Composed(10));
    EXPECT_EQ(qmr::DioReadPortByte(lib, handle, port, &v), Composed(10));
    EXPECT_EQ(qmr::DioReadBit(lib, handle, port, 1, &v), Composed(10));
    EXPECT_EQ(qmr::DioGetCurrentDOByte(lib, handle, port, &v), Composed(10));
    EXPECT_EQ(qmr::DioGetCurrentDOBit(lib, handle, port, 1, &v), Composed(10));
  }
  EXPECT_EQ(qmr::DioReadPortByte(lib, 0, 0, &v), qmr::ErrNullHandle);
  // The null handle is reported ahead of the bad bit.
  EXPECT_EQ(qmr::DioWriteBit(lib, 0, 0, 9, 1), qmr::ErrNullHandle);
  // Unlike a bad bit on a good port, these refusals leave the output alone.
  EXPECT_EQ(v, 0x1234);
  EXPECT_TRUE(os.requests.empty());
  EXPECT_EQ(record->DoShadow[0], 0);
  EXPECT_EQ(record->DoShadow[1], 0);
}

// The shadow lives in the record that both opens of the device share, not in the handle.
TEST_F(DioTest, AnotherOpenSeesTheShadowANewRecordStartsAtZero) {
  ASSERT_EQ(qmr::DioWritePortByte(lib, handle, 1, 0xFF, 0xA5), 0u);
  uint32_t second = 0;
  ASSERT_EQ(qmr::DeviceOpen(lib, 0, &second), 0u);
  uint16_t v = 0;
  EXPECT_EQ(qmr::DioGetCurrentDOByte(lib, second, 1, &v), 0u);
  EXPECT_EQ(v, 0xA5);
  qmr::DeviceClose(lib, &second);
  // The record goes with this last close; the close before it left the first handle still using
  // it.
  qmr::DeviceClose(lib, &handle);
  ASSERT_EQ(qmr::DeviceOpen(lib, 0, &handle), 0u);
  EXPECT_EQ(qmr::DioGetCurrentDOByte(lib, handle, 1, &v), 0u);
  // The variable held 0xA5, so the 0 comes from the new record. The shadow then says nothing about
  // what the card's outputs were last set to.
  EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace cardlogic_test
