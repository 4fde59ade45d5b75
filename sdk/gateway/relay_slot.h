// Puts the portal-backed relay lookup into the forwarding engine's slot.
#pragma once

namespace pf::gateway {

// Makes the forwarders' relay lookup (forward::getNetstack) GetNetstack.
// Called once at start-up, before the first rule starts; until then NODREL
// exports and targets fail with "relay lookup is not available".
void InstallRelayLookup();

}  // namespace pf::gateway
