// <windows.h> names the ANSI entries by macros (CreateFile for CreateFileA);
// the boundary's methods carry the plain names, so the macros go.
#include <windows.h>
#undef CreateFile
#undef RegOpenKeyEx
#undef RegQueryValueEx
#undef RegCreateKeyEx
#undef RegSetValueEx
#undef RegEnumKeyEx
#undef RegDeleteKey
#undef OpenEvent

#include "platform/win32/win32_os.h"

namespace qmr {

namespace {

// MultiByteToWideChar below passes its char16_t buffer to Windows as wchar_t, which works only
// while both have the same width.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 code units on Windows");
static_assert(sizeof(DWORD) == sizeof(uint32_t));

HKEY Key(OsHandle key) {
  return static_cast<HKEY>(key);
}

}  // namespace

OsHandle Win32Os::CreateFile(const char* name, uint32_t access, uint32_t share,
                             uint32_t disposition, uint32_t flags) {
  // Failure is INVALID_HANDLE_VALUE, not null, so a null test does not detect it. Null security
  // attributes keep the handle from being inherited by child processes.
  return ::CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
}

int Win32Os::DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize,
                             void* out, uint32_t outSize, uint32_t* returned) {
  // DWORD and uint32_t have equal size but are distinct types, so a pointer to one cannot stand
  // for the other; counts go through a DWORD local here and in the registry methods.
  DWORD got = 0;
  // The const_cast only satisfies the Win32 signature. The count is stored on failure too, so
  // returned must not be null.
  const BOOL ok =
      ::DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
  *returned = got;
  return ok ? 1 : 0;
}

int Win32Os::CloseHandle(OsHandle handle) {
  return ::CloseHandle(handle) ? 1 : 0;
}

uint32_t Win32Os::GetLastError() {
  return ::GetLastError();
}

int32_t Win32Os::RegOpenKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                              OsHandle* result) {
  // Starting from null means an open that fails without storing a key gives the caller null.
  HKEY opened = nullptr;
  const LONG rc = ::RegOpenKeyExA(Key(key), subKey, options, sam, &opened);
  *result = opened;
  return rc;
}

int32_t Win32Os::RegQueryValueEx(OsHandle key, const char* name, uint32_t* type, uint8_t* data,
                                 uint32_t* size) {
  DWORD t = 0;
  // The size is the capacity in bytes going in and the value's length coming out. A 10-byte value
  // read into a 4-byte buffer gives ERROR_MORE_DATA and a size of 10.
  DWORD s = size ? *size : 0;
  const LONG rc =
      ::RegQueryValueExA(Key(key), name, nullptr, type ? &t : nullptr, data, size ? &s : nullptr);
  if (type) *type = t;
  if (size) *size = s;
  return rc;
}

int32_t Win32Os::RegCreateKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                                OsHandle* result, uint32_t* disposition) {
  HKEY created = nullptr;
  DWORD d = 0;
  const LONG rc = ::RegCreateKeyExA(Key(key), subKey, 0, nullptr, options, sam, nullptr, &created,
                                    disposition ? &d : nullptr);
  *result = created;
  // On failure the disposition keeps the caller's old value, while the key result above is written
  // either way.
  if (disposition && rc == ERROR_SUCCESS) *disposition = d;
  return rc;
}

int32_t Win32Os::RegSetValueEx(OsHandle key, const char* name, uint32_t type, const uint8_t* data,
                               uint32_t size) {
  return ::RegSetValueExA(Key(key), name, 0, type, data, size);
}

int32_t Win32Os::RegEnumKeyEx(OsHandle key, uint32_t index, char* name, uint32_t* nameSize) {
  // The size counts the terminator going in but not coming out: capacity 256 and key "abc" give 3.
  // A loop over indexes must restore the capacity before each call.
  DWORD s = nameSize ? *nameSize : 0;
  const LONG rc = ::RegEnumKeyExA(Key(key), index, name, nameSize ? &s : nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
  if (nameSize) *nameSize = s;
  return rc;
}

int32_t Win32Os::RegDeleteKey(OsHandle key, const char* subKey) {
  return ::RegDeleteKeyA(Key(key), subKey);
}

int32_t Win32Os::RegCloseKey(OsHandle key) {
  return ::RegCloseKey(Key(key));
}

OsHandle Win32Os::GlobalAlloc(uint32_t flags, size_t bytes) {
  return ::GlobalAlloc(flags, bytes);
}

void* Win32Os::GlobalLock(OsHandle block) {
  return ::GlobalLock(block);
}

int Win32Os::GlobalUnlock(OsHandle block) {
  // A 0 here is also the normal result when the last lock is released; GetLastError then tells
  // that case from a failure.
  return ::GlobalUnlock(block) ? 1 : 0;
}

OsHandle Win32Os::GlobalFree(OsHandle block) {
  // Null means success; on failure the same handle comes back.
  return ::GlobalFree(block);
}

OsHandle Win32Os::OpenEvent(uint32_t access, int inherit, const char* name) {
  return ::OpenEventA(access, inherit ? TRUE : FALSE, name);
}

uint32_t Win32Os::WaitForSingleObject(OsHandle handle, uint32_t milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

int Win32Os::ResetEvent(OsHandle event) {
  return ::ResetEvent(event) ? 1 : 0;
}

void Win32Os::Sleep(uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

uint32_t Win32Os::GetTickCount() {
  // The count wraps to 0 after about 49.7 days. Unsigned subtraction still works across one wrap:
  // 5 - 0xFFFFFFFB is 10.
  return ::GetTickCount();
}

int Win32Os::MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                                 char16_t* dst, int dstLen) {
  // With dstLen 0 nothing is written and the result is the number of units needed.
  return ::MultiByteToWideChar(codePage, flags, src, srcLen, reinterpret_cast<wchar_t*>(dst),
                               dstLen);
}

Os& ProcessOs() {
  static Win32Os os;
  return os;
}

}  // namespace qmr
