// Frequency measurement: input edges between two reads over the milliseconds
// between them.
//
// The input counter runs in mode 0 from 0xFFFF: loaded on the first input
// edge, it counts down through 0 and on to 0xFFFF, so one wrap-around is 65536
// edges and the edges since the load are (65536 - reading) + 65536 x wraps.
#include "counter/counter.h"
#include "counter/engine.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

constexpr uint32_t kCountSpan = 65536;
constexpr unsigned kWrapShift = 16;
constexpr double kMillisecondsPerSecond = 1000.0;

}  // namespace

uint32_t CounterFreqStart(Library& lib, uint32_t handle, uint16_t channel, uint16_t /*reserved1*/,
                          uint16_t /*reserved2*/) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (const uint32_t refused = CheckBoardAndChannel(*record, channel)) return refused;
  if (const uint32_t refused = ConditionInput(lib, *record, channel)) return refused;

  WriteRegisterByte(lib, *record, reg::ChannelModeReg(channel),
                    reg::LowByte(record->ChannelMode[channel]));
  record->FreqOverflows[channel] = 0;
  record->FreqLastTotal[channel] = 0;
  record->FreqFirstRead[channel] = 1;
  LoadCounter(lib, *record, reg::CountControl(channel),
              reg::LoadWord(channel, reg::CountMode::kInterruptOnTerminalCount),
              reg::CountData(channel), reg::kFullCount);
  const uint16_t reading = ReadInputCount(lib, *record, channel);
  record->FreqLastTick[channel] = lib.os->GetTickCount();
  record->FreqLastCount[channel] = reading;
  return kOk;
}

uint32_t CounterFreqRead(Library& lib, uint32_t handle, uint16_t channel, float* frequency) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (const uint32_t refused = CheckBoardAndChannel(*record, channel)) return refused;

  const uint16_t reading = ReadInputCount(lib, *record, channel);
  const uint32_t now = lib.os->GetTickCount();
  if (record->FreqFirstRead[channel] != 0) {
    if (reading == record->FreqLastCount[channel]) {
      // No input edge since the start.
      *frequency = 0.0f;
      return kOk;
    }
    record->FreqFirstRead[channel] = 0;
    record->FreqLastCount[channel] = reg::kFullCount;
  }
  // The counter counts down; a reading above the previous one is a wrap.
  if (record->FreqLastCount[channel] < reading) ++record->FreqOverflows[channel];
  // The reading is kept even when no time has passed, so the wrap it showed is
  // counted once; the total and the tick stay those of the last result.
  record->FreqLastCount[channel] = reading;
  if (now == record->FreqLastTick[channel]) return Composed(*record, ErrNoElapsedTime);

  const uint32_t total = (kCountSpan - reading) + (record->FreqOverflows[channel] << kWrapShift);
  const uint32_t elapsed = now - record->FreqLastTick[channel];
  // Modulo 2^32: right across the counter's wraps and across the total's own.
  const uint32_t edges = total - record->FreqLastTotal[channel];
  *frequency = static_cast<float>((kMillisecondsPerSecond / elapsed) * edges);
  record->FreqLastTotal[channel] = total;
  record->FreqLastTick[channel] = now;
  return kOk;
}

}  // namespace qmr
