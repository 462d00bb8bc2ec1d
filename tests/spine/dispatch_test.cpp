// DriverProc: which codes are served, and what each code's parameter block
// delivers to its operation.
//
// Decoding is checked against the operation called directly: the same call
// through DriverProc and straight to the operation, each on a fresh library
// and card, must send the card the same requests, return the same result and
// write the same outputs. Blocks are laid out by the host structs of
// qmr517.h, placed at an odd address, with the function code's upper 16 bits
// set.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "counter/counter.h"
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/dll_main.h"
#include "dispatch/driver_proc.h"
#include "qmr517.h"
#include "tests/spine/spine_fixture.h"

namespace spine_test {
namespace {

using qmr::DriverProc;

#if defined(__i386__)
// On 32-bit x86 the host structs are the documented blocks, field by field.
#define QMR_AT(Block, field, offset) static_assert(offsetof(Block, field) == (offset), #Block)
// The offsets hold only where a pointer takes 4 bytes: here a buffer address fills bytes 0 to 3,
// so size sits at 4. On a 64-bit build the pointer members widen and move whatever follows them,
// so these checks are compiled for 32-bit x86 alone.
QMR_AT(Qmr517GetFeaturesBlock, size, 4);
QMR_AT(Qmr517DioPortOutBlock, value, 4);
QMR_AT(Qmr517DioWritePortBlock, mask, 2);
QMR_AT(Qmr517DioWritePortBlock, value, 4);
QMR_AT(Qmr517DioBitOutBlock, bit, 2);
QMR_AT(Qmr517DioBitOutBlock, state, 4);
QMR_AT(Qmr517DioWriteBitBlock, state, 4);
QMR_AT(Qmr517PortWriteBlock, value, 2);
QMR_AT(Qmr517PortReadBlock, value, 4);
QMR_AT(Qmr517EventStartBlock, reserved, 2);
QMR_AT(Qmr517EventReadBlock, overflow, 4);
// Two output addresses follow each other here: overflow at 4 and count at 8, which leaves exactly
// one 4-byte pointer between them.
QMR_AT(Qmr517EventReadBlock, count, 8);
QMR_AT(Qmr517FreqStartBlock, reserved1, 2);
QMR_AT(Qmr517FreqStartBlock, reserved2, 4);
QMR_AT(Qmr517FreqReadBlock, frequency, 4);
QMR_AT(Qmr517PulseStartBlock, period, 4);
QMR_AT(Qmr517PulseStartBlock, pulseWidth, 8);
QMR_AT(Qmr517PulseStartBlock, reserved, 12);
QMR_AT(Qmr517EnableEventBlock, enable, 2);
QMR_AT(Qmr517EnableEventBlock, count, 4);
QMR_AT(Qmr517CheckEventBlock, timeout, 4);
QMR_AT(Qmr517PwmSettingBlock, period, 4);
QMR_AT(Qmr517PwmSettingBlock, highTime, 8);
QMR_AT(Qmr517PwmSettingBlock, reserved1, 12);
QMR_AT(Qmr517PwmSettingBlock, reserved2, 16);
QMR_AT(Qmr517FreqOutDivisorBlock, divisor, 2);
#undef QMR_AT
#endif

// Adds nothing to SpineTest; the separate type gives these cases a suite name of their own.
class DispatchTest : public SpineTest {};

// Codes outside the table return 27 and touch neither the handle argument
// nor the block: both are addresses that must not be read here.
TEST_F(DispatchTest, UnknownCodesTouchNothing) {
  AddCard(0);
  uint32_t h = Open(0);
  // Open was given device 0, so 42 can come from nowhere but this line, and a refused call that
  // set the current device would show.
  lib.CurrentDeviceNumber = 42;
  const std::string registry = os.Dump();
  const uint64_t requests = os.RequestTotal();
  // Opening the card made calls of its own. Resetting here lets the zero counts below speak for
  // the refused calls alone.
  os.ResetCallCounts();
  const uintptr_t kNotAnAddress = 0x10, kNotABlock = 0x20;
  // Most of these sit right beside served codes: 19 before 20, 36 after 35, 76 and 79 around 77
  // and 78, 103 and 106 around 104 and 105. The last two have upper bits set and reduce to 65535
  // and 3, which must stay unknown.
  for (uint32_t code :
       {3u, 19u, 36u, 76u, 79u, 83u, 86u, 103u, 106u, 200u, 65535u, 0x1FFFFu, 0xFFFF0003u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(DriverProc(lib, code, kNotAnAddress, kNotABlock), 27u);
    // The same code with a valid open handle: the answer must be 27 again, so the refusal does not
    // come from a bad handle.
    EXPECT_EQ(DriverProc(lib, code, h, kNotABlock), 27u);
  }
  EXPECT_EQ(lib.CurrentDeviceNumber, 42);
  EXPECT_EQ(os.Dump(), registry);
  EXPECT_EQ(os.RequestTotal(), requests);
  // Counts, not just state, are checked here, because a call that changed nothing would leave the
  // registry dump and the request total as they were.
  for (auto call : {qmr::SimCall::Kernel, qmr::SimCall::Registry, qmr::SimCall::Alloc}) {
    EXPECT_EQ(os.CallCount(call), 0u);
  }
  EXPECT_EQ(Record(h)->OpenCount, 1);
}

TEST_F(DispatchTest, CodeZeroOpensByTheHandleArgumentsNumber) {
  AddCard(7);
  uint32_t out = 0xDEADBEEF;
  // 0x30000 has 0 in its low 16 bits, so it is the open code. The handle argument carries device
  // number 7, and the last argument is the address that receives the new handle.
  EXPECT_EQ(DriverProc(lib, 0x30000, 7, reinterpret_cast<uintptr_t>(&out)), 0u);
  ASSERT_NE(Record(out), nullptr);
  EXPECT_EQ(Record(out)->DeviceNumber, 7u);
  uint32_t untouched = 0xDEADBEEF;
  // No card was added as device 8, so the open returns 2, and the caller's variable must keep its
  // old contents on failure.
  EXPECT_EQ(DriverProc(lib, 0, 8, reinterpret_cast<uintptr_t>(&untouched)), 2u);
  EXPECT_EQ(untouched, 0xDEADBEEFu);
}

TEST_F(DispatchTest, CodeOneClosesThroughTheCallersVariable) {
  AddCard(0);
  uint32_t variable = Open(0);
  // For this code the handle argument is the address of the caller's variable, not the handle
  // itself, which is how the close can set it to 0. The last argument, 0x20, must not be read as a
  // block.
  EXPECT_EQ(DriverProc(lib, 1, reinterpret_cast<uintptr_t>(&variable), 0x20), 0u);
  EXPECT_EQ(variable, 0u);
  EXPECT_EQ(lib.OpenDeviceList, nullptr);
  // The variable now holds 0, so a second close through it finds no device and returns 3. A null
  // address gives the same 3 instead of a crash.
  EXPECT_EQ(DriverProc(lib, 0x10001, reinterpret_cast<uintptr_t>(&variable), 0x20), 3u);
  EXPECT_EQ(DriverProc(lib, 1, 0, 0), 3u);
}

TEST_F(DispatchTest, CodeTwoCopiesTheFeatureBlock) {
  AddCard(0);
  uint32_t h = Open(0);
  // Four bytes more than the block needs, filled with 0xEE, so that a copy running past the end
  // changes a byte checked below.
  uint8_t buffer[qmr::kFeatureBlockSize + 4];
  std::memset(buffer, 0xEE, sizeof buffer);
  // The size member is 0, yet the whole feature block is expected in the buffer: through this code
  // the copy is not limited by size.
  Qmr517GetFeaturesBlock block{buffer, 0, 0};
  EXPECT_EQ(DriverProc(lib, 2, h, reinterpret_cast<uintptr_t>(&block)), 0u);
  EXPECT_EQ(std::memcmp(buffer, qmr::kFeatureBlock, qmr::kFeatureBlockSize), 0);
  EXPECT_EQ(buffer[qmr::kFeatureBlockSize], 0xEE);
  EXPECT_EQ(DriverProc(lib, 2, 0, reinterpret_cast<uintptr_t>(&block)), 3u);
}

// Every notification records the module instance; only the process attach
// empties the open-device list, and it frees nothing.
TEST_F(DispatchTest, DllMainRecordsTheInstanceAndForgetsDevicesOnAttach) {
  AddCard(0);
  uint32_t h = Open(0);
  qmr::OsHandle module = reinterpret_cast<qmr::OsHandle>(0x400000);
  // Under Win32 these reasons are process detach (0), thread attach (2) and thread detach (3).
  // Process attach, 1, is handled apart below because it alone changes the device list.
  for (uint32_t reason : {0u, 2u, 3u}) {
    EXPECT_EQ(qmr::DllMainNotify(lib, module, reason), 1);
    EXPECT_EQ(lib.ModuleInstance, module);
    EXPECT_NE(Record(h), nullptr);
    // Each pass uses a new module value, so the ModuleInstance check proves that this notification
    // stored it and not an earlier one.
    module = reinterpret_cast<qmr::OsHandle>(reinterpret_cast<uintptr_t>(module) + 0x10000);
  }
  EXPECT_EQ(qmr::DllMainNotify(lib, module, 1), 1);
  EXPECT_EQ(lib.ModuleInstance, module);
  EXPECT_EQ(lib.OpenDeviceList, nullptr);
  EXPECT_EQ(os.LiveBlocks(), 1u) << "the record is forgotten, not freed";
  uint8_t buffer[qmr::kFeatureBlockSize];
  // The handle still has its old value, but its record is no longer in the list, so an operation
  // on it is refused with 3.
  EXPECT_EQ(qmr::DeviceGetFeatures(lib, h, buffer, sizeof buffer), 3u);
}

// The raw port codes, request by request.
TEST_F(DispatchTest, RawPortBlocks) {
  // With the base at 0x240, the absolute port 0x250 used below is card offset 0x10, and 0x252 is
  // offset 0x12.
  auto card = AddCard(0, 0x240);
  uint32_t h = Open(0);
  // Two neighbouring offsets get different bytes, so the word read shows its byte order: 0xAB from
  // the lower port and 0xCD from the upper make 0xCDAB.
  card->SetReadValueAt(0x12, 0xAB);
  card->SetReadValueAt(0x13, 0xCD);
  Qmr517PortWriteBlock write{0x250, 0x1234};
  EXPECT_EQ(DriverProc(lib, 26, h, reinterpret_cast<uintptr_t>(&write)), 0u);
  // 0x1001B is code 27 with an upper bit set. The same block as for code 26 now goes out as one
  // 16-bit write.
  EXPECT_EQ(DriverProc(lib, 0x1001B, h, reinterpret_cast<uintptr_t>(&write)), 0u);
  // Both start as 0xFFFF so that the byte read has to clear the upper half: 0x00AB is expected,
  // not 0xFFAB.
  uint16_t byte = 0xFFFF, word = 0xFFFF;
  Qmr517PortReadBlock readByte{0x252, 0, &byte};
  Qmr517PortReadBlock readWord{0x252, 0, &word};
  EXPECT_EQ(DriverProc(lib, 28, h, reinterpret_cast<uintptr_t>(&readByte)), 0u);
  EXPECT_EQ(DriverProc(lib, 29, h, reinterpret_cast<uintptr_t>(&readWord)), 0u);
  EXPECT_EQ(byte, 0x00AB);
  EXPECT_EQ(word, 0xCDAB);
  using A = qmr::SimRecordingDevice::Access;
  // Each entry is write flag, width in bytes, card offset and value. The byte write must send
  // 0x34, the low half of 0x1234, and the word write all 16 bits.
  EXPECT_EQ(card->Accesses(), (std::vector<A>{{true, 1, 0x10, 0x34},
                                              {true, 2, 0x10, 0x1234},
                                              {false, 1, 0x12, 0xAB},
                                              {false, 2, 0x12, 0xCDAB}}));
}

// One library and card, opened, for one side of a comparison.
struct Side {
  // Writes the settings values straight into the simulated registry, registers the card and opens
  // device 0. Both sides of a comparison start from this same state, so a difference afterwards
  // comes from the call under test.
  Side() {
    qmr::BoardSettings s = CardSettings(0x240);
    const std::string key = IoKey(0);
    for (auto [name, value] :
         std::vector<std::pair<const char*, uint32_t>>{{"BaseAddress", s.BaseAddress},
                                                       {"BoardID", 84},
                                                       {"IoPortCount", 32},
                                                       {"AllowConflicts", 1},
                                                       {"Interrupt", 5},
                                                       {"CountEdge", 0}}) {
      os.SetDword(key, name, value);
    }
    for (int ch = 0; ch < qmr::kChannelCount; ++ch) os.SetDword(key, Numbered("Filter%d", ch), 0);
    // Gives each offset a read value of its own, such as 10 at offset 1 and 220 at offset 31, so a
    // read from the wrong port returns a different number. The largest still fits in a byte.
    for (uint32_t offset = 0; offset < 32; ++offset) {
      card->SetReadValueAt(offset, static_cast<uint8_t>(offset * 7 + 3));
    }
    os.RegisterDevice(ChannelName(0), card);
    EXPECT_EQ(qmr::DeviceOpen(lib, 0, &handle), 0u);
    // Opening has already sent requests and touched the card; both logs start empty for whatever
    // the case does next.
    os.ClearRequests();
    card->ClearAccesses();
  }
  // The order of the members matters: they are initialised as declared, and lib is built from os
  // and dialogs while card takes the address of os. Moving os further down would hand out an
  // object not yet constructed.
  qmr::SimOs os;
  qmr::SimDialogOs dialogs;
  qmr::Library lib{os, dialogs};
  std::shared_ptr<qmr::SimRecordingDevice> card = std::make_shared<qmr::SimRecordingDevice>(&os);
  uint32_t handle = 0;
  // The three outputs start with marker values, which lets the comparison loop tell an output that
  // was written from one left alone.
  uint16_t out16 = 0xAAAA;
  uint32_t out32 = 0xAAAAAAAA;
  float outFloat = -1.0f;
};

// Calls DriverProc with `block` copied to an odd address.
template <typename Block>
uint32_t ViaProc(Side& side, uint16_t code, const Block& block) {
  // alignas(8) is what makes raw + 1 odd on every run; a plain byte array might itself start at an
  // odd address. The bytes around the copy are 0xCC, so a read outside the block picks up a value
  // the case did not pass.
  alignas(8) unsigned char raw[sizeof(Block) + 8];
  std::memset(raw, 0xCC, sizeof raw);
  std::memcpy(raw + 1, &block, sizeof block);
  // The result is DriverProc's own, so a case can compare it directly with what the operation
  // returns.
  return DriverProc(side.lib, 0xABCD0000u | code, side.handle,
                    reinterpret_cast<uintptr_t>(raw + 1));
}

// One row of the comparison. viaProc and direct run on different Sides and must leave the same
// traces. mustSucceed is false where a nonzero result is acceptable as long as both sides agree on
// it.
struct DecodeCase {
  const char* name;
  std::function<void(Side&)> prelude;  // run on both sides first
  std::function<uint32_t(Side&)> viaProc;
  std::function<uint32_t(Side&)> direct;
  bool mustSucceed;
};

std::vector<qmr::SimRequest> IoctlsOf(Side& side) {
  return side.os.Ioctls();
}

TEST(DispatchDecodeTest, EveryBlockReachesItsOperation) {
  const auto none = [](Side&) {};
  // Numbers differ within a block where possible, so that swapped fields show. Codes 35, 85 and
  // 105 have no block: the last argument is the channel itself, taken from its low 16 bits, so
  // 0x00010004 is channel 4 and 0xFFFF0002 is channel 2.
  const std::vector<DecodeCase> cases = {
      {"20 DioReadPortByte", none,
       [](Side& s) {
         // 0xEEEE fills the member between port and pointer. The direct call has no counterpart
         // for it, so it must have no effect.
         return ViaProc(s, 20, Qmr517DioPortOutBlock{1, 0xEEEE, &s.out16});
       },
       [](Side& s) { return qmr::DioReadPortByte(s.lib, s.handle, 1, &s.out16); }, true},
      {"21 DioWritePortByte",
       [](Side& s) { qmr::DioWritePortByte(s.lib, s.handle, 1, 0xFF, 0xC3); },
       [](Side& s) {
         // The prelude leaves 0xC3 on the port, so the masked write starts from outputs that are
         // not zero. Mask 0x0F and value 0x35 are unequal, so taking one for the other would be
         // seen.
         return ViaProc(s, 21, Qmr517DioWritePortBlock{1, 0x0F, 0x35});
       },
       [](Side& s) { return qmr::DioWritePortByte(s.lib, s.handle, 1, 0x0F, 0x35); }, true},
      {"22 DioReadBit", none,
       [](Side& s) {
         return ViaProc(s, 22, Qmr517DioBitOutBlock{1, 6, &s.out16});
       },
       [](Side& s) { return qmr::DioReadBit(s.lib, s.handle, 1, 6, &s.out16); }, true},
      {"23 DioWriteBit", none,
       [](Side& s) {
         return ViaProc(s, 23, Qmr517DioWriteBitBlock{1, 3, 1});
       },
       [](Side& s) { return qmr::DioWriteBit(s.lib, s.handle, 1, 3, 1); }, true},
      {"24 DioGetCurrentDOByte",
       [](Side& s) { qmr::DioWritePortByte(s.lib, s.handle, 1, 0xFF, 0x5A); },
       [](Side& s) {
         return ViaProc(s, 24, Qmr517DioPortOutBlock{1, 0, &s.out16});
       },
       [](Side& s) { return qmr::DioGetCurrentDOByte(s.lib, s.handle, 1, &s.out16); }, true},
      {"25 DioGetCurrentDOBit",
       [](Side& s) { qmr::DioWritePortByte(s.lib, s.handle, 1, 0xFF, 0x08); },
       [](Side& s) {
         // The prelude wrote 0x08, where bit 3 is the one bit set; decoding any other bit number
         // would ask about a cleared bit.
         return ViaProc(s, 25, Qmr517DioBitOutBlock{1, 3, &s.out16});
       },
       [](Side& s) { return qmr::DioGetCurrentDOBit(s.lib, s.handle, 1, 3, &s.out16); }, true},
      {"30 CounterEventStart", none,
       [](Side& s) {
         return ViaProc(s, 30, Qmr517EventStartBlock{2, 0x7777});
       },
       [](Side& s) { return qmr::CounterEventStart(s.lib, s.handle, 2, 0x7777); }, true},
      {"31 CounterEventRead", [](Side& s) { qmr::CounterEventStart(s.lib, s.handle, 3, 0); },
       [](Side& s) {
         // Two pointers of different target width are passed: the 16-bit overflow first, the
         // 32-bit count second. Both outputs are compared afterwards, so exchanged pointers would
         // show.
         return ViaProc(s, 31, Qmr517EventReadBlock{3, 0, &s.out16, &s.out32});
       },
       [](Side& s) { return qmr::CounterEventRead(s.lib, s.handle, 3, &s.out16, &s.out32); }, true},
      {"32 CounterFreqStart", none,
       [](Side& s) {
         return ViaProc(s, 32, Qmr517FreqStartBlock{4, 1, 2});
       },
       [](Side& s) { return qmr::CounterFreqStart(s.lib, s.handle, 4, 1, 2); }, true},
      {"33 CounterFreqRead",
       [](Side& s) {
         qmr::CounterFreqStart(s.lib, s.handle, 1, 0, 0);
         // The simulated clock belongs to each Side, so both are moved by the same 250 ms and the
         // reads happen at the same point after the start.
         s.os.AdvanceMs(250);
       },
       [](Side& s) {
         return ViaProc(s, 33, Qmr517FreqReadBlock{1, 0, &s.outFloat});
       },
       [](Side& s) { return qmr::CounterFreqRead(s.lib, s.handle, 1, &s.outFloat); }, false},
      {"34 CounterPulseStart", none,
       [](Side& s) {
         return ViaProc(s, 34, Qmr517PulseStartBlock{1, 0, 0.01f, 0.002f, 9});
       },
       [](Side& s) { return qmr::CounterPulseStart(s.lib, s.handle, 1, 0.01f, 0.002f, 9); }, true},
      {"35 CounterReset", [](Side& s) { qmr::CounterEventStart(s.lib, s.handle, 4, 0); },
       [](Side& s) { return DriverProc(s.lib, 35, s.handle, 0x00010004); },
       [](Side& s) { return qmr::CounterReset(s.lib, s.handle, 4); }, true},
      {"77 EnableEvent", none,
       [](Side& s) {
         return ViaProc(s, 77, Qmr517EnableEventBlock{3, 1, 5});
       },
       [](Side& s) { return qmr::EnableEvent(s.lib, s.handle, 3, 1, 5); }, true},
      {"78 CheckEvent", [](Side& s) { qmr::EnableEvent(s.lib, s.handle, 0, 1, 1); },
       [](Side& s) {
         // No interrupt is raised here, so the case does not insist on success. Result, output and
         // clock must still match the direct call with the same timeout of 250.
         return ViaProc(s, 78, Qmr517CheckEventBlock{&s.out16, 250});
       },
       [](Side& s) { return qmr::CheckEvent(s.lib, s.handle, &s.out16, 250); }, false},
      {"84 CounterPWMSetting", none,
       [](Side& s) {
         return ViaProc(s, 84, Qmr517PwmSettingBlock{2, 0, 10.0f, 3.0f, 0x11111111, 0x2222});
       },
       [](Side& s) {
         return qmr::CounterPWMSetting(s.lib, s.handle, 2, 10.0f, 3.0f, 0x11111111, 0x2222);
       },
       true},
      {"85 CounterPWMEnable",
       [](Side& s) { qmr::CounterPWMSetting(s.lib, s.handle, 2, 10.0f, 3.0f, 0, 0); },
       [](Side& s) { return DriverProc(s.lib, 0x50055, s.handle, 0xFFFF0002); },
       [](Side& s) { return qmr::CounterPWMEnable(s.lib, s.handle, 2); }, true},
      {"104 FreqOutStart from a divisor", none,
       [](Side& s) {
         // The block holds a divisor where the operation wants a frequency: 10,000,000 / 2 gives
         // the 5,000,000 Hz of the direct call. The mode is not in the block; the direct call
         // shows that it must be 3.
         return ViaProc(s, 104, Qmr517FreqOutDivisorBlock{3, 2});
       },
       [](Side& s) { return qmr::FreqOutStart(s.lib, s.handle, 3, 5'000'000.0f, 3); }, true},
      {"104 with divisor 65535", none,
       [](Side& s) {
         return ViaProc(s, 104, Qmr517FreqOutDivisorBlock{5, 65535});
       },
       [](Side& s) {
         // About 152.59 Hz. The division is done in double and narrowed to float once; rounding at
         // another point could give a neighbouring float and a different request.
         return qmr::FreqOutStart(s.lib, s.handle, 5, static_cast<float>(1e7 / 65535.0), 3);
       },
       true},
      {"105 FreqOutReset", [](Side& s) { qmr::FreqOutStart(s.lib, s.handle, 4, 1000.0f, 3); },
       [](Side& s) { return DriverProc(s.lib, 105, s.handle, 0x00010004); },
       [](Side& s) { return qmr::FreqOutReset(s.lib, s.handle, 4); }, true},
  };

  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New Sides for every row, so no channel state, clock or output carries over from the row
    // before.
    Side proc, direct;
    c.prelude(proc);
    c.prelude(direct);
    // The prelude's traffic is dropped, so the comparison covers the call itself and nothing
    // before it.
    proc.os.ClearRequests();
    direct.os.ClearRequests();
    proc.card->ClearAccesses();
    direct.card->ClearAccesses();

    const uint32_t viaResult = c.viaProc(proc);
    const uint32_t directResult = c.direct(direct);
    EXPECT_EQ(viaResult, directResult);
    if (c.mustSucceed) {
      EXPECT_EQ(directResult, 0u);
    }
    EXPECT_EQ(proc.card->Accesses(), direct.card->Accesses());
    const auto a = IoctlsOf(proc), b = IoctlsOf(direct);
    // ASSERT rather than EXPECT, because the loop below indexes both lists by the length of the
    // first.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].code, b[i].code) << "request " << i;
      EXPECT_EQ(a[i].input, b[i].input) << "request " << i;
    }
    EXPECT_EQ(proc.out16, direct.out16);
    EXPECT_EQ(proc.out32, direct.out32);
    // Compares the bits of the floats, so two identical NaNs count as equal and 0.0 differs from
    // -0.0.
    EXPECT_EQ(std::memcmp(&proc.outFloat, &direct.outFloat, sizeof(float)), 0);
    EXPECT_EQ(proc.os.GetTickCount(), direct.os.GetTickCount());
    // Two calls that both did nothing would match in every check above. This demands at least one
    // request or one changed output.
    EXPECT_FALSE(a.empty() && proc.out16 == 0xAAAA && proc.out32 == 0xAAAAAAAA &&
                 proc.outFloat == -1.0f)
        << "the call must show in requests or outputs";
  }
}

// Code 104: divisors 0 and 1 give frequencies no generator makes; each is
// refused in the composed form.
TEST(DispatchDecodeTest, DivisorsZeroAndOneAreRefused) {
  for (uint16_t divisor : {0, 1}) {
    SCOPED_TRACE(divisor);
    Side side;
    // The error has the base address in its upper half and the code 32 in the lower: 0x240 shifted
    // up by 16, plus 32, is 0x02400020.
    EXPECT_EQ(ViaProc(side, 104, Qmr517FreqOutDivisorBlock{0, divisor}), (0x240u << 16) + 32);
    // The refusal has to come before any port is touched, so the generator's state is left as it
    // was.
    EXPECT_TRUE(side.card->Accesses().empty());
  }
}

}  // namespace
}  // namespace spine_test
