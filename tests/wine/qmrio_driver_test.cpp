// qmrio.sys as Wine runs it, through bare DeviceIoControl calls: the devices
// it serves, the six requests of the kernel channel with their codes and
// buffer sizes, the error codes a caller sees, the named interrupt event, and
// the control device.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cardsim/cardsim.h"
#include "qmrio/driver_core.h"
#include "qmrio/kernel/qmrio_control.h"
#include "tests/wine/fixture_devices.h"

namespace {

// Shared for reading and writing, so that a second handle to the same device can be open at once.
// Without the overlapped flag, each DeviceIoControl on the handle returns when its request has
// completed.
HANDLE OpenDevice(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE OpenCard(uint32_t number) {
  char path[32];
  std::snprintf(path, sizeof path, qmrio::kCardDevicePathFormat, static_cast<unsigned>(number));
  return OpenDevice(path);
}

// The result of one request: 0, or the error code GetLastError gives.
struct Reply {
  DWORD error;
  DWORD returned;
};

Reply Send(HANDLE h, uint32_t code, const void* in, DWORD inSize, void* out, DWORD outSize) {
  // Starts from a value no test expects, so a byte count that was never filled in does not pass
  // for a real one.
  DWORD returned = 0xDEAD;
  SetLastError(0);
  BOOL ok =
      DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
  // The error is taken as 0 whenever the call succeeded, whatever the last-error value holds then.
  return {ok ? 0u : GetLastError(), returned};
}

class Qmrio : public ::testing::Test {
 protected:
  // Opens both devices, then selects card 1 before the reset, because the reset request carries no
  // card number. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    card_ = OpenCard(1);
    ASSERT_NE(card_, INVALID_HANDLE_VALUE) << "\\\\.\\QMRIO001: error " << GetLastError();
    control_ = OpenDevice(qmrio::kControlDevicePath);
    ASSERT_NE(control_, INVALID_HANDLE_VALUE) << "control device: error " << GetLastError();
    uint32_t one = 1;
    ASSERT_EQ(Send(control_, qmrio::kSelectCardControl, &one, 4, nullptr, 0).error, 0u);
    ASSERT_EQ(Send(control_, qmrio::kResetCardControl, nullptr, 0, nullptr, 0).error, 0u);
  }
  // Either handle may still be invalid when SetUp stopped early, hence the checks. The reset comes
  // before the handles are closed and keeps one test's latches, trace or interrupt source from
  // reaching the next.
  void TearDown() override {
    if (control_ != INVALID_HANDLE_VALUE)
      Send(control_, qmrio::kResetCardControl, nullptr, 0, nullptr, 0);
    if (card_ != INVALID_HANDLE_VALUE) CloseHandle(card_);
    if (control_ != INVALID_HANDLE_VALUE) CloseHandle(control_);
  }

  DWORD WriteByte(uint32_t offset, uint8_t value) {
    // Packed request without padding: the 32-bit offset in little-endian order, then the value.
    // Offset 16 with 0x5A is sent as 10 00 00 00 5A.
    uint8_t in[5];
    std::memcpy(in, &offset, 4);
    in[4] = value;
    return Send(card_, qmrio::kWriteByteRequest, in, 5, nullptr, 0).error;
  }
  DWORD ReadByte(uint32_t offset, uint8_t* value) {
    return Send(card_, qmrio::kReadByteRequest, &offset, 4, value, 1).error;
  }
  std::vector<cardsim_access> Trace() {
    // Room for a 16-byte header and 256 records of 16 bytes, 4112 bytes in all.
    std::vector<uint8_t> buf(16 + 16 * 256);
    uint32_t first = 0;
    Reply r = Send(control_, qmrio::kReadTraceControl, &first, 4, buf.data(),
                   static_cast<DWORD>(buf.size()));
    std::vector<cardsim_access> out;
    if (r.error) return out;
    uint32_t returned;
    // The second 32-bit word of the header holds the number of records that follow.
    std::memcpy(&returned, buf.data() + 4, 4);
    for (uint32_t i = 0; i < returned; ++i) {
      cardsim_access a{};
      // In a record the time takes bytes 0 to 7, the offset is byte 8, the value byte 9 and the
      // write flag byte 10. Record 1 therefore starts at byte 32 and has its offset at byte 40.
      // The fields are copied one by one, so the result does not depend on the layout of
      // cardsim_access.
      std::memcpy(&a.time_ns, buf.data() + 16 + 16 * i, 8);
      a.offset = buf[16 + 16 * i + 8];
      a.value = buf[16 + 16 * i + 9];
      a.write = buf[16 + 16 * i + 10];
      out.push_back(a);
    }
    return out;
  }
  // Arms the card's event under `name` (UTF-16 of an ASCII name).
  DWORD Arm(const char* name, uint32_t irq, uint32_t count) {
    // The request is 72 bytes: interrupt number at 4, count at 8, name from 12 on. That leaves 60
    // bytes, or 30 UTF-16 units, so a name may have at most 29 characters if its terminator is to
    // fit.
    uint8_t in[72] = {};
    std::memcpy(in + 4, &irq, 4);
    std::memcpy(in + 8, &count, 4);
    // Only the low byte of each unit is written; the zeroed buffer supplies the high bytes and the
    // terminator. The 18 characters of QMR_EVT_INTERRUPT1 fill bytes 12 to 47.
    for (size_t i = 0; name[i]; ++i) in[12 + 2 * i] = static_cast<uint8_t>(name[i]);
    return Send(card_, qmrio::kEnableEventRequest, in, 72, nullptr, 0).error;
  }

  // CreateFileA reports failure with INVALID_HANDLE_VALUE and not null, so the same value marks a
  // device that was never opened.
  HANDLE card_ = INVALID_HANDLE_VALUE;
  HANDLE control_ = INVALID_HANDLE_VALUE;
};

TEST(QmrioDevices, ServesExactlyTheDeviceKeysItFoundAtStart) {
  for (const auto& d : qmr_wine::kFixtureDevices) {
    HANDLE h = OpenCard(d.number);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "device " << d.number << ": error " << GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Numbers without a device key must have no device name at all, which shows as "file not found"
  // and not as a refused open. If a fixture card is ever given number 0 or 3, this list has to
  // change.
  for (uint32_t number : {0u, 3u, qmr_wine::kUnservedDevice}) {
    HANDLE h = OpenCard(number);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "device " << number;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "device " << number;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

TEST(QmrioDevices, ControlDeviceListsTheCardsWithTheirSettings) {
  // Other tests of the run may have stored settings of further device numbers
  // before the driver started: the list holds at least the fixture's cards.
  HANDLE control = OpenDevice(qmrio::kControlDevicePath);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  // A 32-bit count followed by 12 bytes per card; there is room here for 64 cards.
  uint8_t out[4 + 12 * 64] = {};
  Reply r = Send(control, qmrio::kListCardsControl, nullptr, 0, out, sizeof out);
  ASSERT_EQ(r.error, 0u);
  uint32_t count;
  std::memcpy(&count, out, 4);
  // The byte count covers the entries actually listed: two cards give 4 + 24 = 28 bytes.
  EXPECT_EQ(r.returned, 4 + 12 * count);
  ASSERT_GE(count, std::size(qmr_wine::kFixtureDevices));
  uint32_t previous = 0;
  size_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry is the device number, the base address and the interrupt, in that order.
    uint32_t v[3];
    std::memcpy(v, out + 4 + 12 * i, 12);
    // The first entry has no predecessor to compare with. From the second on the order is strict,
    // so a number listed twice fails too.
    if (i) {
      EXPECT_GT(v[0], previous) << "not in device-number order";
    }
    previous = v[0];
    for (const auto& d : qmr_wine::kFixtureDevices) {
      if (d.number != v[0]) continue;
      ++found;
      EXPECT_EQ(v[1], d.baseAddress) << "device " << d.number;
      EXPECT_EQ(v[2], d.interrupt) << "device " << d.number;
    }
  }
  EXPECT_EQ(found, std::size(qmr_wine::kFixtureDevices));
  // Room for one card only.
  EXPECT_EQ(Send(control, qmrio::kListCardsControl, nullptr, 0, out, 4 + 12).error,
            static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  uint32_t unserved = qmr_wine::kUnservedDevice;
  EXPECT_EQ(Send(control, qmrio::kSelectCardControl, &unserved, 4, nullptr, 0).error,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(control);
}

TEST_F(Qmrio, ByteAndWordRequestsReachTheCardAtTheirOffsets) {
  // Clearing the trace makes the first write below entry 0, which the comparison by index at the
  // end relies on.
  ASSERT_EQ(Send(control_, qmrio::kClearTraceControl, nullptr, 0, nullptr, 0).error, 0u);
  EXPECT_EQ(WriteByte(16, 0x5A), 0u);  // digital output port 0
  // Offset 17 with the word 0x00C3, low byte first. The card sees two byte writes, 0xC3 at 17 and
  // 0x00 at 18.
  uint8_t in6[6] = {17, 0, 0, 0, 0xC3, 0x00};
  EXPECT_EQ(Send(card_, qmrio::kWriteWordRequest, in6, 6, nullptr, 0).error, 0u);
  uint8_t latches[2] = {};
  ASSERT_EQ(Send(control_, qmrio::kGetOutputsControl, nullptr, 0, latches, 2).error, 0u);
  EXPECT_EQ(latches[0], 0x5A);
  EXPECT_EQ(latches[1], 0xC3);

  // Port number, then value: input port 1 is set to 0x81, which the byte read at offset 17 must
  // return.
  uint32_t inputs[2] = {1, 0x81};
  ASSERT_EQ(Send(control_, qmrio::kSetInputsControl, inputs, 8, nullptr, 0).error, 0u);
  uint8_t b = 0;
  uint32_t off = 17;
  Reply r = Send(card_, qmrio::kReadByteRequest, &off, 4, &b, 1);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.returned, 1u);
  EXPECT_EQ(b, 0x81);
  // A word read at 16 takes in offsets 16 and 17, so port 1 lands in the upper half. The lower
  // half, port 0, is not compared.
  uint16_t w = 0;
  off = 16;
  r = Send(card_, qmrio::kReadWordRequest, &off, 4, &w, 2);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.returned, 2u);
  EXPECT_EQ(w >> 8, 0x81);  // port 1's inputs in the high byte

  const auto trace = Trace();
  // One byte write, one word write as two accesses, one byte read and one word read as two
  // accesses make 1 + 2 + 1 + 2 = 6.
  ASSERT_GE(trace.size(), 6u);
  struct Want {
    uint8_t offset, value, write;
  };
  const Want want[] = {{16, 0x5A, 1}, {17, 0xC3, 1}, {18, 0x00, 1}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(trace[i].offset, want[i].offset) << i;
    EXPECT_EQ(trace[i].value, want[i].value) << i;
    EXPECT_EQ(trace[i].write, want[i].write) << i;
  }
}

TEST_F(Qmrio, RefusedRequestsReportTheirErrorCodes) {
  uint8_t buf[8] = {};
  uint32_t offset = 0;
  struct Case {
    const char* what;
    // A pointer to the fixture's member, so one table can name either the card device or the
    // control device for a case.
    HANDLE* device;
    uint32_t code;
    DWORD inSize, outSize;
    uint32_t offset;
    DWORD error;
  };
  // The length cases miss the required size by a little, or send input where none is taken. The
  // offset cases probe the edge of the 32-byte port range: a word at 31 would also touch 32, and
  // 0x10000 would turn into a valid 0 if cut to 16 bits. The last two send a request to the wrong
  // kind of device.
  const Case cases[] = {
      {"read byte, 5-byte input", &card_, qmrio::kReadByteRequest, 5, 1, 0, ERROR_BAD_LENGTH},
      {"read byte, 2-byte output", &card_, qmrio::kReadByteRequest, 4, 2, 0, ERROR_BAD_LENGTH},
      {"read word, 1-byte output", &card_, qmrio::kReadWordRequest, 4, 1, 0, ERROR_BAD_LENGTH},
      {"write byte, 4-byte input", &card_, qmrio::kWriteByteRequest, 4, 0, 0, ERROR_BAD_LENGTH},
      {"write word, 5-byte input", &card_, qmrio::kWriteWordRequest, 5, 0, 0, ERROR_BAD_LENGTH},
      {"enable event, 71 bytes", &card_, qmrio::kEnableEventRequest, 71, 0, 0, ERROR_BAD_LENGTH},
      {"disable event with input", &card_, qmrio::kDisableEventRequest, 4, 0, 0, ERROR_BAD_LENGTH},
      {"read byte at 32", &card_, qmrio::kReadByteRequest, 4, 1, 32, ERROR_INVALID_PARAMETER},
      {"read byte at -1", &card_, qmrio::kReadByteRequest, 4, 1, 0xFFFFFFFF,
       ERROR_INVALID_PARAMETER},
      {"read word at 31", &card_, qmrio::kReadWordRequest, 4, 2, 31, ERROR_INVALID_PARAMETER},
      {"write byte at 0x10000", &card_, qmrio::kWriteByteRequest, 5, 0, 0x10000,
       ERROR_INVALID_PARAMETER},
      {"unknown code", &card_, 0x9C406408, 4, 1, 0, ERROR_INVALID_FUNCTION},
      {"control request on a card device", &card_, qmrio::kRaiseInterruptControl, 0, 0, 0,
       ERROR_INVALID_FUNCTION},
      {"port request on the control device", &control_, qmrio::kReadByteRequest, 4, 1, 0,
       ERROR_INVALID_FUNCTION},
  };
  for (const Case& c : cases) {
    std::memset(buf, 0xEE, sizeof buf);
    offset = c.offset;
    std::memcpy(buf, &offset, 4);
    uint8_t out[8];
    // The pattern lets the check below see whether a refused request wrote to the first output
    // byte.
    std::memset(out, 0xEE, sizeof out);
    Reply r = Send(*c.device, c.code, buf, c.inSize, c.outSize ? out : nullptr, c.outSize);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(out[0], 0xEE) << c.what;
  }
  // Nothing of it reached the card.
  EXPECT_TRUE(Trace().empty());
}

TEST_F(Qmrio, ArmedEventIsFoundByItsPlainNameAndSetByTheInterrupt) {
  const char* name = "QMR_EVT_INTERRUPT1";
  ASSERT_EQ(Arm(name, 5, 1), 0u);
  // OpenEventA does not create an event, so success shows that arming made one under this name,
  // visible to an ordinary process.
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
  ASSERT_NE(event, nullptr) << "OpenEventA: error " << GetLastError();
  // A zero timeout polls: arming alone must not set the event.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  uint8_t status[16];
  ASSERT_EQ(Send(control_, qmrio::kEventStatusControl, nullptr, 0, status, 16).error, 0u);
  uint32_t armed, irq, count;
  std::memcpy(&armed, status, 4);
  std::memcpy(&irq, status + 4, 4);
  std::memcpy(&count, status + 8, 4);
  EXPECT_EQ(armed, 1u);
  EXPECT_EQ(irq, 5u);
  EXPECT_EQ(count, 1u);

  ASSERT_EQ(Send(control_, qmrio::kRaiseInterruptControl, nullptr, 0, nullptr, 0).error, 0u);
  // The wait returns as soon as the event is set; the 5 seconds are there for a slow machine.
  EXPECT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  // A notification event: it stays set until its holder resets it.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // Without this reset the event would still be set from the first interrupt, and the last wait
  // could not tell whether the second one set it again.
  ASSERT_TRUE(ResetEvent(event));

  // Disarmed, an interrupt no longer sets it.
  ASSERT_EQ(Send(card_, qmrio::kDisableEventRequest, nullptr, 0, nullptr, 0).error, 0u);
  ASSERT_EQ(Send(control_, qmrio::kRaiseInterruptControl, nullptr, 0, nullptr, 0).error, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
}

TEST_F(Qmrio, InterruptFromTheCardsOwnSourceSetsTheEvent) {
  // Digital input port 0 bit 3 rising raises the line; the driver notices it
  // without any request from the library.
  const char* name = "QMR_EVT_INTERRUPT1";
  // Source kind, port 0, bit 3, rising edge, as four 32-bit words in 16 bytes.
  uint32_t source[4] = {CARDSIM_IRQ_DIO, 0, 3, CARDSIM_EDGE_RISING};
  ASSERT_EQ(Send(control_, qmrio::kInterruptSourceControl, source, 16, nullptr, 0).error, 0u);
  ASSERT_EQ(Arm(name, 5, 1), 0u);
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
  ASSERT_NE(event, nullptr);
  // Port 0 set to 0x08, which is 1 << 3, the bit chosen as the source. Source and event are both
  // in place before this change, so the edge is not missed.
  uint32_t inputs[2] = {0, 0x08};
  ASSERT_EQ(Send(control_, qmrio::kSetInputsControl, inputs, 8, nullptr, 0).error, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  ResetEvent(event);
  Send(card_, qmrio::kDisableEventRequest, nullptr, 0, nullptr, 0);
  CloseHandle(event);
}

TEST_F(Qmrio, CardClockRunsInRealTime) {
  cardsim_state a{}, b{};
  ASSERT_EQ(Send(control_, qmrio::kGetStateControl, nullptr, 0, &a, sizeof a).error, 0u);
  // Taken after the first state is read, while the second reading of the tick count follows the
  // second state. The card's interval can thus be slightly longer than elapsedMs, which the upper
  // margin allows for.
  const DWORD t0 = GetTickCount();
  Sleep(200);
  ASSERT_EQ(Send(control_, qmrio::kGetStateControl, nullptr, 0, &b, sizeof b).error, 0u);
  const DWORD elapsedMs = GetTickCount() - t0;
  // Nanoseconds to milliseconds: a difference of 200,000,000 gives 200.0.
  const double cardMs = (b.now_ns - a.now_ns) / 1e6;
  // The lower bound leaves 50 ms below the 200 ms sleep for coarse timers. The upper one follows
  // the measured time and not the nominal 200, so a sleep that overruns on a busy machine does not
  // fail the test.
  EXPECT_GT(cardMs, 150.0);
  EXPECT_LT(cardMs, elapsedMs + 50.0);
}

}  // namespace
