// DriverProc: one entry for every operation, by function code.
#pragma once

#include <cstdint>

#include "dispatch/library.h"

namespace qmr {

// Serves `function` (its low 16 bits) with the handle argument and the
// parameter block argument as the host passed them. Returns the operation's
// result unchanged, or 27 for a code outside the table.
uint32_t DriverProc(Library& lib, uint32_t function, uintptr_t handle, uintptr_t paramBlock);

}  // namespace qmr
