/*
 * Fills forward::getNetstack by plain assignment, without a lock, so it must run before any thread
 * reads the slot.
 */
#include "sdk/gateway/relay_slot.h"

#include "backend/forward/forwarder.h"
#include "sdk/gateway/portal.h"

namespace pf::gateway {

void InstallRelayLookup() {
  forward::getNetstack = [](const Context& limit, const std::string& target) -> Result<kelpwire::spec::NetstackPtr> {
    return GetNetstack(limit, target);
  };
}

}  // namespace pf::gateway
