// qmr517.dll end to end under Wine, as a host data-acquisition library uses
// it: loaded with LoadLibraryA, every export found by its exact name, the
// operations called through DriverProc with parameter blocks in their 32-bit
// layout, against the simulated cards of qmrio.sys. What the card sees is read
// back through the driver's control device.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/cardsim.h"
#include "include/qmr517.h"
#include "qmrio/driver_core.h"
#include "qmrio/kernel/qmrio_control.h"
#include "tests/wine/fixture_devices.h"

namespace {

using DriverProcFn = uint32_t(WINAPI*)(uint32_t, uint32_t, uint32_t, uintptr_t, uintptr_t);

constexpr uint32_t kDevice = 1;  // the fixture's card at 0x240
// Has to match the fixture's settings for device 1, because raw port numbers and some expected
// error codes are computed from it.
constexpr uint32_t kBase = 0x240;
constexpr uint32_t kDevice2 = 2;  // the fixture's card at 0x300
constexpr uint32_t kBase2 = 0x300;

// The 31 exports, by their exact names.
const char* const kExports[] = {
    "DriverProc",         "DllMain",
    "DeviceOpen",         "DeviceClose",
    "DeviceGetFeatures",  "DioReadPortByte",
    "DioWritePortByte",   "DioReadBit",
    "DioWriteBit",        "DioGetCurrentDOByte",
    "DioGetCurrentDOBit", "_WritePortByte@12",
    "_WritePortWord@12",  "_ReadPortByte@12",
    "_ReadPortWord@12",   "CounterEventStart",
    "CounterEventRead",   "CounterFreqStart",
    "CounterFreqRead",    "CounterPulseStart",
    "CounterReset",       "EnableEvent",
    "CheckEvent",         "CounterPWMSetting",
    "CounterPWMEnable",   "_FreqOutStart@16",
    "_FreqOutReset@8",    "_CounterConfig@20",
    "DeviceConfig",       "ConfigDlgProc517",
    "AboutProc",
};

// Names a host must not find: the seven decorated ones in other forms, and
// decorated forms of plain names.
const char* const kNotExported[] = {
    "WritePortByte",  "WritePortByte@12", "_WritePortByte", "ReadPortWord",
    "FreqOutStart",   "FreqOutReset",     "CounterConfig",  "CounterConfig@20",
    "_DriverProc@20", "DriverProc@20",    "_DeviceOpen@8",  "DeviceOpen@8",
};

// The library as the host holds it.
class Library {
 public:
  // A failed load leaves both pointers null. Tests therefore assert module() before they use Call,
  // CallWithValue or Find.
  Library() {
    module_ = LoadLibraryA("qmr517.dll");
    if (module_) {
      proc_ = reinterpret_cast<DriverProcFn>(
          reinterpret_cast<void*>(GetProcAddress(module_, "DriverProc")));
    }
  }
  // Windows counts loads per process, so this releases only the load made by this object.
  ~Library() {
    if (module_) FreeLibrary(module_);
  }
  HMODULE module() const { return module_; }
  // What the last two arguments mean depends on the code. An open takes the device number and the
  // address that receives the handle; a close takes the address of the handle and no block; the
  // other operations take the handle and a block.
  uint32_t Call(uint32_t code, uintptr_t handle, const void* block) const {
    return proc_(0x11111111, 0x22222222, code, handle, reinterpret_cast<uintptr_t>(block));
  }
  // For operations whose last argument is a number itself rather than the address of a block.
  uint32_t CallWithValue(uint32_t code, uintptr_t handle, uintptr_t value) const {
    return proc_(0, 0, code, handle, value);
  }
  FARPROC Find(const char* name) const { return GetProcAddress(module_, name); }

