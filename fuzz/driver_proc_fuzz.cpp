// DriverProc with any function code and any parameter-block bytes, against
// the simulated card.
//
// Each input is a script run on a fresh system: a SimOs on a manual clock
// (waits end at once), device 0 (base 0x240) and device 1 (base 0x300,
// BoardID 5) with a simulated card each, device 2 configured without a kernel
// driver, device 3 not configured; device 0 is opened first. Commands, one
// byte each followed by their operands:
//   0, 1  a DriverProc call: a code selector (a served code, or a raw 16-bit
//         code, with optional junk in the high bits), a handle selector and
//         24 block bytes; the block's pointer fields are then pointed into
//         buffers owned here, never at addresses from the input;
//   2     let simulated time pass;
//   3     act on card 0 (raise its interrupt, set inputs, attach a source);
//   0xF0 and up: make one of the next kernel requests, registry calls or
//         allocations fail (the SimOs's fault injection).
// Checked after every call: the result is one the operation can return (its
// plain codes, its composed codes with the base address of the record the
// handle names, the device form for PWM); a handle that names no open record
// answers 3; an unknown code answers 27 without reading the block (the block
// is poisoned); an output is written only where the operation writes it
// (never on the failures that leave it untouched, flags and bits 0 or 1,
// bytes below 256). Failed system calls change none of this. At the end every device is closed and
// no memory block, registry key, kernel channel or event handle may be left.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "device/device_ops.h"
#include "dispatch/driver_proc.h"
#include "dispatch/library.h"
#include "dispatch/result_codes.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"
#include "qmr517.h"
#include "tests/faults/card_device.h"

