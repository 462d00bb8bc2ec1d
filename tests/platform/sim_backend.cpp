/*
 * Supplies the tests with a fresh SimOs rooted at the current user's key, reaching SimOs's own
 * event calls by casting down from Os.
 */
#include "platform/sim/sim_os.h"
#include "tests/platform/backend.h"

namespace qmr::test {

Backend MakeBackend() {
  Backend b;
  b.os = std::make_unique<SimOs>();
  b.root = sim::HkeyCurrentUser();
  b.createEvent = [](Os& os, const char* name) {
    return static_cast<SimOs&>(os).CreateEvent(1, 0, name);
  };
  b.setEvent = [](Os& os, OsHandle h) { static_cast<SimOs&>(os).SetEvent(h); };
  b.closeEvent = [](Os& os, OsHandle h) { os.CloseHandle(h); };
  return b;
}

}  // namespace qmr::test
