// Event counting: the 16-bit input counter extended to a 32-bit count.
//
// The input counter runs in mode 2 (rate generator) from 0xFFFF. The chip
// loads a written count only on the next input edge, and that edge does not
// count down: after k edges the counter reads 0xFFFF - ((k - 1) mod 65535).
// It never reads 0 and reloads 0xFFFF after reading 1, so one wrap-around is
// 65535 edges, and k = (65536 - reading) + 65535 x wraps.
//
// Until that first edge the counter still shows whatever it held before the
// start, so the start's reading says nothing about the new count: the first
// window lasts while the reading equals it, and any other reading means the
// count has been loaded and is measured from its load.
#include "counter/counter.h"
#include "counter/engine.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

constexpr uint32_t kEdgesPerWrap = 65535;
constexpr uint32_t kCountSpan = 65536;
// Wrap-arounds above this raise the overflow warning (200 below 65535).
constexpr uint32_t kOverflowWarning = 65335;

}  // namespace

uint32_t CounterEventStart(Library& lib, uint32_t handle, uint16_t channel, uint16_t /*reserved*/) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (const uint32_t refused = CheckBoardAndChannel(*record, channel)) return refused;
  if (const uint32_t refused = ConditionInput(lib, *record, channel)) return refused;

  record->EventOverflows[channel] = 0;
  record->EventFirstRead[channel] = 1;
  WriteRegisterByte(lib, *record, reg::ChannelModeReg(channel),
                    reg::LowByte(record->ChannelMode[channel]));
  LoadCounter(lib, *record, reg::CountControl(channel),
              reg::LoadWord(channel, reg::CountMode::kRateGenerator), reg::CountData(channel),
              reg::kFullCount);
  record->EventLastCount[channel] = ReadInputCount(lib, *record, channel);
  record->EventBase[channel] = 0;
  return kOk;
}

uint32_t CounterEventRead(Library& lib, uint32_t handle, uint16_t channel, uint16_t* overflow,
                          uint32_t* count) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (const uint32_t refused = CheckBoardAndChannel(*record, channel)) return refused;

  const uint16_t reading = ReadInputCount(lib, *record, channel);
  if (record->EventFirstRead[channel] != 0) {
    if (reading == record->EventLastCount[channel]) {
      // No input edge since the start.
      *overflow = 0;
      *count = record->EventBase[channel];
      return kOk;
    }
    record->EventFirstRead[channel] = 0;
    record->EventLastCount[channel] = reg::kFullCount;
  }
  // The counter counts down; a reading above the previous one is a wrap.
  if (record->EventLastCount[channel] < reading) ++record->EventOverflows[channel];
  record->EventLastCount[channel] = reading;

  const uint32_t wraps = record->EventOverflows[channel];
  *overflow = wraps > kOverflowWarning ? 1 : 0;
  *count = record->EventBase[channel] + (kCountSpan - reading) + wraps * kEdgesPerWrap;
  return kOk;
}

uint32_t CounterReset(Library& lib, uint32_t handle, uint16_t channel) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (const uint32_t refused = CheckBoardAndChannel(*record, channel)) return refused;
  LoadCounter(lib, *record, reg::CountControl(channel),
              reg::LoadWord(channel, reg::CountMode::kSoftwareStrobe, reg::Coding::kBcd),
              reg::CountData(channel), reg::kResetCount);
  StopGenerator(lib, *record, channel);
  return kOk;
}

}  // namespace qmr
