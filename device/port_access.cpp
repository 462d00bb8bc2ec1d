// The kernel channel's port requests: the raw port operations the host calls
// with absolute I/O addresses, and the register access of every other
// operation.
#include "device/port_access.h"

#include "device/device_ops.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

constexpr uint32_t kOffsetBytes = 4;
constexpr uint32_t kLastErrorUnspecified = 0xFFFFFFFFu;

void PutOffset(uint8_t* buffer, uint32_t offset) {
  for (uint32_t i = 0; i < kOffsetBytes; ++i) buffer[i] = static_cast<uint8_t>(offset >> (8 * i));
}

// The host's absolute port relative to the card, in 32-bit wrap-around: a port
// below the base address gives a large offset, which is sent as it is.
uint32_t PortOffset(const DeviceRecord& record, uint16_t port) {
  return static_cast<uint32_t>(port) - static_cast<uint32_t>(record.Settings.BaseAddress);
}

// The result of a failed raw port request, from the thread's last error.
uint32_t FailedRequestResult(Library& lib) {
  switch (lib.os->GetLastError()) {
    case kLastErrorUnspecified:
      return ErrIoUnspecified;
    case err::kFileNotFound:
      return ErrIoNotFound;
    case err::kInvalidHandle:
      return ErrIoBadHandle;
    case err::kTooManyCmds:
      return ErrIoBusy;
    case err::kNoAccess:
      return ErrIoNoAccess;
    default:
      return ErrIoOther;
  }
}

bool SendWriteByte(Library& lib, DeviceRecord& record, uint32_t offset, uint8_t value) {
  uint8_t in[kOffsetBytes + 1];
  PutOffset(in, offset);
  in[kOffsetBytes] = value;
  uint32_t returned = 0;
  return lib.os->DeviceIoControl(record.KernelChannel, request::kWriteByte, in, sizeof in, nullptr,
                                 0, &returned) != 0;
}

bool SendReadByte(Library& lib, DeviceRecord& record, uint32_t offset, uint8_t* value) {
  uint8_t in[kOffsetBytes];
  PutOffset(in, offset);
  uint8_t out = 0;
  uint32_t returned = 0;
  if (lib.os->DeviceIoControl(record.KernelChannel, request::kReadByte, in, sizeof in, &out,
                              sizeof out, &returned) == 0) {
    return false;
  }
  *value = out;
  return true;
}

}  // namespace

uint32_t WritePortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t value) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (!SendWriteByte(lib, *record, PortOffset(*record, port), static_cast<uint8_t>(value & 0xFF))) {
    return FailedRequestResult(lib);
  }
  return kOk;
}

uint32_t WritePortWord(Library& lib, uint32_t handle, uint16_t port, uint16_t value) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  uint8_t in[kOffsetBytes + 2];
  PutOffset(in, PortOffset(*record, port));
  in[kOffsetBytes] = static_cast<uint8_t>(value & 0xFF);
  in[kOffsetBytes + 1] = static_cast<uint8_t>(value >> 8);
  uint32_t returned = 0;
  if (lib.os->DeviceIoControl(record->KernelChannel, request::kWriteWord, in, sizeof in, nullptr, 0,
                              &returned) == 0) {
    return FailedRequestResult(lib);
  }
  return kOk;
}

uint32_t ReadPortByte(Library& lib, uint32_t handle, uint16_t port, uint16_t* value) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  uint8_t byte = 0;
  if (!SendReadByte(lib, *record, PortOffset(*record, port), &byte)) {
    return FailedRequestResult(lib);
  }
  *value = byte;
  return kOk;
}

uint32_t ReadPortWord(Library& lib, uint32_t handle, uint16_t port, uint16_t* value) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  uint8_t in[kOffsetBytes];
  PutOffset(in, PortOffset(*record, port));
  uint8_t out[2] = {0, 0};
  uint32_t returned = 0;
  if (lib.os->DeviceIoControl(record->KernelChannel, request::kReadWord, in, sizeof in, out,
                              sizeof out, &returned) == 0) {
    return FailedRequestResult(lib);
  }
  *value = static_cast<uint16_t>(out[0] | (out[1] << 8));
  return kOk;
}

void WriteRegisterByte(Library& lib, DeviceRecord& record, uint16_t offset, uint16_t value) {
  // A failed write is not reported: the caller goes on as if it had succeeded.
  SendWriteByte(lib, record, offset, static_cast<uint8_t>(value & 0xFF));
}

uint16_t ReadRegisterByte(Library& lib, DeviceRecord& record, uint16_t offset) {
  uint8_t byte = 0;
  if (!SendReadByte(lib, record, offset, &byte)) return 0;
  return byte;
}

}  // namespace qmr
