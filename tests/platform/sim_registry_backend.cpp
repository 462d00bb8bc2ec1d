/*
 * Pairs a freshly made simulated OS with the simulated current-user root, for registry tests.
 */
#include "platform/sim/sim_os.h"
#include "tests/platform/registry_backend.h"

namespace qmr::test {

RegistryBackend MakeRegistryBackend() {
  return {std::make_unique<SimOs>(), sim::HkeyCurrentUser()};
}

}  // namespace qmr::test