 private:
  HMODULE module_ = nullptr;
  DriverProcFn proc_ = nullptr;
};

// Parameter blocks, byte by byte as DriverProc reads them.
class Block {
 public:
  // Bytes that a test does not set stay 0xCC, so a field read from the wrong offset yields a
  // conspicuous value instead of a plausible zero.
  explicit Block(size_t size) : bytes_(size, 0xCC) {}
  // Offsets are in bytes and the field must fit in the block. Returning the block lets calls be
  // chained inside the argument of Call.
  Block& U16(size_t at, uint16_t v) {
    std::memcpy(&bytes_[at], &v, 2);
    return *this;
  }
  Block& U32(size_t at, uint32_t v) {
    std::memcpy(&bytes_[at], &v, 4);
    return *this;
  }
  Block& F32(size_t at, float v) {
    std::memcpy(&bytes_[at], &v, 4);
    return *this;
  }
  // Block pointers are 32 bits wide, so the address survives only in a 32-bit process.
  Block& Ptr(size_t at, const void* p) {
    return U32(at, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
  }
  // The pointer is valid while the block lives. A temporary block lasts until the end of the full
  // expression, which covers the Call it is passed to.
  const void* data() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The simulated card behind one device, through the driver's control device.
class Card {
 public:
  // The card must be selected before any other request. The selection belongs to this open handle:
  // a second Card for device 2 does not redirect an existing one for device 1. ok() is true only
  // if both the open and the selection succeeded.
  explicit Card(uint32_t number) {
    h_ = CreateFileA(qmrio::kControlDevicePath, GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h_ != INVALID_HANDLE_VALUE) ok_ = Send(qmrio::kSelectCardControl, &number, 4, nullptr, 0);
  }
  ~Card() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool ok() const { return ok_; }
  // The returned byte count is dropped, so methods that read data fill their buffers beforehand
  // with a value that stands for no answer.
  bool Send(uint32_t code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD got = 0;
    return DeviceIoControl(h_, code, const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
  }
  bool Reset() { return Send(qmrio::kResetCardControl, nullptr, 0, nullptr, 0); }
  bool ClearTrace() { return Send(qmrio::kClearTraceControl, nullptr, 0, nullptr, 0); }
  bool SetInputs(uint32_t port, uint32_t value) {
    uint32_t in[2] = {port, value};
    return Send(qmrio::kSetInputsControl, in, 8, nullptr, 0);
  }
  uint8_t Outputs(int port) {
    // 0xEE comes back when the request fails. One request fetches both output ports, and the port
    // argument, 0 or 1, picks one.
    uint8_t out[2] = {0xEE, 0xEE};
    Send(qmrio::kGetOutputsControl, nullptr, 0, out, 2);
    return out[port];
  }
  bool Attach(uint32_t channel, uint32_t kind, uint32_t a, uint32_t b, uint64_t pulses) {
    // Packs the request by hand: four 32-bit fields at 0, 4, 8 and 12, then the 64-bit pulse count
    // at 16. The meaning of a depends on the kind: a burst takes its rate in hertz there, as in
    // the 200 kHz test.
    uint8_t in[24];
    std::memcpy(in, &channel, 4);
    std::memcpy(in + 4, &kind, 4);
    std::memcpy(in + 8, &a, 4);
    std::memcpy(in + 12, &b, 4);
    std::memcpy(in + 16, &pulses, 8);
    return Send(qmrio::kAttachSourceControl, in, 24, nullptr, 0);
  }
  bool RaiseInterrupt() { return Send(qmrio::kRaiseInterruptControl, nullptr, 0, nullptr, 0); }
  cardsim_output Output(uint32_t channel) {
    // The reply has the level in byte 0, the periodic flag in byte 1 and the two 64-bit times at 8
    // and 16. A failed request returns an all-zero result, which reads as not periodic.
    uint8_t out[24] = {};
    cardsim_output o{};
    if (Send(qmrio::kChannelOutputControl, &channel, 4, out, 24)) {
      o.level = out[0];
      o.periodic = out[1];
      std::memcpy(&o.period_ns, out + 8, 8);
      std::memcpy(&o.high_ns, out + 16, 8);
    }
    return o;
  }
  // armed, IRQ level, count, interrupt latched
  std::vector<uint32_t> EventStatus() {
    uint32_t out[4] = {};
    Send(qmrio::kEventStatusControl, nullptr, 0, out, 16);
    return {out[0], out[1], out[2], out[3]};
  }
  // One access to the card. The offset counts from the card's base address, and write is 1 for a
  // write and 0 for a read.
  struct Access {
    uint8_t offset, value, write;
    bool operator==(const Access& o) const {
      return offset == o.offset && value == o.value && write == o.write;
    }
  };
  std::vector<Access> Trace() {
    // Room for a 16-byte header and 512 entries of 16 bytes. The request passes the index of the
    // first entry wanted, and the reply holds the number of entries at byte 4.
    std::vector<uint8_t> buf(16 + 16 * 512);
    uint32_t first = 0;
    std::vector<Access> out;
    if (!Send(qmrio::kReadTraceControl, &first, 4, buf.data(), static_cast<DWORD>(buf.size()))) {
      return out;
    }
    uint32_t n;
    std::memcpy(&n, buf.data() + 4, 4);
    for (uint32_t i = 0; i < n; ++i) {
      // Entry i starts at 16 + 16 * i, with the offset, value and direction in its bytes 8 to 10.
      // For entry 1 these are bytes 40, 41 and 42 of the buffer.
      const uint8_t* e = buf.data() + 16 + 16 * i;
      out.push_back({e[8], e[9], e[10]});
    }
    return out;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  bool ok_ = false;
};

// Text for failure messages, with the offset in decimal and the value in hex: a write of 0x3C to
// offset 17 prints as W17=3C.
std::string Show(const std::vector<Card::Access>& t) {
  std::string s;
  char item[32];
  for (const auto& a : t) {
    std::snprintf(item, sizeof item, "%s%u=%02X ", a.write ? "W" : "R", a.offset, a.value);
    s += item;
  }
  return s;
}

constexpr uint8_t W = 1, R = 0;

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.module(), nullptr) << "LoadLibraryA(qmr517.dll): error " << GetLastError();
    ASSERT_TRUE(card_.ok()) << "the driver's control device: error " << GetLastError();
    // The reset comes before the open so that the test starts from a known card, and the trace is
    // cleared after the open so that it holds only what the test itself causes.
    ASSERT_TRUE(card_.Reset());
    ASSERT_EQ(lib_.Call(QMR517_FN_DEVICE_OPEN, kDevice, &handle_), 0u);
    ASSERT_NE(handle_, 0u);
    ASSERT_TRUE(card_.ClearTrace());
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed. The handle is then still 0 unless the open succeeded,
    // so the library is not called through a null pointer. It is 0 as well after a test that
    // closed the device itself.
    if (handle_) lib_.Call(QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&handle_), nullptr);
    // Later tests of the run find the card as the driver made it.
    card_.Reset();
  }

