// The registry the semantics tests run against: the sim backend's in-memory
// registry, or the real one through Win32Os (under Wine). Each backend gives a
// fresh Os per test and a root under which the tests may use one scratch key.
#pragma once

#include <memory>

#include "platform/os.h"

namespace qmr::test {

struct RegistryBackend {
  std::unique_ptr<Os> os;
  OsHandle root;
};

RegistryBackend MakeRegistryBackend();

}  // namespace qmr::test
