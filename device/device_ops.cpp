// Device records and the open-device list: opening, closing, the feature block.
//
// A record lives in a zero-filled block of shareable global memory, locked for
// its whole life; the list runs through Next from lib.OpenDeviceList, one
// record per device number, new records at the tail. The host holds a 32-bit
// handle per record (DeviceRecord::Handle): the record's address where
// addresses are 32 bits wide, otherwise a non-zero id. Every operation finds
// the record by walking the list, so a handle that is not open is refused like
// a null one instead of reaching freed memory.
#include "device/device_ops.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device/board_settings.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "platform/os.h"

namespace qmr {

// "Ver 3.0", "qmr517.dll", the board type code, the line and channel counts
// and the word 0x1100 at 504; everything else is 0.
#define QMR_Z10 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
#define QMR_Z50 QMR_Z10, QMR_Z10, QMR_Z10, QMR_Z10, QMR_Z10
constexpr uint8_t kFeatureBlock[kFeatureBlockSize] = {
    // 0: version text
    'V', 'e', 'r', ' ', '3', '.', '0', 0,
    // 8: file name
    'q', 'm', 'r', '5', '1', '7', '.', 'd', 'l', 'l', 0, 0, 0, 0, 0, 0,
    // 24: board type code (u32)
    84, 0, 0, 0,
    // 28..41: counts (u16): 0, 0, 0, 16 digital lines, 16 digital lines, 0, 6 channels
    0, 0, 0, 0, 0, 0, 16, 0, 16, 0, 0, 0, 6, 0,
    // 42..503: zero
    QMR_Z50, QMR_Z50, QMR_Z50, QMR_Z50, QMR_Z50, QMR_Z50, QMR_Z50, QMR_Z50, QMR_Z50, QMR_Z10, 0, 0,
    // 504: 0x1100 (u16); 506..519: zero
    0x00, 0x11};
#undef QMR_Z50
#undef QMR_Z10
static_assert(kFeatureBlock[503] == 0 && kFeatureBlock[504] == 0x00 && kFeatureBlock[505] == 0x11 &&
                  kFeatureBlock[506] == 0,
              "the word 0x1100 lies at offset 504");
static_assert(kFeatureBlock[24] == kBoardTypeCode && kFeatureBlock[40] == 6);

namespace {

// "\\.\QMRIO" and the device number with at least three digits.
constexpr size_t kChannelNameSize = 32;

bool ChannelOpen(OsHandle channel) {
  return channel != InvalidHandle() && channel != nullptr;
}

// The 32-bit value the host receives for a new record.
uint32_t NewHandle(Library& lib, DeviceRecord* record) {
  if constexpr (sizeof(void*) == 4) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
  } else {
    // A non-zero id that names no other open record, also after the counter
    // has wrapped.
    for (;;) {
      uint32_t id = ++lib.NextHandleId;
      if (id != 0 && FindRecordByHandle(lib, id) == nullptr) return id;
    }
  }
}

// Takes `record` out of the list, closes its channel when it is open, then
// unlocks and frees its block. The record is gone afterwards.
void Discard(Library& lib, DeviceRecord* record, DeviceRecord* previous) {
  if (previous == nullptr) {
    lib.OpenDeviceList = record->Next;
  } else {
    previous->Next = record->Next;
  }
  if (ChannelOpen(record->KernelChannel)) lib.os->CloseHandle(record->KernelChannel);
  OsHandle block = record->MemoryHandle;
  lib.os->GlobalUnlock(block);
  lib.os->GlobalFree(block);
}

}  // namespace

DeviceRecord* FindRecordByHandle(Library& lib, uint32_t handle) {
  if (handle == 0) return nullptr;
  for (DeviceRecord* r = lib.OpenDeviceList; r != nullptr; r = r->Next) {
    if (r->Handle == handle) return r;
  }
  return nullptr;
}

DeviceRecord* FindOpenDevice(Library& lib, uint32_t deviceNumber) {
  for (DeviceRecord* r = lib.OpenDeviceList; r != nullptr; r = r->Next) {
    if (r->DeviceNumber == deviceNumber) return r;
  }
  return nullptr;
}

