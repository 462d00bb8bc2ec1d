// ReadBoardSettings over registry values of any type and size.
//
// The input decides the device number, the configured board id and, for each
// value of the device settings key, whether it exists and its type, size and
// bytes (or that the key is missing). Checked, besides the absence of any
// sanitizer report:
//   - the result is 0 exactly when every value exists with at most four bytes
//     (the type is not looked at); a value shorter than four bytes reads as
//     its bytes zero-extended;
//   - the record holds the defaults, overwritten by the values read before the
//     first failing one; the filters only when all were read;
//   - writing the record back and reading it again gives the same record;
//   - a filter frequency too large for the packed value's 20 bits is stored
//     as the largest it holds, next to the enable bit;
//   - no registry key is left open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/board_settings.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"
#include "tests/faults/card_device.h"

namespace {

const char* const kOrder[] = {"BaseAddress", "BoardID",   "IoPortCount", "AllowConflicts",
                              "Interrupt",   "CountEdge", "Filter0",     "Filter1",
                              "Filter2",     "Filter3",   "Filter4",     "Filter5"};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "board settings: %s\n", what);
  std::abort();
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool Same(const qmr::BoardSettings& a, const qmr::BoardSettings& b) {
  bool same = a.BoardID == b.BoardID && a.BaseAddress == b.BaseAddress &&
              a.Interrupt == b.Interrupt && a.IoPortCount == b.IoPortCount &&
              a.AllowConflicts == b.AllowConflicts && a.CountEdge == b.CountEdge;
  for (int ch = 0; ch < qmr::kChannelCount; ++ch) {
    same = same && a.FilterEnable[ch] == b.FilterEnable[ch] && a.FilterFreq[ch] == b.FilterFreq[ch];
  }
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  qmr::SimOs sim;
  qmr::SimDialogOs dialogs;
  qmr::Library lib(sim, dialogs);

  const uint8_t deviceSel = in.Byte();
  const int32_t device =
      deviceSel < 250 ? deviceSel * 7 : static_cast<int32_t>(in.U32() % 2000000) - 1000000;
  lib.CurrentDeviceNumber = device;
  lib.ConfiguredBoardId = in.U32();
  const std::string key = qmr_evidence::SettingsKey(device);
  const bool keyMissing = (in.Byte() & 0x0F) == 0x0F;

  // The values, and what the reader must make of them.
  uint32_t number[12] = {};
  int firstBad = keyMissing ? -1 : 12;
  if (!keyMissing) {
    sim.CreateKey(key);
    for (int i = 0; i < 12; ++i) {
      const uint8_t shape = in.Byte();
      if (shape % 8 == 7) {  // missing
        if (firstBad == 12) firstBad = i;
        continue;
      }
      const uint32_t type = shape % 8 < 5 ? qmr::os::kRegDword : in.U32();
      size_t length = shape % 8 < 4 ? 4 : in.Byte() % 12;
      if (in.Byte() == 0xFF) length = 300;
      std::vector<uint8_t> bytes(length);
      for (uint8_t& b : bytes) b = in.Byte();
      sim.SetValue(key, kOrder[i], type, bytes);
      if (length > 4) {
        if (firstBad == 12) firstBad = i;
        continue;
      }
      for (size_t k = 0; k < length; ++k) number[i] |= static_cast<uint32_t>(bytes[k]) << (8 * k);
    }
    // Values the reader does not know about are not looked at.
    sim.SetValue(key, "Extra", in.Byte(), std::vector<uint8_t>(in.Byte() % 16, 0x5A));
  }

  qmr::BoardSettings got;
  std::memset(&got, 0xA5, sizeof got);
  const uint32_t r = qmr::ReadBoardSettings(lib, got);

  qmr::BoardSettings want{lib.ConfiguredBoardId, 0x240, 2, 32, 1, 0, {}, {}};
  const int read = firstBad < 0 ? 0 : firstBad;
  if (read > 0) want.BaseAddress = static_cast<uint16_t>(number[0]);
  if (read > 1) want.BoardID = number[1];
  if (read > 2) want.IoPortCount = static_cast<uint16_t>(number[2]);
  if (read > 3) want.AllowConflicts = static_cast<uint16_t>(number[3]);
  if (read > 4) want.Interrupt = static_cast<uint16_t>(number[4]);
  if (read > 5) want.CountEdge = static_cast<uint16_t>(number[5]);
  if (read == 12) {
    for (int ch = 0; ch < 6; ++ch) {
      want.FilterEnable[ch] = (number[6 + ch] >> 20) & 1;
      want.FilterFreq[ch] = number[6 + ch] & 0xFFFFF;
    }
  }
  if (r != (firstBad == 12 ? 0u : 1u)) Fail("wrong result");
  if (!Same(got, want)) Fail("the record is not the defaults overwritten by the values read");
  if (sim.LiveKeyHandles() != 0) Fail("the reader left a key open");

  // What was read survives a write and a read.
  if (qmr::WriteBoardSettings(lib, got) != 0) Fail("writing the record back failed");
  qmr::BoardSettings again;
  std::memset(&again, 0x5A, sizeof again);
  if (qmr::ReadBoardSettings(lib, again) != 0) Fail("reading the written record failed");
  if (!Same(again, got)) Fail("the written record reads back differently");
  if (sim.GetValue(key, "Extra").has_value()) Fail("the rewrite kept a stray value");
  for (const char* name : kOrder) {
    auto v = sim.GetValue(key, name);
    if (!v || v->type != qmr::os::kRegDword || v->data.size() != 4) Fail("not a 4-byte REG_DWORD");
  }
  if (sim.LiveKeyHandles() != 0) Fail("the writer left a key open");

  // Any filter frequency is stored within the packed format's 20 bits: one of
  // 1,048,576 Hz or more as 1,048,575, next to its enable bit.
  qmr::BoardSettings wide = got;
  for (int ch = 0; ch < 6; ++ch) {
    wide.FilterEnable[ch] = in.Byte() % 3;
    wide.FilterFreq[ch] = in.U32();
  }
  if (qmr::WriteBoardSettings(lib, wide) != 0) Fail("writing wide filter frequencies failed");
  for (int ch = 0; ch < 6; ++ch) {
    const uint32_t f = wide.FilterFreq[ch] > 0xFFFFF ? 0xFFFFF : wide.FilterFreq[ch];
    const uint32_t want = f | (wide.FilterEnable[ch] != 0 ? 0x100000u : 0u);
    if (sim.GetDword(key, "Filter" + std::to_string(ch)) != want) {
      Fail("a filter value spills out of its 20 bits");
    }
  }
  return 0;
}
