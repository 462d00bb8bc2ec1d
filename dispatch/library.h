// The library's process-wide state, in one object. A Library constructed on a
// backend is as the process finds it right after the library was loaded.
//
// The exports work on the process's one instance (ProcessLibrary()); tests make
// a fresh Library per case on a backend of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "device/board_settings.h"
#include "platform/os.h"

namespace qmr {

struct DeviceRecord;

// The configuration dialog's process-wide values.
struct DialogState {
  OsHandle RecordMemory;     // the working record's memory block, null when none
  BoardSettings* Record;     // its locked address
  char Text[20];             // the text buffer of all number/text conversions
  int32_t DeviceNumber;      // the device number the dialog saves under
};

// Keeps a CheckEvent waiting in one thread and a disarm, a re-arm or a record
// release in another apart: EnableEvent, CheckEvent, DisarmEvent and
// BeforeRecordRelease (dio/) work on a record's event fields under `Lock`; a
// waiter counts itself in its record's EventWaiters while it holds on to the
// record, and whoever is about to close the event handle or release the
// record waits on `WaiterLeft` until none is left.
struct EventGate {
  std::mutex Lock;
  std::condition_variable WaiterLeft;
};

struct Library {
  Library(Os& backend, DialogOs& dialogs) : os(&backend), ui(&dialogs) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  Os* os;
  DialogOs* ui;

  OsHandle ModuleInstance = nullptr;
  DeviceRecord* OpenDeviceList = nullptr;
  int32_t CurrentDeviceNumber = 0;
  uint32_t ConfiguredBoardId = 0;
  // The most recent PWM time base set on any channel (each channel keeps its
  // own in its record).
  float PwmClock = 0.0f;
  DialogState Dialog = {};
  // Source of handle ids on builds whose addresses are wider than 32 bits.
  uint32_t NextHandleId = 0;
  EventGate Events;
};

// The process's one library, on the backend linked into this build
// (ProcessOs/ProcessDialogOs).
Library& ProcessLibrary();

// Provided by the backend linked into the product (platform/sim or platform/win32).
Os& ProcessOs();
DialogOs& ProcessDialogOs();

}  // namespace qmr
