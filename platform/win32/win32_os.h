// The OS boundary on the real Windows API (ANSI entries): each call passes
// straight through, with the Windows semantics os.h documents.
#pragma once

#include "platform/os.h"

namespace qmr {

// Owns none of the handles it returns. The caller releases each with the matching call:
// CloseHandle for files and events, RegCloseKey for opened keys, GlobalFree for memory blocks.
class Win32Os : public Os {
 public:
  OsHandle CreateFile(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags) override;
  int DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                      uint32_t outSize, uint32_t* returned) override;
  int CloseHandle(OsHandle handle) override;
  // Meaningful only right after a failed call on the same thread, since a later call may overwrite
  // the code.
  uint32_t GetLastError() override;

  // The registry methods return their error code directly, 0 for success, so GetLastError is not
  // the place to look after them.
  int32_t RegOpenKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                       OsHandle* result) override;
  int32_t RegQueryValueEx(OsHandle key, const char* name, uint32_t* type, uint8_t* data,
                          uint32_t* size) override;
  int32_t RegCreateKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                         OsHandle* result, uint32_t* disposition) override;
  int32_t RegSetValueEx(OsHandle key, const char* name, uint32_t type, const uint8_t* data,
                        uint32_t size) override;
  int32_t RegEnumKeyEx(OsHandle key, uint32_t index, char* name, uint32_t* nameSize) override;
  int32_t RegDeleteKey(OsHandle key, const char* subKey) override;
  int32_t RegCloseKey(OsHandle key) override;

  OsHandle GlobalAlloc(uint32_t flags, size_t bytes) override;
  // Locks on a movable block are counted, so each successful lock needs its own GlobalUnlock.
  void* GlobalLock(OsHandle block) override;
  int GlobalUnlock(OsHandle block) override;
  OsHandle GlobalFree(OsHandle block) override;

  OsHandle OpenEvent(uint32_t access, int inherit, const char* name) override;
  // Success is 0 (signalled); a timeout gives 258, so the result must not be tested as a boolean.
  uint32_t WaitForSingleObject(OsHandle handle, uint32_t milliseconds) override;
  // Needed for manual-reset events, which stay signalled after a wait.
  int ResetEvent(OsHandle event) override;
  void Sleep(uint32_t milliseconds) override;
  uint32_t GetTickCount() override;

  int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                          char16_t* dst, int dstLen) override;
};

}  // namespace qmr
