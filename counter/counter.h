// The counter/timer engine: generators, input conditioning, event counting,
// frequency measurement, pulse output and PWM.
#pragma once

#include <cstdint>

#include "device/device_record.h"
#include "dispatch/library.h"

namespace qmr {

// These calls drive the card through a handle: each one looks up the device record and returns kOk
// or a refusal code, while results go out through pointers. A start clears the channel's wrap
// count and saves a first reading, which later reads compare against, so a read belongs after its
// own start. Event counting and frequency measurement load the same input counter, so a channel
// can do only one of them at a time.
uint32_t FreqOutStart(Library& lib, uint32_t handle, uint16_t channel, float frequency,
                      uint16_t mode);
uint32_t FreqOutReset(Library& lib, uint32_t handle, uint16_t channel);
uint32_t CounterConfig(Library& lib, uint32_t handle, uint16_t channel, uint16_t edge,
                       uint16_t filterSwitch, uint32_t filterFrequency);

uint32_t CounterEventStart(Library& lib, uint32_t handle, uint16_t channel, uint16_t reserved);
uint32_t CounterEventRead(Library& lib, uint32_t handle, uint16_t channel, uint16_t* overflow,
                          uint32_t* count);
uint32_t CounterReset(Library& lib, uint32_t handle, uint16_t channel);

uint32_t CounterFreqStart(Library& lib, uint32_t handle, uint16_t channel, uint16_t reserved1,
                          uint16_t reserved2);
// Once edges have arrived, a read in the same tick as the last result returns an error and leaves
// *frequency unwritten.
uint32_t CounterFreqRead(Library& lib, uint32_t handle, uint16_t channel, float* frequency);

uint32_t CounterPulseStart(Library& lib, uint32_t handle, uint16_t channel, float period,
                           float pulseWidth, uint16_t reserved);
uint32_t CounterPWMSetting(Library& lib, uint32_t handle, uint16_t channel, float period,
                           float highTime, uint32_t reserved1, uint16_t reserved2);
// Needs an accepted CounterPWMSetting on the channel first, since the frequency started here is
// the time base stored there.
uint32_t CounterPWMEnable(Library& lib, uint32_t handle, uint16_t channel);

}  // namespace qmr
