// The dialog calls on the real Windows API (ANSI entries).
#pragma once

#include "platform/os.h"

namespace qmr {

// Holds no data, so one instance can serve several dialogs at once. The window handles stay the
// property of Windows.
class Win32DialogOs : public DialogOs {
 public:
  intptr_t DialogBoxParam(OsHandle instance, int templateId, OsHandle parent, DialogProc proc,
                          intptr_t initParam) override;
  int EndDialog(OsHandle dialog, intptr_t result) override;
  intptr_t SendDlgItemMessage(OsHandle dialog, int id, uint32_t message, uintptr_t wParam,
                              intptr_t lParam) override;
  int CheckRadioButton(OsHandle dialog, int first, int last, int check) override;
  // Gives a button state, not a plain boolean: 0 unchecked, 1 checked, 2 indeterminate.
  uint32_t IsDlgButtonChecked(OsHandle dialog, int id) override;
  OsHandle GetDlgItem(OsHandle dialog, int id) override;
  // Non-zero means the window was disabled before the call; it does not report success.
  int EnableWindow(OsHandle window, int enable) override;
  int WinHelp(OsHandle window, const char* file, uint32_t command, uintptr_t data) override;
  int MessageBox(OsHandle window, const char* text, const char* caption, uint32_t type) override;
  // Returns the window that had the focus before, or null.
  OsHandle SetFocus(OsHandle window) override;
};

}  // namespace qmr
