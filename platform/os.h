// The OS boundary: everything the library needs from the operating system.
//
// The core (dispatch/, device/, dio/, counter/, config_ui/) reaches the system
// only through the two interfaces below. Each entry keeps the semantics of the
// Windows call it is named after: arguments, success values, error codes. Two
// backends implement them:
//   platform/win32/  a thin pass-through to the real Windows API (qmr517.dll);
//   platform/sim/    in-memory registry, in-process kernel drivers, named events,
//                    a settable tick clock, fault injection and a headless dialog
//                    (the Linux library and the tests on both platforms).
//
// No Windows or Linux header is included here; the few Windows constants the
// core needs are spelled out below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/abi.h"

namespace qmr {

// An opaque system handle: a file, an event, a memory block, a registry key, a
// window, a module. Null is "no handle"; InvalidHandle() is the value a failed
// CreateFile returns.
using OsHandle = void*;
inline OsHandle InvalidHandle() { return reinterpret_cast<OsHandle>(static_cast<intptr_t>(-1)); }

// Predefined registry root.
inline OsHandle HkeyLocalMachine() {
  return reinterpret_cast<OsHandle>(static_cast<uintptr_t>(0x80000002u));
}

// Windows error codes the library and its backends use.
namespace err {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFileNotFound = 2;      // ERROR_FILE_NOT_FOUND
constexpr uint32_t kAccessDenied = 5;      // ERROR_ACCESS_DENIED
constexpr uint32_t kInvalidHandle = 6;     // ERROR_INVALID_HANDLE
constexpr uint32_t kNotEnoughMemory = 8;   // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kBadLength = 24;        // ERROR_BAD_LENGTH
constexpr uint32_t kTooManyCmds = 56;      // ERROR_TOO_MANY_CMDS
constexpr uint32_t kInvalidParameter = 87; // ERROR_INVALID_PARAMETER
constexpr uint32_t kMoreData = 234;        // ERROR_MORE_DATA
constexpr uint32_t kNoMoreItems = 259;     // ERROR_NO_MORE_ITEMS
constexpr uint32_t kNoAccess = 998;        // ERROR_NOACCESS
constexpr uint32_t kBadKey = 1010;         // ERROR_BADKEY
}  // namespace err

// Access masks, flags and other constants of the calls below.
namespace os {
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 1;
constexpr uint32_t kFileShareWrite = 2;
constexpr uint32_t kOpenExisting = 3;

constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kRegOptionNonVolatile = 0;
constexpr uint32_t kRegCreatedNewKey = 1;
constexpr uint32_t kRegOpenedExistingKey = 2;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

constexpr uint32_t kGmemMoveable = 0x0002;
constexpr uint32_t kGmemZeroInit = 0x0040;
constexpr uint32_t kGmemShare = 0x2000;

constexpr uint32_t kEventAllAccess = 0x1F0003;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

constexpr uint32_t kCpAcp = 0;  // the system's ANSI code page
}  // namespace os

// Base services and the registry. Every entry documents its success value and
// what it leaves for GetLastError (kernel channel, events) or returns as a
// Windows error code (registry).
class Os {
 public:
  virtual ~Os() = default;

  // --- Kernel channel --------------------------------------------------------
  // CreateFileA. Opens a device by name ("\\.\QMRIO000"). Returns the handle,
  // or InvalidHandle() with the reason left for GetLastError (2 when no driver
  // serves the name).
  virtual OsHandle CreateFile(const char* name, uint32_t access, uint32_t share,
                              uint32_t disposition, uint32_t flags) = 0;
  // DeviceIoControl, synchronous. Returns non-zero on success; `returned`
  // (never null) receives the output byte count. On failure returns 0 and
  // leaves the error for GetLastError.
  virtual int DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize,
                              void* out, uint32_t outSize, uint32_t* returned) = 0;
  // CloseHandle, for devices and events. Non-zero on success.
  virtual int CloseHandle(OsHandle handle) = 0;
  // GetLastError of the calling thread.
  virtual uint32_t GetLastError() = 0;