  // The block holds the channel at 0 and the two result pointers at 4 and 8. Bytes 2 and 3 are
  // padding and keep their fill value.
  uint32_t EventRead(uint16_t channel, uint16_t* overflow, uint32_t* count) {
    return lib_.Call(QMR517_FN_COUNTER_EVENT_READ, handle_,
                     Block(12).U16(0, channel).Ptr(4, overflow).Ptr(8, count).data());
  }

  Library lib_;
  Card card_{kDevice};
  uint32_t handle_ = 0;
};

// --- Loading ------------------------------------------------------------------

TEST(HostLoad, EveryExportIsFoundByItsExactNameOnly) {
  Library lib;
  ASSERT_NE(lib.module(), nullptr) << "LoadLibraryA(qmr517.dll): error " << GetLastError();
  // Looking up the exact strings checks the decoration as well: _WritePortByte@12 must be found,
  // while WritePortByte must not.
  for (const char* name : kExports) EXPECT_NE(lib.Find(name), nullptr) << name;
  for (const char* name : kNotExported) EXPECT_EQ(lib.Find(name), nullptr) << name;
}

// --- Open, share, close, features -------------------------------------------

TEST_F(Host, OpensOfOneDeviceShareTheRecordUntilTheLastClose) {
  uint32_t second = 0;
  ASSERT_EQ(lib_.Call(QMR517_FN_DEVICE_OPEN, kDevice, &second), 0u);
  // Both opens return the same handle, so a close has to count opens rather than drop the record
  // at once.
  EXPECT_EQ(second, handle_);
  uint32_t other = 0;
  ASSERT_EQ(lib_.Call(QMR517_FN_DEVICE_OPEN, kDevice2, &other), 0u);
  EXPECT_NE(other, handle_);

  // A write through one open is seen in the shared shadow through the other.
  ASSERT_EQ(lib_.Call(QMR517_FN_DIO_WRITE_PORT_BYTE, second,
                      Block(6).U16(0, 1).U16(2, 0xFF).U16(4, 0x3C).data()),
            0u);
  // Closes one of two opens and zeroes only the variable it was given. handle_ must go on working,
  // which the shadow read below proves.
  ASSERT_EQ(lib_.Call(QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&second), nullptr), 0u);
  EXPECT_EQ(second, 0u);
  uint16_t value = 0;
  EXPECT_EQ(lib_.Call(QMR517_FN_DIO_GET_CURRENT_DO_BYTE, handle_,
                      Block(8).U16(0, 1).Ptr(4, &value).data()),
            0u);
  EXPECT_EQ(value, 0x3C);
  // second is 0 by now, so this passes a zero handle and gets 3 instead of using up the open that
  // handle_ still holds.
  EXPECT_EQ(lib_.Call(QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&second), nullptr), 3u);
  ASSERT_EQ(lib_.Call(QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&other), nullptr), 0u);
  // Nothing is written to the card on open or close.
  const auto trace = card_.Trace();
  // Output port 1 is at offset 17. The single entry also shows that reading the current output
  // value is answered from the shadow, without touching the card.
  EXPECT_EQ(trace, (std::vector<Card::Access>{{17, 0x3C, W}})) << Show(trace);
}

