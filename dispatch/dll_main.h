// The load-time entry's work on the process's state.
#pragma once

#include <cstdint>

#include "dispatch/library.h"

namespace qmr {

constexpr uint32_t kDllProcessAttach = 1;

// On every notification: remembers the module instance; on process attach
// also empties the open-device list. Records still open are left alone.
// Returns 1 for every reason.
int DllMainNotify(Library& lib, OsHandle instance, uint32_t reason);

}  // namespace qmr
