/*
 * Applies each loader notification, forwarded by the exported DllMain, to the library's shared
 * state.
 */
#include "dispatch/dll_main.h"

namespace qmr {

int DllMainNotify(Library& lib, OsHandle instance, uint32_t reason) {
  lib.ModuleInstance = instance;
  if (reason == kDllProcessAttach) lib.OpenDeviceList = nullptr;
  return 1;
}

}  // namespace qmr
