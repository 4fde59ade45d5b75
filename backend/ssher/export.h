// Hands the forwarder its SSH routines: stored servers from the store and
// connections from the client. The forward module cannot name this module
// (it is built first), so the main program calls InstallForwardSlots once at
// start-up, after InitDB.
#pragma once

namespace pf::ssher {

// Sets forward::loadSSHItem to GetSSHItem and forward::newSSHConn to a
// blocking ConnectSSH whose connections listen through ListenSync.
void InstallForwardSlots();

}  // namespace pf::ssher