TEST_F(Host, FeatureBlockIsTheCardsDescription) {
  // The eight extra bytes keep their 0xEE fill if the library stays within the 520 bytes of the
  // block.
  uint8_t features[520 + 8];
  std::memset(features, 0xEE, sizeof features);
  ASSERT_EQ(
      lib_.Call(QMR517_FN_DEVICE_GET_FEATURES, handle_, Block(8).Ptr(0, features).U16(4, 0).data()),
      0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(features), "Ver 3.0");
  EXPECT_STREQ(reinterpret_cast<const char*>(features + 8), "qmr517.dll");
  uint32_t board;
  std::memcpy(&board, features + 24, 4);
  EXPECT_EQ(board, 84u);
  uint16_t counts[7];
  // Seven 16-bit fields start at byte 28, so counts[3] is at bytes 34 and 35 and counts[6] at 40
  // and 41.
  std::memcpy(counts, features + 28, 14);
  EXPECT_EQ(counts[3], 16);
  EXPECT_EQ(counts[4], 16);
  EXPECT_EQ(counts[6], 6);
  EXPECT_EQ(features[504], 0x00);
  EXPECT_EQ(features[505], 0x11);
  EXPECT_EQ(features[520], 0xEE) << "wrote past the 520 bytes";
}

TEST(HostOpen, DeviceNumbersWithoutACardOrSettings) {
  Library lib;
  ASSERT_NE(lib.module(), nullptr);
  // Settings, but the driver serves no such device: the kernel channel does not open.
  char key[96];
  // Number 9 is padded like the library's own keys, giving Device009.
  std::snprintf(key, sizeof key, "%sQMRIO\\Device%03u", qmr_wine::kServicesKey,
                static_cast<unsigned>(qmr_wine::kUnservedDevice));
  HKEY k;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  const char* names[] = {"BaseAddress", "BoardID",   "IoPortCount", "AllowConflicts",
                         "Interrupt",   "CountEdge", "Filter0",     "Filter1",
                         "Filter2",     "Filter3",   "Filter4",     "Filter5"};
  // Paired by index with names, so both arrays must keep the same order and length.
  const DWORD values[] = {0x280, 84, 32, 1, 3, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < std::size(names); ++i) {
    RegSetValueExA(k, names[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&values[i]), 4);
  }
  RegCloseKey(k);
  // The same marker is used for both failing opens, since neither may write a handle.
  uint32_t handle = 0x5555;
  EXPECT_EQ(lib.Call(QMR517_FN_DEVICE_OPEN, qmr_wine::kUnservedDevice, &handle), 26u);
  EXPECT_EQ(handle, 0x5555u);
  // Removing the key changes the failure from 26, settings present but no channel, to 2, no
  // settings. The key must also not remain for later tests.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
  // No settings at all.
  EXPECT_EQ(lib.Call(QMR517_FN_DEVICE_OPEN, qmr_wine::kUnservedDevice, &handle), 2u);
  EXPECT_EQ(handle, 0x5555u);
}

// --- Raw ports ----------------------------------------------------------------

