/*
 * Forwards dialog calls to the ANSI entries of the Windows API, casting opaque handles and
 * fixed-width integers to the Win32 types on the way. Results go back as Windows gave them, and no
 * state is kept between calls. ProcessDialogOs hands out one shared instance through the DialogOs
 * interface.
 */
#include "platform/win32/win32_dialog.h"

#include <windows.h>
// The A/W name macros would rename the DialogOs members defined below.
#undef DialogBoxParam
#undef SendDlgItemMessage
#undef WinHelp
#undef MessageBox

#include "dispatch/library.h"

namespace qmr {
namespace {

HWND Window(OsHandle h) {
  return static_cast<HWND>(h);
}

}  // namespace

// DialogProc and DLGPROC have the same parameters and the same convention.
static_assert(sizeof(DialogProc) == sizeof(DLGPROC));

intptr_t Win32DialogOs::DialogBoxParam(OsHandle instance, int templateId, OsHandle parent,
                                       DialogProc proc, intptr_t initParam) {
  // MAKEINTRESOURCEA carries the integer template id in the name pointer. The call is modal: it
  // returns once the dialog has ended, with the value passed to EndDialog, or -1 if the dialog
  // could not be created.
  return ::DialogBoxParamA(static_cast<HINSTANCE>(instance), MAKEINTRESOURCEA(templateId),
                           Window(parent), reinterpret_cast<DLGPROC>(proc),
                           static_cast<LPARAM>(initParam));
}

int Win32DialogOs::EndDialog(OsHandle dialog, intptr_t result) {
  // This only marks the dialog for closing; it is destroyed after the dialog procedure returns.
  return ::EndDialog(Window(dialog), static_cast<INT_PTR>(result));
}

intptr_t Win32DialogOs::SendDlgItemMessage(OsHandle dialog, int id, uint32_t message,
                                           uintptr_t wParam, intptr_t lParam) {
  return ::SendDlgItemMessageA(Window(dialog), id, message, static_cast<WPARAM>(wParam),
                               static_cast<LPARAM>(lParam));
}

int Win32DialogOs::CheckRadioButton(OsHandle dialog, int first, int last, int check) {
  // Windows clears the whole range first to last before checking one button, so a group needs
  // consecutive ids.
  return ::CheckRadioButton(Window(dialog), first, last, check);
}

uint32_t Win32DialogOs::IsDlgButtonChecked(OsHandle dialog, int id) {
  return ::IsDlgButtonChecked(Window(dialog), id);
}

OsHandle Win32DialogOs::GetDlgItem(OsHandle dialog, int id) {
  return ::GetDlgItem(Window(dialog), id);
}

int Win32DialogOs::EnableWindow(OsHandle window, int enable) {
  return ::EnableWindow(Window(window), enable);
}

int Win32DialogOs::WinHelp(OsHandle window, const char* file, uint32_t command, uintptr_t data) {
  return ::WinHelpA(Window(window), file, command, static_cast<ULONG_PTR>(data));
}

int Win32DialogOs::MessageBox(OsHandle window, const char* text, const char* caption,
                              uint32_t type) {
  return ::MessageBoxA(Window(window), text, caption, type);
}

OsHandle Win32DialogOs::SetFocus(OsHandle window) {
  return ::SetFocus(Window(window));
}

DialogOs& ProcessDialogOs() {
  // Built on the first call; C++11 makes that initialisation thread-safe.
  static Win32DialogOs dialogs;
  return dialogs;
}

}  // namespace qmr
