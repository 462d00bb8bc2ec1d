#include "platform/win32/win32_os.h"
#include "tests/platform/registry_backend.h"

namespace qmr::test {

// The real registry: the current user's branch, which needs no rights.
RegistryBackend MakeRegistryBackend() {
  return {std::make_unique<Win32Os>(),
          reinterpret_cast<OsHandle>(static_cast<uintptr_t>(0x80000001u))};
}

}  // namespace qmr::test
