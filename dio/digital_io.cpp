// Digital I/O on the card's two 8-bit ports. Inputs are read from the card;
// outputs are written to it and remembered in the record's shadow, which
// answers the read-backs and carries the bits a masked write keeps.
#include "counter/registers.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

constexpr uint16_t kLastBit = 7;
constexpr uint16_t kByteMask = 0xFF;

// The board and port checks. Only ports 0 and 1 exist; another port touches
// no register and no shadow.
uint32_t CheckBoardAndPort(const DeviceRecord& record, uint16_t port) {
  if (record.Settings.BoardID != kBoardTypeCode) return Composed(record, ErrBoardMismatch);
  if (port >= reg::kDioPortCount) return Composed(record, ErrParamRange);
  return kOk;
}

// The handle, board and port checks most operations start with.
DeviceRecord* CheckedRecord(Library& lib, uint32_t handle, uint16_t port, uint32_t* result) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) {
    *result = ErrNullHandle;
    return nullptr;
  }
  *result = CheckBoardAndPort(*record, port);
  return *result == kOk ? record : nullptr;
}

uint16_t BitOf(uint16_t byte, uint16_t bit) {
  return (byte >> bit) & 1;
}

uint32_t MaskedWrite(Library& lib, DeviceRecord& record, uint16_t port, uint16_t mask,
                     uint16_t value) {
  const uint16_t m = mask & kByteMask;
  const uint16_t v = value & kByteMask;
  const uint16_t next = ((record.DoShadow[port] & ~m) | (m & v)) & kByteMask;
  WriteRegisterByte(lib, record, reg::DioPort(port), next);
  // The shadow follows whether or not the write reached the card.
  record.DoShadow[port] = next;
  return kOk;
}

}  // namespace

uint32_t DioReadPortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t* value) {
  uint32_t result = kOk;
  DeviceRecord* record = CheckedRecord(lib, handle, port, &result);
  if (record == nullptr) return result;
  *value = ReadRegisterByte(lib, *record, reg::DioPort(port));
  return kOk;
}

uint32_t DioWritePortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t mask,
                          uint16_t value) {
  uint32_t result = kOk;
  DeviceRecord* record = CheckedRecord(lib, handle, port, &result);
  if (record == nullptr) return result;
  return MaskedWrite(lib, *record, port, mask, value);
}

uint32_t DioReadBit(Library& lib, uint32_t handle, uint16_t port, uint16_t bit, uint16_t* state) {
  uint32_t result = kOk;
  DeviceRecord* record = CheckedRecord(lib, handle, port, &result);
  if (record == nullptr) return result;
  const uint16_t byte = ReadRegisterByte(lib, *record, reg::DioPort(port));
  // A bad bit number leaves the whole input byte in the output.
  *state = byte;
  if (bit > kLastBit) return Composed(*record, ErrParamRange);
  *state = BitOf(byte, bit);
  return kOk;
}

uint32_t DioWriteBit(Library& lib, uint32_t handle, uint16_t port, uint16_t bit, uint16_t state) {
  // The bit number is checked before the board.
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (bit > kLastBit) return Composed(*record, ErrParamRange);
  if (const uint32_t refused = CheckBoardAndPort(*record, port)) return refused;
  return MaskedWrite(lib, *record, port, static_cast<uint16_t>(1u << bit),
                     static_cast<uint16_t>((state & 1u) << bit));
}

uint32_t DioGetCurrentDOByte(Library& lib, uint32_t handle, uint16_t port, uint16_t* value) {
  uint32_t result = kOk;
  DeviceRecord* record = CheckedRecord(lib, handle, port, &result);
  if (record == nullptr) return result;
  *value = record->DoShadow[port];
  return kOk;
}

uint32_t DioGetCurrentDOBit(Library& lib, uint32_t handle, uint16_t port, uint16_t bit,
                            uint16_t* state) {
  uint32_t result = kOk;
  DeviceRecord* record = CheckedRecord(lib, handle, port, &result);
  if (record == nullptr) return result;
  // A bad bit number leaves the whole shadow byte in the output.
  *state = record->DoShadow[port];
  if (bit > kLastBit) return Composed(*record, ErrParamRange);
  *state = BitOf(record->DoShadow[port], bit);
  return kOk;
}

}  // namespace qmr