TEST_F(Host, RawPortsSendTheAbsolutePortMinusTheBaseAddress) {
  ASSERT_TRUE(card_.SetInputs(0, 0x5A));
  ASSERT_TRUE(card_.SetInputs(1, 0xAB));
  ASSERT_TRUE(card_.ClearTrace());
  // 0x240 + 16 is sent as offset 16, and a byte write uses only the low half of the value, so
  // 0x1234 puts out 0x34.
  EXPECT_EQ(lib_.Call(QMR517_FN_WRITE_PORT_BYTE, handle_,
                      Block(4).U16(0, kBase + 16).U16(2, 0x1234).data()),
            0u);
  EXPECT_EQ(card_.Outputs(0), 0x34);
  // A word goes out as two byte accesses, low byte first: 0xEF to offset 16, then 0xBE to offset
  // 17. The trace below checks this order.
  EXPECT_EQ(lib_.Call(QMR517_FN_WRITE_PORT_WORD, handle_,
                      Block(4).U16(0, kBase + 16).U16(2, 0xBEEF).data()),
            0u);
  EXPECT_EQ(card_.Outputs(0), 0xEF);
  EXPECT_EQ(card_.Outputs(1), 0xBE);

  uint32_t out = 0xFFFFFFFF;  // a 16-bit store leaves the upper half
  EXPECT_EQ(
      lib_.Call(QMR517_FN_READ_PORT_BYTE, handle_, Block(8).U16(0, kBase + 17).Ptr(4, &out).data()),
      0u);
  EXPECT_EQ(out, 0xFFFF00ABu);
  out = 0;
  EXPECT_EQ(
      lib_.Call(QMR517_FN_READ_PORT_WORD, handle_, Block(8).U16(0, kBase + 16).Ptr(4, &out).data()),
      0u);
  // The low byte comes from input port 0 and the high byte from port 1, so 0x5A and 0xAB combine
  // to 0xAB5A.
  EXPECT_EQ(out, 0xAB5Au);
  const auto trace = card_.Trace();
  EXPECT_EQ(trace, (std::vector<Card::Access>{{16, 0x34, W},
                                              {16, 0xEF, W},
                                              {17, 0xBE, W},
                                              {17, 0xAB, R},
                                              {16, 0x5A, R},
                                              {17, 0xAB, R}}))
      << Show(trace);

  // The named export, on the second card at 0x300.
  using WriteFn = uint32_t(WINAPI*)(uint32_t, uint32_t, uint32_t);
  // Three 32-bit arguments under WINAPI make the 12 bytes in the exported name. The signature must
  // match it, because the callee removes the arguments from the stack.
  auto write = reinterpret_cast<WriteFn>(reinterpret_cast<void*>(lib_.Find("_WritePortByte@12")));
  ASSERT_NE(write, nullptr);
  uint32_t other = 0;
  ASSERT_EQ(lib_.Call(QMR517_FN_DEVICE_OPEN, kDevice2, &other), 0u);
  EXPECT_EQ(write(other, kBase2 + 17, 0x77), 0u);
  // Read through its own control handle, so card_ can still show that the write to device 2 left
  // 0xBE on device 1.
  Card card2(kDevice2);
  EXPECT_EQ(card2.Outputs(1), 0x77);
  EXPECT_EQ(card_.Outputs(1), 0xBE);
  lib_.Call(QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&other), nullptr);
}

TEST_F(Host, RawPortsOutsideTheCardFailWithTheMappedKernelError) {
  // The driver refuses offsets outside the card's 32 ports with
  // ERROR_INVALID_PARAMETER, which the library reports as 106.
  for (uint32_t port : {kBase - 1, kBase + 32, 0u, 0xFFFFu}) {
    uint32_t out = 0x12345678;
    EXPECT_EQ(lib_.Call(QMR517_FN_READ_PORT_BYTE, handle_,
                        Block(8).U16(0, static_cast<uint16_t>(port)).Ptr(4, &out).data()),
              106u)
        << port;
    // A failed read must leave the caller's variable alone.
    EXPECT_EQ(out, 0x12345678u) << port;
    EXPECT_EQ(lib_.Call(QMR517_FN_WRITE_PORT_BYTE, handle_,
                        Block(4).U16(0, static_cast<uint16_t>(port)).U16(2, 1).data()),
              106u)
        << port;
  }
  // A word at the last port would reach past it.
  uint32_t out = 0;
  EXPECT_EQ(
      lib_.Call(QMR517_FN_READ_PORT_WORD, handle_, Block(8).U16(0, kBase + 31).Ptr(4, &out).data()),
      106u);
  // No access got through, which includes the first half of the word at offset 31, although that
  // port on its own is valid.
  EXPECT_TRUE(card_.Trace().empty());
}

// --- Digital I/O ----------------------------------------------------------------

