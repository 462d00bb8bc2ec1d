// The configuration and About dialogs, and the kernel service registration.
#pragma once

#include <cstdint>

#include "dispatch/library.h"

namespace qmr {

// Dialog template ids.
constexpr int kConfigDialogTemplate = 100;
constexpr int kAboutDialogTemplate = 101;

int32_t DeviceConfig(Library& lib, int32_t deviceNumber, uint32_t boardId, OsHandle parent);
intptr_t ConfigDialogProc(Library& lib, OsHandle dialog, uint32_t message, uintptr_t wParam,
                          intptr_t lParam);
intptr_t AboutDialogProc(Library& lib, OsHandle dialog, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);
int32_t ParseRadixText(const char* text, int32_t radix);
uint32_t RegisterKernelService(Library& lib);

}  // namespace qmr
