// The process's one library. It is built on first use, on the backend linked
// into this build, in the state the process attach leaves: the system's load
// notification (DllMain) then only records the module instance, and where no
// loader sends one the first call finds the library ready all the same.
#include "dispatch/library.h"

namespace qmr {

Library& ProcessLibrary() {
  static Library lib(ProcessOs(), ProcessDialogOs());
  return lib;
}

}  // namespace qmr
