// Result codes of every operation.
#pragma once

#include <cstdint>

namespace qmr {

// The fixed underlying type matches the 32-bit results of the exports. Hosts receive these numbers
// unchanged, so existing values must stay as they are, gaps included.
enum Result : uint32_t {
  kOk = 0,
  ErrRecordAlloc = 1,
  ErrSettingsRead = 2,
  ErrNullHandle = 3,
  ErrChannelRange = 7,
  ErrParamRange = 10,
  ErrBoardMismatch = 24,
  ErrNoElapsedTime = 25,
  ErrKernelOpen = 26,
  ErrUnknownFunction = 27,
  ErrFrequencyRange = 32,
  ErrEventTimeout = 41,
  ErrIoUnspecified = 100,
  ErrIoNotFound = 101,
  ErrIoBadHandle = 102,
  ErrIoBusy = 103,
  ErrIoNoAccess = 105,
  ErrIoOther = 106,
};

}  // namespace qmr
