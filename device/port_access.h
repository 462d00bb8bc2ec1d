// The kernel channel's requests, the raw port operations and the register
// access every other operation goes through.
#pragma once

#include <cstdint>

#include "device/device_record.h"
#include "dispatch/library.h"

namespace qmr {

// Device I/O control codes of the kernel port I/O driver (device type 0x9C40,
// buffered transfer).
namespace request {
constexpr uint32_t kReadByte = 0x9C406400;     // in: u32 offset; out: u8
constexpr uint32_t kReadWord = 0x9C406404;     // in: u32 offset; out: u16
constexpr uint32_t kWriteByte = 0x9C40A428;    // in: u32 offset, u8 value
constexpr uint32_t kWriteWord = 0x9C40A42C;    // in: u32 offset, u16 value
constexpr uint32_t kEnableEvent = 0x9C40243C;  // in: 72-byte event description
constexpr uint32_t kDisableEvent = 0x9C402440; // no buffers
}  // namespace request

// Raw port operations: `port` is an absolute I/O address.
uint32_t WritePortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t value);
uint32_t WritePortWord(Library& lib, uint32_t handle, uint16_t port, uint16_t value);
uint32_t ReadPortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t* value);
uint32_t ReadPortWord(Library& lib, uint32_t handle, uint16_t port, uint16_t* value);

// One card register by its offset. A failed write is dropped; a failed read
// yields 0.
void WriteRegisterByte(Library& lib, DeviceRecord& record, uint16_t offset, uint16_t value);
uint16_t ReadRegisterByte(Library& lib, DeviceRecord& record, uint16_t offset);

}  // namespace qmr
