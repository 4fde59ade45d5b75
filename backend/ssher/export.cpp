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

Result<model::SSHItem> LoadExportItem(const std::string& id) { return GetSSHItem(id); }

Result<forward::SSHConnPtr> NewExportConn(const model::SSHItem& item) {
  auto c = ConnectSync(LoginFor(item));
  if (!c) return Fail(c.error());
  return std::make_shared<ExportConn>(std::move(*c));
}

}  // namespace pf::ssher