  // --- Registry (results are Windows error codes, 0 = success) ---------------
  // RegOpenKeyExA. 2 when the key does not exist, 5 when access is refused.
  virtual int32_t RegOpenKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                               OsHandle* result) = 0;
  // RegQueryValueExA. `type` and `data` may be null. On entry *size is the
  // buffer size; on success it holds the data size. 234 when the data is
  // longer than the buffer (*size then holds the needed size), 2 when the
  // value does not exist.
  virtual int32_t RegQueryValueEx(OsHandle key, const char* name, uint32_t* type, uint8_t* data,
                                  uint32_t* size) = 0;
  // RegCreateKeyExA (no class, default security). `disposition` may be null;
  // else it receives kRegCreatedNewKey or kRegOpenedExistingKey.
  virtual int32_t RegCreateKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                                 OsHandle* result, uint32_t* disposition) = 0;
  // RegSetValueExA.
  virtual int32_t RegSetValueEx(OsHandle key, const char* name, uint32_t type, const uint8_t* data,
                                uint32_t size) = 0;
  // RegEnumKeyExA: the name of subkey `index`. On entry *nameSize is the
  // buffer size in characters (NUL included); on success it holds the length
  // without the NUL. 259 when index is past the last subkey, 234 when the
  // buffer is too small.
  virtual int32_t RegEnumKeyEx(OsHandle key, uint32_t index, char* name, uint32_t* nameSize) = 0;
  // RegDeleteKeyA: deletes a subkey that has no subkeys of its own (5 when it
  // has some, 2 when it does not exist).
  virtual int32_t RegDeleteKey(OsHandle key, const char* subKey) = 0;
  // RegCloseKey.
  virtual int32_t RegCloseKey(OsHandle key) = 0;

  // --- Global memory ---------------------------------------------------------
  // GlobalAlloc: a block of `bytes`, zero-filled with kGmemZeroInit. Null on
  // failure.
  virtual OsHandle GlobalAlloc(uint32_t flags, size_t bytes) = 0;
  // GlobalLock: the block's address, null on failure.
  virtual void* GlobalLock(OsHandle block) = 0;
  // GlobalUnlock: non-zero while the block stays locked, 0 when unlocked.
  virtual int GlobalUnlock(OsHandle block) = 0;
  // GlobalFree: null on success, the block on failure.
  virtual OsHandle GlobalFree(OsHandle block) = 0;

  // --- Named events and time ---------------------------------------------------
  // OpenEventA. Null on failure (2 when no such event exists).
  virtual OsHandle OpenEvent(uint32_t access, int inherit, const char* name) = 0;
  // WaitForSingleObject: kWaitObject0 when signalled, kWaitTimeout after
  // `milliseconds`, kWaitFailed for a null or unusable handle (at once).
  virtual uint32_t WaitForSingleObject(OsHandle handle, uint32_t milliseconds) = 0;
  // ResetEvent. Non-zero on success.
  virtual int ResetEvent(OsHandle event) = 0;
  // Sleep: blocks the calling thread.
  virtual void Sleep(uint32_t milliseconds) = 0;
  // GetTickCount: milliseconds since start-up, 32 bits, wrapping.
  virtual uint32_t GetTickCount() = 0;

  // --- Text --------------------------------------------------------------------
  // MultiByteToWideChar: converts `srcLen` bytes (-1: up to and including the
  // NUL) into at most `dstLen` UTF-16 code units. Returns the units written,
  // 0 on failure (buffer too small included).
  virtual int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                                  char16_t* dst, int dstLen) = 0;
};

// A dialog procedure as the system calls it.
using DialogProc = intptr_t(QMR_STDCALL*)(OsHandle dialog, uint32_t message, uintptr_t wParam,
                                          intptr_t lParam);

namespace ui {
constexpr uint32_t kWmInitDialog = 0x0110;
constexpr uint32_t kWmCommand = 0x0111;
constexpr uint32_t kWmSetText = 0x000C;
constexpr uint32_t kWmGetText = 0x000D;
constexpr uint32_t kEmGetModify = 0x00B8;
constexpr uint32_t kEmSetModify = 0x00B9;
constexpr uint32_t kEmReplaceSel = 0x00C2;
constexpr uint32_t kBmGetCheck = 0x00F0;
constexpr uint32_t kBmSetCheck = 0x00F1;
constexpr uint32_t kCbAddString = 0x0143;
constexpr uint32_t kCbGetCurSel = 0x0147;
constexpr uint32_t kCbSelectString = 0x014D;
constexpr uint32_t kCbSetCurSel = 0x014E;
constexpr uint32_t kHelpIndex = 3;
constexpr uint32_t kMbOk = 0;
constexpr uint32_t kMbIconExclamation = 0x30;
}  // namespace ui

// Windows dialogs and help. Same rule: each entry keeps the Windows call's
// semantics. The sim backend implements a headless dialog that tests drive.
class DialogOs {
 public:
  virtual ~DialogOs() = default;
  // DialogBoxParamA: runs a modal dialog from template `templateId` of module
  // `instance`. Returns what EndDialog passed, -1 when the dialog cannot be
  // created.
  virtual intptr_t DialogBoxParam(OsHandle instance, int templateId, OsHandle parent,
                                  DialogProc proc, intptr_t initParam) = 0;
  virtual int EndDialog(OsHandle dialog, intptr_t result) = 0;
  virtual intptr_t SendDlgItemMessage(OsHandle dialog, int id, uint32_t message, uintptr_t wParam,
                                      intptr_t lParam) = 0;
  virtual int CheckRadioButton(OsHandle dialog, int first, int last, int check) = 0;
  virtual uint32_t IsDlgButtonChecked(OsHandle dialog, int id) = 0;
  virtual OsHandle GetDlgItem(OsHandle dialog, int id) = 0;
  virtual int EnableWindow(OsHandle window, int enable) = 0;
  virtual int WinHelp(OsHandle window, const char* file, uint32_t command, uintptr_t data) = 0;
  // MessageBoxA and SetFocus, for telling the user why a text was refused.
  virtual int MessageBox(OsHandle window, const char* text, const char* caption,
                         uint32_t type) = 0;
  virtual OsHandle SetFocus(OsHandle window) = 0;
};

}  // namespace qmr
