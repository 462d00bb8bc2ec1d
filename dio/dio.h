// Digital I/O on the card's two 8-bit ports, and interrupt event notification.
#pragma once

#include <cstdint>

#include "device/device_record.h"
#include "dispatch/library.h"

namespace qmr {

uint32_t DioReadPortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t* value);
uint32_t DioWritePortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t mask,
                          uint16_t value);
uint32_t DioReadBit(Library& lib, uint32_t handle, uint16_t port, uint16_t bit, uint16_t* state);
uint32_t DioWriteBit(Library& lib, uint32_t handle, uint16_t port, uint16_t bit, uint16_t state);
uint32_t DioGetCurrentDOByte(Library& lib, uint32_t handle, uint16_t port, uint16_t* value);
uint32_t DioGetCurrentDOBit(Library& lib, uint32_t handle, uint16_t port, uint16_t bit,
                            uint16_t* state);

uint32_t EnableEvent(Library& lib, uint32_t handle, uint16_t eventType, uint16_t enable,
                     uint16_t count);
uint32_t CheckEvent(Library& lib, uint32_t handle, uint16_t* signalled, uint32_t timeout);
// The disarm DeviceClose runs on a record whose event is armed.
void DisarmEvent(Library& lib, DeviceRecord& record);
// Called by the close that releases a record, before the record is unlinked
// and freed: returns once no CheckEvent of another thread holds on to it.
void BeforeRecordRelease(Library& lib, DeviceRecord& record);

}  // namespace qmr