DeviceRecord* AddOpenDevice(Library& lib, uint32_t deviceNumber, const BoardSettings& settings) {
  DeviceRecord* last = nullptr;
  for (DeviceRecord* r = lib.OpenDeviceList; r != nullptr; r = r->Next) {
    if (r->DeviceNumber == deviceNumber) return r;
    last = r;
  }

  OsHandle block = lib.os->GlobalAlloc(os::kGmemShare | os::kGmemZeroInit, sizeof(DeviceRecord));
  if (block == nullptr) return nullptr;
  auto* record = static_cast<DeviceRecord*>(lib.os->GlobalLock(block));
  if (record == nullptr) {
    lib.os->GlobalFree(block);
    return nullptr;
  }

  record->Settings = settings;
  record->OpenCount += 1;
  record->DeviceNumber = deviceNumber;
  record->MemoryHandle = block;
  record->Next = nullptr;
  record->Handle = NewHandle(lib, record);

  char name[kChannelNameSize];
  std::snprintf(name, sizeof name, "\\\\.\\QMRIO%03d", static_cast<int>(deviceNumber));
  record->KernelChannel =
      lib.os->CreateFile(name, os::kGenericRead | os::kGenericWrite,
                         os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting, 0);

  if (last == nullptr) {
    lib.OpenDeviceList = record;
  } else {
    last->Next = record;
  }
  return record;
}

uint32_t ReleaseOpenDevice(Library& lib, uint32_t deviceNumber, uint32_t* handleVariable) {
  DeviceRecord* previous = nullptr;
  DeviceRecord* record = lib.OpenDeviceList;
  while (record != nullptr && record->DeviceNumber != deviceNumber) {
    previous = record;
    record = record->Next;
  }
  if (record == nullptr) return 0;
  if (record->OpenCount < 2) {
    // A CheckEvent of another thread may still hold on to the record.
    BeforeRecordRelease(lib, *record);
    Discard(lib, record, previous);
  } else {
    record->OpenCount -= 1;
  }
  *handleVariable = 0;
  return 1;
}

uint32_t ResetDeviceState(DeviceRecord& record) {
  if (record.Settings.BoardID != kBoardTypeCode) return Composed(record, ErrBoardMismatch);
  for (int ch = 0; ch < kChannelCount; ++ch) {
    record.EventFirstRead[ch] = 0;
    record.EventOverflows[ch] = 0;
    record.EventLastCount[ch] = 0;
    record.FreqOverflows[ch] = 0;
    record.FreqLastCount[ch] = 0;
    record.FreqLastTick[ch] = 0;
    record.FreqLastTotal[ch] = 0;
    record.ChannelMode[ch] = 0;
  }
  record.DoShadow[0] = 0;
  record.DoShadow[1] = 0;
  record.GeneratorMask = 0;
  return kOk;
}

uint32_t DeviceOpen(Library& lib, uint32_t deviceNumber, uint32_t* handleOut) {
  lib.CurrentDeviceNumber = static_cast<int32_t>(deviceNumber);
  BoardSettings settings;
  if (ReadBoardSettings(lib, settings) != 0) return ErrSettingsRead;

  DeviceRecord* record = FindOpenDevice(lib, deviceNumber);
  if (record != nullptr) {
    record->OpenCount += 1;
  } else {
    record = AddOpenDevice(lib, deviceNumber, settings);
    if (record == nullptr) return ErrRecordAlloc;
    if (!ChannelOpen(record->KernelChannel)) {
      // The new record is the list's tail.
      DeviceRecord* previous = nullptr;
      for (DeviceRecord* r = lib.OpenDeviceList; r != record; r = r->Next) previous = r;
      Discard(lib, record, previous);
      return ErrKernelOpen;
    }
    ResetDeviceState(*record);
  }
  record->EventEnabled = 0;
  *handleOut = record->Handle;
  return kOk;
}

uint32_t DeviceClose(Library& lib, uint32_t* handleVariable) {
  if (handleVariable == nullptr) return ErrNullHandle;
  DeviceRecord* record = FindRecordByHandle(lib, *handleVariable);
  if (record == nullptr) return ErrNullHandle;
  if (record->EventEnabled == 1) DisarmEvent(lib, *record);
  ReleaseOpenDevice(lib, record->DeviceNumber, handleVariable);
  return kOk;
}

uint32_t DeviceGetFeatures(Library& lib, uint32_t handle, void* buffer, uint16_t /*size*/) {
  DeviceRecord* record = FindRecordByHandle(lib, handle);
  if (record == nullptr) return ErrNullHandle;
  if (record->Settings.BoardID != kBoardTypeCode) return Composed(*record, ErrBoardMismatch);
  std::memcpy(buffer, kFeatureBlock, kFeatureBlockSize);
  return kOk;
}

}  // namespace qmr
