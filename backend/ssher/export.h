// The forwarder's SSH routines: stored servers from the store and
// connections from the client. The forward module cannot name this module
// (it is built first); the main program puts these into forward::Deps.
#pragma once

#include <string>

#include "backend/forward/forwarder.h"
#include "backend/model/stored.h"
#include "backend/ssher/settings.h"
#include "base/error.h"

namespace pf::ssher {

// Deps::loadSSHItem: GetSSHItem.
Result<model::SSHItem> LoadExportItem(const std::string& id, const Settings& st);
// Deps::newSSHConn: a blocking ConnectSSH whose connections listen through
// ListenSync.
Result<forward::SSHConnPtr> NewExportConn(const model::SSHItem& item, const Settings& st);
// Puts both, with st, into deps.
void WireExport(forward::Deps& deps, const Settings& st);

}  // namespace pf::ssher
