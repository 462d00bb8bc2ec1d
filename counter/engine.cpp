// Counter loading, running-count reads and the shared checks.
#include "counter/engine.h"

#include "device/device_ops.h"
#include "device/port_access.h"
#include "dispatch/result_codes.h"

namespace qmr {

// Moves 16-bit counts through byte-wide registers and supplies the checks and input setup that the
// counter operations run first. A load is a control byte followed by two data bytes, and the chip
// pairs those bytes by order alone, so no other access to that counter may come between them.
// CheckBoardAndChannel has to pass before ConditionInput, which indexes the per-channel arrays
// without a check of its own.
void LoadCounter(Library& lib, DeviceRecord& record, uint16_t controlReg, uint8_t controlWord,
                 uint16_t dataReg, uint16_t count) {
  WriteRegisterByte(lib, record, controlReg, controlWord);
  WriteRegisterByte(lib, record, dataReg, reg::LowByte(count));
  WriteRegisterByte(lib, record, dataReg, reg::HighByte(count));
}

uint16_t ReadInputCount(Library& lib, DeviceRecord& record, uint16_t channel) {
  // Without the latch, a count going from 0x0100 to 0x00FF between the two reads would come back
  // as 0x0000.
  WriteRegisterByte(lib, record, reg::CountControl(channel), reg::LatchWord(channel));
  const uint16_t low = ReadRegisterByte(lib, record, reg::CountData(channel));
  const uint16_t high = ReadRegisterByte(lib, record, reg::CountData(channel));
  return static_cast<uint16_t>((high << 8) | low);
}

uint32_t CheckBoardAndChannel(const DeviceRecord& record, uint16_t channel) {
  if (record.Settings.BoardID != kBoardTypeCode) return Composed(record, ErrBoardMismatch);
  if (channel > reg::kLastChannel) return Composed(record, ErrChannelRange);
  return kOk;
}

uint32_t ConditionInput(Library& lib, DeviceRecord& record, uint16_t channel) {
  const BoardSettings& settings = record.Settings;
  if (settings.FilterEnable[channel] == 1 && settings.FilterFreq[channel] != 0) {
    return ConfigureInput(lib, record, channel, settings.CountEdge, 1,
                          settings.FilterFreq[channel]);
  }
  // Only the record changes here; the calling start then writes this mode to the channel's
  // register.
  record.ChannelMode[channel] = reg::EdgeMode(settings.CountEdge);
  return kOk;
}

}  // namespace qmr
