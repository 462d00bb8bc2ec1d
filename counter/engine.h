// Pieces the counter operations share: loading a counter, reading a running
// count, starting a generator, choosing a channel's input conditioning.
#pragma once

#include <cstdint>

#include "counter/registers.h"
#include "device/device_record.h"
#include "dispatch/library.h"

namespace qmr {

// Control word to `controlReg`, then the count's low and high byte to
// `dataReg`, with nothing in between.
void LoadCounter(Library& lib, DeviceRecord& record, uint16_t controlReg, uint8_t controlWord,
                 uint16_t dataReg, uint16_t count);

// The running count of the channel's input counter: latch, low byte, high byte.
uint16_t ReadInputCount(Library& lib, DeviceRecord& record, uint16_t channel);

// The generator divisor for `frequency`: 1e7 / frequency, rounded up when its
// fraction exceeds 0.4. Only for frequencies FreqOutStart accepts.
uint16_t GeneratorDivisor(float frequency);

// FreqOutStart on a record already found (checks of the channel and the
// frequency included).
uint32_t StartGenerator(Library& lib, DeviceRecord& record, uint16_t channel, float frequency,
                        uint16_t mode);
// FreqOutReset after its checks.
void StopGenerator(Library& lib, DeviceRecord& record, uint16_t channel);
// CounterConfig on a record already found.
uint32_t ConfigureInput(Library& lib, DeviceRecord& record, uint16_t channel, uint16_t edge,
                        uint16_t filterSwitch, uint32_t filterFrequency);

// The input conditioning of an event or frequency start: the channel's noise
// filter from the settings, or the edge alone. 0, or CounterConfig's refusal.
uint32_t ConditionInput(Library& lib, DeviceRecord& record, uint16_t channel);

// The common checks of most counter operations: 0, or the result to return.
uint32_t CheckBoardAndChannel(const DeviceRecord& record, uint16_t channel);

}  // namespace qmr