TEST_F(Host, DigitalOutputsAreMaskedOnTheShadowAndInputsAreRead) {
  auto writeByte = [&](uint16_t port, uint16_t mask, uint16_t value) {
    return lib_.Call(QMR517_FN_DIO_WRITE_PORT_BYTE, handle_,
                     Block(6).U16(0, port).U16(2, mask).U16(4, value).data());
  };
  auto writeBit = [&](uint16_t port, uint16_t bit, uint16_t state) {
    return lib_.Call(QMR517_FN_DIO_WRITE_BIT, handle_,
                     Block(6).U16(0, port).U16(2, bit).U16(4, state).data());
  };
  EXPECT_EQ(writeByte(0, 0xFF, 0xF0), 0u);
  // Only the masked bits change: 0xF0 keeps its high half and takes the low half of 0xAB, which
  // gives 0xFB.
  EXPECT_EQ(writeByte(0, 0x0F, 0xAB), 0u);
  EXPECT_EQ(card_.Outputs(0), 0xFB);
  EXPECT_EQ(writeBit(1, 3, 1), 0u);
  EXPECT_EQ(card_.Outputs(1), 0x08);
  EXPECT_EQ(writeBit(1, 3, 2), 0u);  // only bit 0 of the state counts
  EXPECT_EQ(card_.Outputs(1), 0x00);
  // A bit number above 7 is refused with the base address in the upper half of the result: 0x240
  // and 10 give 0x0240000A. Nothing is written, as the trace shows.
  EXPECT_EQ(writeBit(1, 8, 1), (kBase << 16) + 10);

  // Inputs and outputs share an offset but are separate: port 1 reads 0x80 although its output was
  // last written as 0.
  ASSERT_TRUE(card_.SetInputs(1, 0x80));
  uint16_t v = 0xEEEE;
  EXPECT_EQ(lib_.Call(QMR517_FN_DIO_READ_PORT_BYTE, handle_, Block(8).U16(0, 1).Ptr(4, &v).data()),
            0u);
  EXPECT_EQ(v, 0x80);
  EXPECT_EQ(
      lib_.Call(QMR517_FN_DIO_READ_BIT, handle_, Block(8).U16(0, 1).U16(2, 7).Ptr(4, &v).data()),
      0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(
      lib_.Call(QMR517_FN_DIO_READ_BIT, handle_, Block(8).U16(0, 1).U16(2, 6).Ptr(4, &v).data()),
      0u);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(
      lib_.Call(QMR517_FN_DIO_GET_CURRENT_DO_BYTE, handle_, Block(8).U16(0, 0).Ptr(4, &v).data()),
      0u);
  EXPECT_EQ(v, 0xFB);
  EXPECT_EQ(lib_.Call(QMR517_FN_DIO_GET_CURRENT_DO_BIT, handle_,
                      Block(8).U16(0, 0).U16(2, 2).Ptr(4, &v).data()),
            0u);
  // Bit 2 of the shadow 0xFB, binary 11111011, is the one that is clear.
  EXPECT_EQ(v, 0);

  // Four writes and three reads. The two queries of the current output add no entry, because they
  // use the shadow.
  const auto trace = card_.Trace();
  EXPECT_EQ(trace, (std::vector<Card::Access>{{16, 0xF0, W},
                                              {16, 0xFB, W},
                                              {17, 0x08, W},
                                              {17, 0x00, W},
                                              {17, 0x80, R},
                                              {17, 0x80, R},
                                              {17, 0x80, R}}))
      << Show(trace);
}

// --- Counters -------------------------------------------------------------------

TEST_F(Host, BurstOfEdgesIsCountedExactlyAcrossCounterWraps) {
  ASSERT_EQ(lib_.Call(QMR517_FN_COUNTER_EVENT_START, handle_, Block(4).U16(0, 2).U16(2, 0).data()),
            0u);
  uint16_t overflow = 0xEEEE;
  uint32_t count = 0xEEEEEEEE;
  // Takes a first reading before any pulses arrive, so the later total counts from zero.
  ASSERT_EQ(EventRead(2, &overflow, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(overflow, 0);

  // 150,000 edges at 200 kHz: 0.75 s, more than two wraps of the 16-bit
  // counter. Read often enough to see every wrap.
  constexpr uint64_t kPulses = 150000;
  ASSERT_TRUE(card_.Attach(2, CARDSIM_SOURCE_BURST, 200000, 0, kPulses));
  uint32_t last = 0;
  const DWORD start = GetTickCount();
  // One wrap takes 65536 / 200000 s, about 328 ms, so reading every 20 ms cannot miss one. The
  // loop runs well past the 0.75 s of the burst, which also shows that the count stays put
  // afterwards. The unsigned difference stays correct if the tick counter wraps.
  while (GetTickCount() - start < 2000) {
    ASSERT_EQ(EventRead(2, &overflow, &count), 0u);
    EXPECT_GE(count, last);
    last = count;
    Sleep(20);
  }
  ASSERT_EQ(EventRead(2, &overflow, &count), 0u);
  EXPECT_EQ(count, kPulses);
  EXPECT_EQ(overflow, 0);
  // A channel outside 0..5 is refused, the outputs untouched.
  count = 7;
  // 0x240 in the upper half and 7 in the lower half give 0x02400007.
  EXPECT_EQ(EventRead(6, &overflow, &count), (kBase << 16) + 7);
  EXPECT_EQ(count, 7u);
}

TEST_F(Host, LoopedBackGeneratorIsMeasuredOnAnotherInput) {
  // Generator 0 at 10 MHz / 5000 = 2 kHz through code 104, wired to input 4.
  ASSERT_EQ(
      lib_.Call(QMR517_FN_FREQ_OUT_START_DIVISOR, handle_, Block(4).U16(0, 0).U16(2, 5000).data()),
      0u);
  const cardsim_output gen = card_.Output(0);
  EXPECT_EQ(gen.periodic, 1);
  EXPECT_EQ(gen.period_ns, 500000u);
  // The third argument, 0, picks the generator that feeds input 4.
  ASSERT_TRUE(card_.Attach(4, CARDSIM_SOURCE_LOOPBACK, 0, 0, 0));
  ASSERT_EQ(lib_.Call(QMR517_FN_COUNTER_FREQ_START, handle_,
                      Block(6).U16(0, 4).U16(2, 0).U16(4, 0).data()),
            0u);
  // The second pass checks that a read also works from the previous read and not only from the
  // start. At 2 kHz an interval of 800 ms holds about 1600 edges, and an error of 15 ms in it is
  // about 2 percent, inside the 5 percent allowed.
  for (int read = 0; read < 2; ++read) {
    Sleep(800);
    float hz = -1;
    ASSERT_EQ(
        lib_.Call(QMR517_FN_COUNTER_FREQ_READ, handle_, Block(8).U16(0, 4).Ptr(4, &hz).data()), 0u);
    // The library times the reads with GetTickCount, which under Wine runs
    // up to about 15 ms off the card's clock across such an interval.
    EXPECT_NEAR(hz, 2000.0, 2000.0 * 0.05) << "read " << read;
  }
  // The upper half of the value is set on purpose of the check: generator 0 must still stop, so
  // only the low 16 bits can select the channel.
  EXPECT_EQ(lib_.CallWithValue(QMR517_FN_FREQ_OUT_RESET, handle_, 0x00010000), 0u);
  EXPECT_EQ(card_.Output(0).periodic, 0);
}

TEST_F(Host, PulseAndPwmOutputsHaveTheirPeriodsOnTheCard) {
  // Pulse output: a square wave at 1 / period, whatever the pulse width.
  ASSERT_EQ(lib_.Call(QMR517_FN_COUNTER_PULSE_START, handle_,
                      Block(14).U16(0, 3).F32(4, 0.001f).F32(8, 0.0002f).U16(12, 0).data()),
            0u);
  const cardsim_output pulse = card_.Output(3);
  ASSERT_EQ(pulse.periodic, 1);
  EXPECT_EQ(pulse.period_ns, 1000000u);
  // Half of the 1 ms period, not the 0.2 ms pulse width that was passed in.
  EXPECT_EQ(pulse.high_ns, 500000u);

  // PWM on channel 1: 20 ms period, 5 ms high, on the 500 kHz time base.
  ASSERT_EQ(lib_.Call(QMR517_FN_COUNTER_PWM_SETTING, handle_,
                      Block(18).U16(0, 1).F32(4, 20.0f).F32(8, 5.0f).U32(12, 0).U16(16, 0).data()),
            0u);
  ASSERT_EQ(lib_.CallWithValue(QMR517_FN_COUNTER_PWM_ENABLE, handle_, 1), 0u);
  const cardsim_output pwm = card_.Output(1);
  ASSERT_EQ(pwm.periodic, 1);
  const double cycleNs = 2000;  // one cycle of the 500 kHz time base
  // 20 ms is 10,000 cycles of the time base and 5 ms is 2,500. The tolerances leave room for one
  // cycle in the period and two in the high time.
  EXPECT_NEAR(static_cast<double>(pwm.period_ns), 20e6, cycleNs);
  EXPECT_NEAR(static_cast<double>(pwm.high_ns), 5e6, 2 * cycleNs);
  // Channel 3 is not a PWM channel: the device form of the result.
  EXPECT_EQ(lib_.Call(QMR517_FN_COUNTER_PWM_SETTING, handle_,
                      Block(18).U16(0, 3).F32(4, 20.0f).F32(8, 5.0f).U32(12, 0).U16(16, 0).data()),
            (kDevice << 12) + 0x1000 + 7);
}

// --- The interrupt event --------------------------------------------------------

class HostEvent : public Host {
 protected:
  // Zero for enable disarms the event. The count is handed on to the driver, where EventStatus
  // reports it.
  uint32_t Enable(uint16_t enable, uint16_t count) {
    return lib_.Call(QMR517_FN_ENABLE_EVENT, handle_,
                     Block(6).U16(0, 0).U16(2, enable).U16(4, count).data());
  }
  // The result pointer is at 0 and the timeout in milliseconds at 4; 0xFFFFFFFF waits without a
  // limit.
  uint32_t Check(uint16_t* signalled, uint32_t timeoutMs) {
    return lib_.Call(QMR517_FN_CHECK_EVENT, handle_,
                     Block(8).Ptr(0, signalled).U32(4, timeoutMs).data());
  }
};

TEST_F(HostEvent, ArmingReachesTheDriverUnderThePlainName) {
  ASSERT_EQ(Enable(1, 3), 0u);
  EXPECT_EQ(card_.EventStatus(), (std::vector<uint32_t>{1, 5, 3, 0}));  // IRQ 5 from the settings
  // OpenEventA does not create an event, so a valid handle proves that one of this exact name
  // already exists.
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, "QMR_EVT_INTERRUPT1");
  EXPECT_NE(event, nullptr) << "error " << GetLastError();
  if (event) CloseHandle(event);
  ASSERT_EQ(Enable(0, 1), 0u);
  EXPECT_EQ(card_.EventStatus()[0], 0u);
}

TEST_F(HostEvent, InterruptOfTheCardWakesCheckEvent) {
  ASSERT_EQ(Enable(1, 1), 0u);
  // The delay lets the main thread enter its wait first. The thread opens its own Card, so the two
  // threads do not share a control handle.
  std::thread raiser([&] {
    Sleep(300);
    Card card(kDevice);
    card.RaiseInterrupt();
  });
  uint16_t signalled = 0xEEEE;
  const DWORD start = GetTickCount();
  EXPECT_EQ(Check(&signalled, 10000), 0u);
  const DWORD waited = GetTickCount() - start;
  raiser.join();
  EXPECT_EQ(signalled, 1);
  // The lower bound is a little under the 300 ms delay to allow for coarse ticks. The upper bound
  // is far below the 10 s timeout, so the interrupt must have ended the wait.
  EXPECT_GE(waited, 250u);
  EXPECT_LT(waited, 3000u);

  // The card's own source: a rising edge on digital input 0 bit 2.
  uint32_t source[4] = {CARDSIM_IRQ_DIO, 0, 2, CARDSIM_EDGE_RISING};
  ASSERT_TRUE(card_.Send(qmrio::kInterruptSourceControl, source, 16, nullptr, 0));
  std::thread edge([&] {
    Sleep(200);
    Card card(kDevice);
    // 0x04 sets bit 2, the rising edge configured above. The event is not enabled again in
    // between, so this also checks that it stays armed after the first interrupt.
    card.SetInputs(0, 0x04);
  });
  signalled = 0xEEEE;
  EXPECT_EQ(Check(&signalled, 10000), 0u);
  edge.join();
  EXPECT_EQ(signalled, 1);
}

TEST_F(HostEvent, NoInterruptTimesOut) {
  ASSERT_EQ(Enable(1, 1), 0u);
  uint16_t signalled = 0xEEEE;
  const DWORD start = GetTickCount();
  // A timeout returns 41 and still writes the flag, replacing 0xEEEE with 0.
  EXPECT_EQ(Check(&signalled, 250), 41u);
  const DWORD waited = GetTickCount() - start;
  EXPECT_EQ(signalled, 0);
  EXPECT_GE(waited, 250u);
  EXPECT_LT(waited, 2000u);
}

TEST_F(HostEvent, DisarmFromAnotherThreadEndsTheWait) {
  ASSERT_EQ(Enable(1, 1), 0u);
  // The waiting thread writes these two, so they are atomic. signalled is a plain variable and is
  // read only after the join.
  std::atomic<uint32_t> result{0xFFFFFFFF};
  std::atomic<DWORD> endedAt{0};
  uint16_t signalled = 0xEEEE;
  std::thread waiter([&] {
    result = Check(&signalled, 0xFFFFFFFF);  // ends only on the event or a disarm
    endedAt = GetTickCount();
  });
  Sleep(300);
  const DWORD disarmedAt = GetTickCount();
  ASSERT_EQ(Enable(0, 1), 0u);
  waiter.join();
  // A disarm looks like a timeout to the waiter: 41 with the flag at 0.
  EXPECT_EQ(result.load(), 41u);
  EXPECT_EQ(signalled, 0);
  // The unsigned difference also catches a wait that ended before the disarm, since it then wraps
  // to a huge number and fails the check.
  EXPECT_LT(endedAt.load() - disarmedAt, 1500u);
  EXPECT_EQ(card_.EventStatus()[0], 0u);
}

TEST_F(HostEvent, CloseDisarmsTheDriver) {
  ASSERT_EQ(Enable(1, 1), 0u);
  ASSERT_EQ(card_.EventStatus()[0], 1u);
  // Closes without disarming first, so the armed state can only be cleared by the close itself.
  // With handle_ now 0, TearDown does not close again.
  ASSERT_EQ(lib_.Call(QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&handle_), nullptr), 0u);
  EXPECT_EQ(handle_, 0u);
  EXPECT_EQ(card_.EventStatus()[0], 0u);
}

}  // namespace
