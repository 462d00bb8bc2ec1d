// The backend the semantics tests run against: the sim backend, or the real
// system through Win32Os (under Wine). Each backend gives a fresh Os per test,
// a registry root under which the tests may use one scratch key, and the
// driver's side of a named event (which the library only opens).
#pragma once

#include <functional>
#include <memory>

#include "platform/os.h"

namespace qmr::test {

struct Backend {
  std::unique_ptr<Os> os;
  OsHandle root;
  // Creates a manual-reset, non-signalled named event as the port I/O driver
  // does; returns the creator's handle, closed with closeEvent.
  std::function<OsHandle(Os& os, const char* name)> createEvent;
  std::function<void(Os& os, OsHandle creator)> setEvent;
  std::function<void(Os& os, OsHandle creator)> closeEvent;
};

Backend MakeBackend();

}  // namespace qmr::test
