// Pulse output and PWM.
//
// A PWM output on channel c (0-2) uses the generator of channel c as its time
// base, the input counter of channel c + 3 for the period and the input
// counter of channel c for the low time; both channels' mode registers are set
// to pulse output.
#include <cmath>

#include "counter/counter.h"
#include "counter/engine.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

// CounterPulseStart, times in seconds.
constexpr float kLongestPulse = 10.0f;
constexpr float kLowestPulseFrequency = 153.0f;
constexpr float kHighestPulseFrequency = 5e6f;
constexpr uint16_t kPulseGeneratorMode = 3;  // square wave

// CounterPWMSetting, times in milliseconds.
constexpr uint16_t kLastPwmChannel = 2;
constexpr float kLongestPwmTime = 10000.0f;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr double kHighestPwmFrequency = 2.5e6;
constexpr double kRoundingAddend = 0.5;
constexpr double kLowTimeCorrection = 2.0;
constexpr uint16_t kPwmGeneratorMode = 2;  // rate generator

// Time bases by PWM frequency: the first whose threshold f reaches.
struct TimeBase {
  float threshold;
  float clock;
};
constexpr TimeBase kTimeBases[] = {
    {100.0f, 5e6f},
    {10.0f, 5e5f},
    {1.0f, 5e4f},
    {0.1f, 5e3f},
};

// (DeviceNumber << 12) + 0x1000 + code: how CounterPWMSetting reports a board
// mismatch and a bad channel.
constexpr unsigned kDeviceFormShift = 12;
constexpr uint32_t kDeviceFormBase = 0x1000;
uint32_t DeviceForm(const DeviceRecord& record, uint32_t code) {
  return (record.DeviceNumber << kDeviceFormShift) + kDeviceFormBase + code;
}

// A time must be a number above 0 and at most `longest`.
bool TimeInRange(float time, float longest) {
  return time > 0.0f && time <= longest;
}

}  // namespace

uint32_t CounterPulseStart(Library& lib, uint32_t handle, uint16_t channel, float period,
                           float pulseWidth, uint16_t /*reserved*/) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (const uint32_t refused = CheckBoardAndChannel(*record, channel)) return refused;

  WriteRegisterByte(lib, *record, reg::ChannelModeReg(channel), reg::kModePulseOutput);
  bool valid = TimeInRange(period, kLongestPulse);
  if (!reg::OnSecondChip(channel)) {
    valid = valid && TimeInRange(pulseWidth, kLongestPulse) && pulseWidth < period;
  }
  if (!valid) return Composed(*record, ErrParamRange);

  float frequency = 1.0f / period;
  if (frequency > kHighestPulseFrequency) frequency = kHighestPulseFrequency;
  if (frequency < kLowestPulseFrequency) frequency = kLowestPulseFrequency;
  return StartGenerator(lib, *record, channel, frequency, kPulseGeneratorMode);
}

uint32_t CounterPWMSetting(Library& lib, uint32_t handle, uint16_t channel, float period,
                           float highTime, uint32_t /*reserved1*/, uint16_t /*reserved2*/) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (record->Settings.BoardID != kBoardTypeCode) return DeviceForm(*record, ErrBoardMismatch);
  if (channel > kLastPwmChannel) return DeviceForm(*record, ErrChannelRange);
  if (!TimeInRange(period, kLongestPwmTime) || !TimeInRange(highTime, kLongestPwmTime) ||
      !(highTime < period)) {
    return ErrParamRange;
  }

  const double f = kMillisecondsPerSecond / static_cast<double>(period);
  if (f > kHighestPwmFrequency) {
    WriteRegisterByte(lib, *record, reg::ChannelModeReg(channel), reg::kModePulseOutput);
    return ErrParamRange;
  }
  const float pwmFrequency = static_cast<float>(f);
  float clock = 0.0f;
  for (const TimeBase& base : kTimeBases) {
    if (pwmFrequency >= base.threshold) {
      clock = base.clock;
      break;
    }
  }
  // With a positive period of at most 10 s one of the time bases applies.
  const double cyclesPerPeriod = static_cast<double>(clock) / pwmFrequency;
  const double periodCount = std::trunc(cyclesPerPeriod + kRoundingAddend);
  const double lowCount =
      std::trunc((static_cast<double>(period) - highTime) / period * cyclesPerPeriod -
                 kLowTimeCorrection + kRoundingAddend);
  // A high time within 1.5 time-base cycles of the period leaves no low time
  // the counter can produce.
  if (lowCount < 1.0) return ErrParamRange;

  lib.PwmClock = clock;
  record->PwmTimeBase[channel] = clock;
  const uint16_t periodChannel = channel + reg::kChannelsPerChip;
  WriteRegisterByte(lib, *record, reg::ChannelModeReg(channel), reg::kModePulseOutput);
  WriteRegisterByte(lib, *record, reg::ChannelModeReg(periodChannel), reg::kModePulseOutput);
  LoadCounter(lib, *record, reg::CountControl(periodChannel),
              reg::LoadWord(periodChannel, reg::CountMode::kRateGenerator),
              reg::CountData(periodChannel), static_cast<uint16_t>(periodCount));
  WriteRegisterByte(lib, *record, reg::ChannelModeReg(channel), reg::kModePulseOutput);
  LoadCounter(lib, *record, reg::CountControl(channel),
              reg::LoadWord(channel, reg::CountMode::kHardwareStrobe), reg::CountData(channel),
              static_cast<uint16_t>(lowCount));
  return kOk;
}

uint32_t CounterPWMEnable(Library& lib, uint32_t handle, uint16_t channel) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (channel > reg::kLastChannel) return Composed(*record, ErrChannelRange);
  // Each channel runs at the time base of its own setting; one without a
  // setting has none, and StartGenerator refuses the frequency 0.
  return StartGenerator(lib, *record, channel, record->PwmTimeBase[channel], kPwmGeneratorMode);
}

}  // namespace qmr
