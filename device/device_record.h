// The record of one open device number. The driver handle names it.
#pragma once

#include <cstdint>

#include "device/board_settings.h"
#include "platform/os.h"

namespace qmr {

struct DeviceRecord {
  DeviceRecord* Next;
  uint32_t DeviceNumber;
  OsHandle MemoryHandle;
  uint16_t OpenCount;
  uint16_t DoShadow[2];
  uint16_t EventFirstRead[kChannelCount];
  uint32_t EventOverflows[kChannelCount];
  uint32_t EventBase[kChannelCount];
  uint16_t EventLastCount[kChannelCount];
  uint16_t FreqFirstRead[kChannelCount];
  uint32_t FreqOverflows[kChannelCount];
  uint16_t FreqLastCount[kChannelCount];
  uint32_t FreqLastTick[kChannelCount];
  uint32_t FreqLastTotal[kChannelCount];
  uint16_t GeneratorMask;
  uint16_t ChannelMode[kChannelCount];
  OsHandle KernelChannel;
  BoardSettings Settings;
  uint16_t EventEnabled;
  uint16_t EventType;
  uint16_t EventCount;
  OsHandle EventHandle;

  // Beyond the host-visible state:
  // The 32-bit value the host holds for this record: its address on 32-bit
  // builds, a non-zero id on 64-bit builds.
  uint32_t Handle;
  // The PWM time base set for each channel by its own PWM setting (0: none).
  float PwmTimeBase[kChannelCount];
  // CheckEvent calls that hold on to this record (under Library::Events).
  uint32_t EventWaiters;
};

}  // namespace qmr