namespace {

using qmr_evidence::CardDevice;

constexpr uint16_t kServed[] = {0,  1,  2,  20, 21, 22, 23, 24, 25, 26, 27,  28, 29,
                                30, 31, 32, 33, 34, 35, 77, 78, 84, 85, 104, 105};
constexpr size_t kBlockSize = 24;

[[noreturn]] void Fail(const char* what, uint32_t code, uint32_t result) {
  std::fprintf(stderr, "DriverProc: %s (code %u, result 0x%08X)\n", what, code, result);
  std::abort();
}

bool Served(uint16_t code) {
  for (uint16_t c : kServed) {
    if (c == code) return true;
  }
  return false;
}

// Whether `r` is a result the operation of `code` may return for a handle
// naming `rec` (null: no open record).
bool Allowed(uint16_t code, const qmr::DeviceRecord* rec, uint32_t r) {
  if (!Served(code)) return r == qmr::ErrUnknownFunction;
  if (code == 0) return r == 0 || r == 1 || r == 2 || r == 26;
  if (rec == nullptr) return r == qmr::ErrNullHandle;
  if (r == 0) return true;
  const uint32_t base = static_cast<uint32_t>(rec->Settings.BaseAddress) << 16;
  const uint32_t dev = (rec->DeviceNumber << 12) + 0x1000;
  auto composed = [&](std::initializer_list<uint32_t> codes) {
    for (uint32_t c : codes) {
      if (r == base + c) return true;
    }
    return false;
  };
  switch (code) {
    case 1:
      return false;
    case 2:
      return composed({24});
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
      return composed({24, 10});
    case 26:
    case 27:
    case 28:
    case 29:
      return r >= 100 && r <= 106 && r != 104;
    case 30:
    case 32:
      return composed({24, 7, 32});
    case 31:
    case 35:
    case 105:
      return composed({24, 7});
    case 33:
      return composed({24, 7, 25});
    case 34:
      return composed({24, 7, 10});
    case 77:
      return r == 10;
    case 78:
      return r == 41;
    case 84:
      return r == dev + 24 || r == dev + 7 || r == 10;
    case 85:
    case 104:
      return composed({7, 32});
    default:
      return false;
  }
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ >= end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct World {
  World() {
    sim.SetManualWaitRealMs(0);
    qmr_evidence::WriteSettingsKey(sim, 0, qmr::kBoardTypeCode, 0x240);
    qmr_evidence::WriteSettingsKey(sim, 1, 5, 0x300);
    qmr_evidence::WriteSettingsKey(sim, 2, qmr::kBoardTypeCode, 0x320);
    card0 = std::make_shared<CardDevice>(sim);
    card1 = std::make_shared<CardDevice>(sim);
    sim.RegisterDevice(qmr_evidence::KernelName(0), card0);
    sim.RegisterDevice(qmr_evidence::KernelName(1), card1);
  }
  ~World() {
    sim.UnregisterDevice(qmr_evidence::KernelName(0));
    sim.UnregisterDevice(qmr_evidence::KernelName(1));
    card0.reset();
    card1.reset();
  }
  qmr::SimOs sim;
  qmr::SimDialogOs dialogs;
  std::shared_ptr<CardDevice> card0, card1;
  qmr::Library lib{sim, dialogs};
};

// A block of exactly `n` bytes, so that the address sanitizer sees a write
// past an output.
struct Buffers {
  void* Get(size_t n) {
    blocks.emplace_back(new uint8_t[n]());
    return blocks.back().get();
  }
  // An output, filled with a pattern that shows whether it was written.
  void* Output(size_t n) {
    uint8_t* p = static_cast<uint8_t*>(Get(n));
    std::memset(p, kPattern, n);
    outputs.emplace_back(p, n);
    return p;
  }
  bool Untouched() const {
    for (const auto& [p, n] : outputs) {
      for (size_t i = 0; i < n; ++i) {
        if (p[i] != kPattern) return false;
      }
    }
    return true;
  }
  uint16_t FirstU16() const {
    uint16_t v;
    std::memcpy(&v, outputs.at(0).first, 2);
    return v;
  }
  static constexpr uint8_t kPattern = 0xA5;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<std::pair<uint8_t*, size_t>> outputs;
};

#define QMR_POINT(Block, member, target)                                      \
  do {                                                                        \
    auto* pointer_ = (target);                                                \
    static_assert(sizeof(Block::member) == sizeof pointer_);                  \
    std::memcpy(block + offsetof(Block, member), &pointer_, sizeof pointer_); \
  } while (0)

// Points the pointer fields of `code`'s block into fresh buffers.
void PatchPointers(uint16_t code, uint8_t* block, Buffers& b) {
  auto u16 = [&] { return static_cast<uint16_t*>(b.Output(2)); };
  switch (code) {
    case 2:
      QMR_POINT(Qmr517GetFeaturesBlock, features, b.Output(qmr::kFeatureBlockSize));
      break;
    case 20:
    case 24:
      QMR_POINT(Qmr517DioPortOutBlock, value, u16());
      break;
    case 22:
    case 25:
      QMR_POINT(Qmr517DioBitOutBlock, state, u16());
      break;
    case 28:
    case 29:
      QMR_POINT(Qmr517PortReadBlock, value, u16());
      break;
    case 31:
      QMR_POINT(Qmr517EventReadBlock, overflow, u16());
      QMR_POINT(Qmr517EventReadBlock, count, static_cast<uint32_t*>(b.Output(4)));
      break;
    case 33:
      QMR_POINT(Qmr517FreqReadBlock, frequency, static_cast<float*>(b.Output(4)));
      break;
    case 78: {
      QMR_POINT(Qmr517CheckEventBlock, signalled, u16());
      // The simulated clock only moves while the library waits, so a time-out
      // of up to 5 s of simulated time ends at once; an endless one would not.
      uint32_t timeout;
      std::memcpy(&timeout, block + offsetof(Qmr517CheckEventBlock, timeout), 4);
      timeout %= 5000;
      std::memcpy(block + offsetof(Qmr517CheckEventBlock, timeout), &timeout, 4);
      break;
    }
    default:
      break;
  }
}

#undef QMR_POINT

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  World w;
  std::vector<uint32_t> handles;  // every handle ever returned
  uint32_t h0 = 0;
  if (qmr::DeviceOpen(w.lib, 0, &h0) != 0) Fail("device 0 does not open", 0, 1);
  handles.push_back(h0);

  alignas(8) static uint8_t poisoned[64];
  for (int step = 0; step < 64 && !in.Done(); ++step) {
    const uint8_t command = in.Byte();
    if (command >= 0xF0) {
      // Make one of the next system calls of a category fail.
      static const qmr::SimCall kCategories[] = {qmr::SimCall::Kernel, qmr::SimCall::Registry,
                                                 qmr::SimCall::Alloc};
      static const uint32_t kErrors[] = {5, 2, 6, 56, 998, 0xFFFFFFFFu, 1117, 0};
      const qmr::SimCall category = kCategories[in.Byte() % 3];
      const uint64_t n = w.sim.CallCount(category) + 1 + in.Byte() % 16;
      w.sim.FailCall(category, n, kErrors[in.Byte() % 8]);
      continue;
    }
    switch (command % 4) {
      case 2:
        w.sim.AdvanceMs(in.Byte() * 7u);
        continue;
      case 3: {
        const uint8_t a = in.Byte();
        const uint8_t v = in.Byte();
        w.card0->WithCard([&](cardsim_card* card, uint64_t now) {
          switch (a % 3) {
            case 0:
              cardsim_irq_raise(card, now);
              break;
            case 1:
              cardsim_set_inputs(card, a / 3 % 2, v, now);
              break;
            default:
              cardsim_source_square(card, v % 6, (a + 1u) * 997u, 500000, now);
              break;
          }
        });
        continue;
      }
      default:
        break;
    }

    // A DriverProc call.
    const uint8_t selector = in.Byte();
    uint32_t function = selector < 200 ? kServed[selector % 25] : in.U16();
    const uint8_t junk = in.Byte();
    if (junk & 1) function |= static_cast<uint32_t>(junk) << 16;
    const uint16_t code = static_cast<uint16_t>(function);
    const uint8_t handleSel = in.Byte();
    uint32_t handle;
    switch (handleSel % 6) {
      case 0:
        handle = h0;
        break;
      case 1:
        handle = 0;
        break;
      case 2:
        handle = handles[handleSel / 6 % handles.size()];
        break;
      case 3:
        handle = handles.back();
        break;
      case 4:
        handle = in.U32();
        break;
      default:
        handle = h0 + (handleSel >> 3);
        break;
    }
    Buffers buffers;
    uint8_t* block = static_cast<uint8_t*>(buffers.Get(kBlockSize));
    for (size_t i = 0; i < kBlockSize; ++i) block[i] = in.Byte();

    uintptr_t handleArg = handle;
    uintptr_t blockArg = reinterpret_cast<uintptr_t>(block);
    uint32_t* variable = nullptr;
    uint32_t* opened = nullptr;
    const qmr::DeviceRecord* rec = qmr::FindRecordByHandle(w.lib, handle);
    if (!Served(code)) {
      ASAN_POISON_MEMORY_REGION(poisoned, sizeof poisoned);
      blockArg = reinterpret_cast<uintptr_t>(poisoned);
    } else if (code == 0) {
      const uint32_t device = handleSel % 6 == 4 ? handle : handleSel % 5;
      handleArg = device;
      opened = static_cast<uint32_t*>(buffers.Get(4));
      *opened = 0xDEADBEEF;
      blockArg = reinterpret_cast<uintptr_t>(opened);
    } else if (code == 1) {
      variable = static_cast<uint32_t*>(buffers.Get(4));
      *variable = handle;
      handleArg = reinterpret_cast<uintptr_t>(variable);
    } else if (code == 35 || code == 85 || code == 105) {
      uint32_t raw;
      std::memcpy(&raw, block, 4);
      blockArg = raw;
    } else {
      PatchPointers(code, block, buffers);
    }

    const uint32_t r = qmr::DriverProc(w.lib, function, handleArg, blockArg);

    if (!Served(code)) ASAN_UNPOISON_MEMORY_REGION(poisoned, sizeof poisoned);
    if (!Allowed(code, rec, r)) Fail("a result the operation cannot return", function, r);
    if (code == 0) {
      if (r == 0) {
        if (*opened == 0xDEADBEEF || qmr::FindRecordByHandle(w.lib, *opened) == nullptr) {
          Fail("an open that names no open record", function, r);
        }
        handles.push_back(*opened);
      } else if (*opened != 0xDEADBEEF) {
        Fail("a failed open wrote its output", function, r);
      }
    }
    if (!buffers.outputs.empty()) {
      // Outputs are written only where the operation says so.
      const bool quietOnFailure = code == 2 || code == 20 || code == 24 || code == 28 ||
                                  code == 29 || code == 31 || code == 33;
      if (r != 0 && quietOnFailure && !buffers.Untouched()) {
        Fail("a failure wrote an output", function, r);
      }
      if (r == 0 && (code == 20 || code == 24 || code == 28) && buffers.FirstU16() > 0xFF) {
        Fail("a byte read stored more than a byte", function, r);
      }
      if (r == 0 && (code == 22 || code == 25 || code == 31) && buffers.FirstU16() > 1) {
        Fail("a bit or flag above 1", function, r);
      }
      if (code == 2 && r == 0 &&
          std::memcmp(buffers.outputs[0].first, qmr::kFeatureBlock, qmr::kFeatureBlockSize) != 0) {
        Fail("the feature block differs", function, r);
      }
      if (code == 78) {
        if (r == qmr::ErrNullHandle && !buffers.Untouched()) {
          Fail("CheckEvent wrote through a null handle's pointer", function, r);
        }
        if (r == qmr::ErrEventTimeout && buffers.FirstU16() != 0) {
          Fail("a time-out with the signalled flag set", function, r);
        }
        if (r == 0 && buffers.FirstU16() > 1) Fail("a signalled flag above 1", function, r);
      }
    }
    if (code == 1 && r == 0 && *variable != 0) Fail("a close left the variable set", function, r);
    if (code == 1 && r != 0 && *variable != handle) Fail("a refused close changed it", function, r);
  }

  // Close everything; nothing may be left.
  for (int guard = 0; w.lib.OpenDeviceList != nullptr; ++guard) {
    if (guard > 100000) Fail("the open-device list does not empty", 1, 0);
    uint32_t h = w.lib.OpenDeviceList->Handle;
    if (qmr::DeviceClose(w.lib, &h) != 0) Fail("closing an open device failed", 1, 3);
  }
  if (w.sim.LiveBlocks() != 0) Fail("a memory block outlives the closes", 1, 0);
  if (w.sim.LiveDeviceHandles() != 0) Fail("a kernel channel outlives the closes", 1, 0);
  if (w.sim.LiveKeyHandles() != 0) Fail("a registry key was left open", 1, 0);
  if (w.sim.LiveEventHandles() != 0) Fail("an event handle outlives the closes", 1, 0);
  return 0;
}
