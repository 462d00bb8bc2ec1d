// Interrupt event notification: the kernel driver turns the card's interrupt
// into a named event, which CheckEvent waits for in 100 ms slices.
//
// A waiter and a disarm (EnableEvent, DeviceClose) may run in two threads.
// Every read and write of a record's event fields happens under the library's
// event gate; a waiter counts itself in the record's EventWaiters for as long
// as it holds on to the record and leaves the gate only for its wait slice.
// Whoever is about to close the event handle or release the record first
// makes the waiters leave (EventEnabled 0) and waits until none is left, so no
// slice ever waits on a closed handle and no waiter reads released memory.
#include <cstdio>

#include "device/device_ops.h"
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"

namespace qmr {
namespace {

constexpr uint32_t kSliceMs = 100;
constexpr uint16_t kArm = 1;

// The EnableEventRequest's input: IRQ level, count and the event's name in
// UTF-16LE; bytes 0-3 and everything after the name's terminator are 0.
constexpr uint32_t kEventInputSize = 72;
constexpr uint32_t kIrqOffset = 4;
constexpr uint32_t kCountOffset = 8;
constexpr uint32_t kNameOffset = 12;
constexpr int kNameUnits = 30;  // terminator included
constexpr char kEventNameFormat[] = "QMR_EVT_INTERRUPT%d";

using GateLock = std::unique_lock<std::mutex>;

void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void FormatEventName(const DeviceRecord& record, char (&name)[kNameUnits + 2]) {
  std::snprintf(name, sizeof name, kEventNameFormat, static_cast<int32_t>(record.DeviceNumber));
}

void FillEventInput(Library& lib, const DeviceRecord& record, uint16_t count, const char* name,
                    uint8_t (&input)[kEventInputSize]) {
  for (uint8_t& byte : input) byte = 0;
  PutU32(input + kIrqOffset, record.Settings.Interrupt);
  PutU32(input + kCountOffset, count);
  char16_t units[kNameUnits] = {};
  lib.os->MultiByteToWideChar(os::kCpAcp, 0, name, -1, units, kNameUnits);
  for (int i = 0; i < kNameUnits; ++i) {
    input[kNameOffset + 2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
    input[kNameOffset + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
}

// With the gate held: returns once no CheckEvent holds on to the record. The
// caller has made sure the waiters leave (EventEnabled is 0).
void WaitForWaiters(Library& lib, GateLock& lock, DeviceRecord& record) {
  lib.Events.WaiterLeft.wait(lock, [&record] { return record.EventWaiters == 0; });
}

void Disarm(Library& lib, GateLock& lock, DeviceRecord& record) {
  uint32_t returned = 0;
  lib.os->DeviceIoControl(record.KernelChannel, request::kDisableEvent, nullptr, 0, nullptr, 0,
                          &returned);
  record.EventEnabled = 0;
  WaitForWaiters(lib, lock, record);
  if (record.EventHandle != nullptr) lib.os->CloseHandle(record.EventHandle);
  record.EventHandle = nullptr;
  record.EventType = 0;
  record.EventCount = 0;
}

void Arm(Library& lib, GateLock& lock, DeviceRecord& record, uint16_t eventType, uint16_t count) {
  char name[kNameUnits + 2];
  FormatEventName(record, name);
  uint8_t input[kEventInputSize];
  FillEventInput(lib, record, count, name, input);
  uint32_t returned = 0;
  lib.os->DeviceIoControl(record.KernelChannel, request::kEnableEvent, input, sizeof input, nullptr,
                          0, &returned);
  OsHandle event = lib.os->OpenEvent(os::kEventAllAccess, 0, name);
  // A later open silenced the event without closing its handle.
  if (record.EventHandle != nullptr) {
    WaitForWaiters(lib, lock, record);
    lib.os->CloseHandle(record.EventHandle);
  }
  record.EventCount = count;
  record.EventHandle = event;
  record.EventEnabled = 1;
  record.EventType = eventType;
}

}  // namespace

uint32_t EnableEvent(Library& lib, uint32_t handle, uint16_t eventType, uint16_t enable,
                     uint16_t count) {
  GateLock lock(lib.Events.Lock);
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (enable == record->EventEnabled) return kOk;
  if (count == 0) return ErrParamRange;
  if (enable == kArm) {
    Arm(lib, lock, *record, eventType, count);
  } else if (record->EventEnabled != 0) {
    Disarm(lib, lock, *record);
  }
  return kOk;
}

void DisarmEvent(Library& lib, DeviceRecord& record) {
  GateLock lock(lib.Events.Lock);
  Disarm(lib, lock, record);
}

void BeforeRecordRelease(Library& lib, DeviceRecord& record) {
  GateLock lock(lib.Events.Lock);
  // A released record has no event; a waiter still on it leaves after its slice.
  record.EventEnabled = 0;
  WaitForWaiters(lib, lock, record);
  // An event that a later open silenced is still open here: the record's
  // release must not leave its handle behind.
  if (record.EventHandle != nullptr) {
    lib.os->CloseHandle(record.EventHandle);
    record.EventHandle = nullptr;
  }
}

uint32_t CheckEvent(Library& lib, uint32_t handle, uint16_t* signalled, uint32_t timeout) {
  GateLock lock(lib.Events.Lock);
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (record->EventEnabled == 0) {
    lock.unlock();
    *signalled = 0;
    return kOk;
  }
  const uint32_t start = lib.os->GetTickCount();
  uint16_t came = 0;
  uint32_t result = ErrEventTimeout;
  if (lib.os->GetTickCount() - start <= timeout) {
    ++record->EventWaiters;
    while (record->EventEnabled != 0) {
      const OsHandle event = record->EventHandle;
      lock.unlock();
      const uint32_t outcome = lib.os->WaitForSingleObject(event, kSliceMs);
      // A null or unusable handle fails at once: the slice is slept out.
      if (outcome != os::kWaitObject0 && outcome != os::kWaitTimeout) lib.os->Sleep(kSliceMs);
      lock.lock();
      if (outcome == os::kWaitObject0) {
        lib.os->ResetEvent(record->EventHandle);
        came = 1;
        result = kOk;
        break;
      }
      if (lib.os->GetTickCount() - start > timeout) break;
    }
    // The last access to the record: after this a disarm or release may go on.
    if (--record->EventWaiters == 0) lib.Events.WaiterLeft.notify_all();
  }
  lock.unlock();
  *signalled = came;
  return result;
}

}  // namespace qmr
