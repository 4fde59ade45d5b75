/*
 * Connects the forwarder to stored SSH servers through two callbacks, one loading a server item
 * and one opening a connection to it. The opened connection is wrapped in an adapter that passes
 * Close and Listen on, using the blocking variants throughout, so the calling thread waits for the
 * login and for each listen request.
 */
#include "backend/ssher/export.h"

#include "backend/forward/forwarder.h"
#include "backend/ssher/client.h"
#include "backend/ssher/ssh.h"
#include "backend/ssher/store.h"

namespace pf::ssher {

namespace {

// The forwarder's view of a connection; it calls it from its blocking pool.
class ExportConn final : public forward::SSHConn {
 public:
  explicit ExportConn(SSHConnPtr c) : c_(std::move(c)) {}
  Status Close() override { return c_->Close(); }
  Result<kelpwire::spec::ListenerPtr> Listen(const std::string& network, const std::string& address) override {
    return c_->ListenSync(network, address);
  }

 private:
  SSHConnPtr c_;
};

}  // namespace

Result<model::SSHItem> LoadExportItem(const std::string& id, const Settings& st) { return GetSSHItem(id, st); }

Result<forward::SSHConnPtr> NewExportConn(const model::SSHItem& item, const Settings& st) {
  auto c = ConnectSync(LoginFor(item), st);
  if (!c) return Fail(c.error());
  return std::make_shared<ExportConn>(std::move(*c));
}

void WireExport(forward::Deps& deps, const Settings& st) {
  // Both callbacks capture st by copy, so they do not depend on the caller's settings object
  // staying alive.
  deps.loadSSHItem = [st](const std::string& id) { return LoadExportItem(id, st); };
  deps.newSSHConn = [st](const model::SSHItem& item) { return NewExportConn(item, st); };
}

}  // namespace pf::ssher
