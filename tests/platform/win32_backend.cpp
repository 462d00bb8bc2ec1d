#include <windows.h>

#include "platform/win32/win32_os.h"
#include "tests/platform/backend.h"

namespace qmr::test {

// The real system: the current user's registry branch, which needs no rights.
Backend MakeBackend() {
  Backend b;
  b.os = std::make_unique<Win32Os>();
  b.root = reinterpret_cast<OsHandle>(static_cast<uintptr_t>(0x80000001u));
  b.createEvent = [](Os&, const char* name) -> OsHandle {
    return ::CreateEventA(nullptr, TRUE, FALSE, name);
  };
  b.setEvent = [](Os&, OsHandle h) { ::SetEvent(h); };
  b.closeEvent = [](Os&, OsHandle h) { ::CloseHandle(h); };
  return b;
}

}  // namespace qmr::test
