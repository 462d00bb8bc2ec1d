// Frequency generators and the input conditioning they clock.
#include <cmath>

#include "counter/counter.h"
#include "counter/engine.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

// Runs the generators, which serve both as frequency outputs and as the clock of a channel's noise
// filter. The handle-based calls find the record and pass it to StartGenerator, StopGenerator or
// ConfigureInput, and ConfigureInput itself ends in StartGenerator when the filter is wanted. A
// channel has one generator, so turning on its filter replaces whatever frequency that generator
// was putting out. The record's GeneratorMask carries the enable bits of all channels between
// calls.
constexpr float kHighestFrequency = 5e6f;
constexpr float kLowestFrequency = 152.59f;  // 152.58999633789062 in single precision
// A quotient rounds up when ten times its fraction exceeds this.
constexpr double kRoundingThreshold = 4.0;

constexpr uint32_t kHighestFilterFrequency = 312000;
constexpr float kFilterClockFactor = 16.16f;

constexpr uint16_t kModeRate = 2;
constexpr uint16_t kModeSquare = 3;

// Channel 1 in mode 2 gives 0x40 for the counter, 0x30 for the access and 0x04 for the mode,
// together 0x74.
uint8_t GeneratorControlWord(uint16_t channel, uint16_t mode) {
  switch (mode) {
    case kModeRate:
      return reg::LoadWord(channel, reg::CountMode::kRateGenerator);
    case kModeSquare:
      return reg::LoadWord(channel, reg::CountMode::kSquareWave);
    default:
      // Neither access nor mode bits: the counter select alone.
      return reg::CounterSelect(channel);
  }
}

void WriteGeneratorMask(Library& lib, DeviceRecord& record) {
  WriteRegisterByte(lib, record, reg::kGenEnable, reg::LowByte(record.GeneratorMask));
}

}  // namespace

uint16_t GeneratorDivisor(float frequency) {
  const double q = reg::kBaseClockHz / static_cast<double>(frequency);
  const double t = std::trunc(q);
  const bool roundUp = 10.0 * q - 10.0 * t > kRoundingThreshold;
  return static_cast<uint16_t>(static_cast<uint32_t>(t) + (roundUp ? 1 : 0));
}

uint32_t StartGenerator(Library& lib, DeviceRecord& record, uint16_t channel, float frequency,
                        uint16_t mode) {
  if (channel > reg::kLastChannel) return Composed(record, ErrChannelRange);
  // Both limits are inclusive; a NaN fails both comparisons.
  if (!(frequency <= kHighestFrequency) || !(frequency >= kLowestFrequency)) {
    return Composed(record, ErrFrequencyRange);
  }
  // The divisor is loaded before the enable bit is written, so a generator that was off does not
  // start on an old count.
  LoadCounter(lib, record, reg::GenControl(channel), GeneratorControlWord(channel, mode),
              reg::GenData(channel), GeneratorDivisor(frequency));
  // One register enables all the generators, so the new bit is merged into the record's copy;
  // writing the bit alone would switch the other channels off.
  record.GeneratorMask = static_cast<uint16_t>(record.GeneratorMask | reg::GenEnableBit(channel));
  WriteGeneratorMask(lib, record);
  return kOk;
}

void StopGenerator(Library& lib, DeviceRecord& record, uint16_t channel) {
  LoadCounter(lib, record, reg::GenControl(channel),
              reg::LoadWord(channel, reg::CountMode::kSoftwareStrobe, reg::Coding::kBcd),
              reg::GenData(channel), reg::kResetCount);
  // Clears this channel's bit only: with mask 0x05, stopping channel 2 leaves 0x01 and channel 0
  // keeps running.
  record.GeneratorMask = static_cast<uint16_t>(record.GeneratorMask & ~reg::GenEnableBit(channel));
  WriteGeneratorMask(lib, record);
}

uint32_t ConfigureInput(Library& lib, DeviceRecord& record, uint16_t channel, uint16_t edge,
                        uint16_t filterSwitch, uint32_t filterFrequency) {
  // The record has six channel modes; a channel beyond them is refused before
  // any of them is touched.
  if (channel > reg::kLastChannel) return Composed(record, ErrChannelRange);
  // Stored before the filter arguments are checked, so a filter frequency of 0 is refused but the
  // new edge choice stays in the record.
  record.ChannelMode[channel] = reg::EdgeMode(edge);
  if (filterSwitch != 1) return kOk;
  if (filterFrequency > kHighestFilterFrequency || filterFrequency == 0) {
    return Composed(record, ErrFrequencyRange);
  }
  record.ChannelMode[channel] =
      static_cast<uint16_t>(record.ChannelMode[channel] | reg::kModeFilterOn);
  // A filter frequency of 1000 asks for a clock of 16160 Hz, which GeneratorDivisor turns into
  // 619.
  const float clock = static_cast<float>(filterFrequency) * kFilterClockFactor;
  return StartGenerator(lib, record, channel, clock, kModeSquare);
}

uint32_t FreqOutStart(Library& lib, uint32_t handle, uint16_t channel, float frequency,
                      uint16_t mode) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  return StartGenerator(lib, *record, channel, frequency, mode);
}

uint32_t FreqOutReset(Library& lib, uint32_t handle, uint16_t channel) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (const uint32_t refused = CheckBoardAndChannel(*record, channel)) return refused;
  StopGenerator(lib, *record, channel);
  return kOk;
}

uint32_t CounterConfig(Library& lib, uint32_t handle, uint16_t channel, uint16_t edge,
                       uint16_t filterSwitch, uint32_t filterFrequency) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  return ConfigureInput(lib, *record, channel, edge, filterSwitch, filterFrequency);
}

}  // namespace qmr
