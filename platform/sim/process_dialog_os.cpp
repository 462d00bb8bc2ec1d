// The Linux library's dialogs: one headless dialog for the process. Without a
// script a dialog is shown, initialised and closed as by its system menu.
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"

namespace qmr {

DialogOs& ProcessDialogOs() {
  static SimDialogOs dialogs;
  return dialogs;
}

}  // namespace qmr
