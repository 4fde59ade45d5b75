/*
 * Runs an in-process gRPC server whose two service objects share one Impl. Each handler first
 * records the call, then takes a copy of its scripted function under the mutex and runs it with
 * the mutex released. The setters and Calls lock the same mutex, so a test can change the script
 * or read the record while calls are running. Start hands out a gateway only once its server is
 * listening, and the destructor stops the server before the state its handlers use goes away.
 */
#include "tests/fakes/fake_gateway.h"

#include <grpc/grpc_security_constants.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace pf::fakes {

namespace {

Result<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + " failed");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

class FakeGateway::Impl {
 public:
  void Record(grpc::ServerContext* ctx, const std::string& method, const google::protobuf::Message& req) {
    // The entry is built before the lock is taken, so concurrent calls wait for each other only
    // during the push.
    Call c;
    c.method = method;
    // gRPC hands out metadata as views into the call's memory with no terminating zero, so each is
    // copied by pointer and length.
    for (const auto& [k, v] : ctx->client_metadata())
      c.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    c.request = req.SerializeAsString();
    if (auto auth = ctx->auth_context()) {
      // A peer without a certificate has no such property, as in plain text, and peerCommonName
      // then stays empty.
      auto cn = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
      if (!cn.empty()) c.peerCommonName.assign(cn.front().data(), cn.front().size());
    }
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  template <class Fn>
  Fn Get(const Fn& fn) {
    // Returning a copy lets the handler block, or call back into the gateway, without holding mu.
    // A function replaced meanwhile takes effect from the next call.
    std::lock_guard lock(mu);
    return fn;
  }

  class PkgService final : public sys::PackageManager::Service {
   public:
    explicit PkgService(Impl* o) : o_(o) {}
    grpc::Status QueryApplication(grpc::ServerContext* ctx, const sys::QueryApplicationRequest* req,
                                  sys::QueryApplicationResponse* rep) override {
      o_->Record(ctx, "/cloud.tovrile.apis.sys.PackageManager/QueryApplication", *req);
      auto fn = o_->Get(o_->queryApplication);
      return fn ? fn(*req, rep) : grpc::Status::OK;
    }
    grpc::Status Install(grpc::ServerContext* ctx, const sys::InstallRequest* req, google::protobuf::Empty*) override {
      o_->Record(ctx, "/cloud.tovrile.apis.sys.PackageManager/Install", *req);
      // The handler with the context wins: install is consulted only while installCall is empty.
      if (auto call = o_->Get(o_->installCall)) return call(ctx, *req);
      auto fn = o_->Get(o_->install);
      return fn ? fn(*req) : grpc::Status::OK;
    }

   private:
    Impl* o_;
  };

  class DeviceService final : public common::EndDeviceService::Service {
   public:
    explicit DeviceService(Impl* o) : o_(o) {}
    grpc::Status ListEndDevices(grpc::ServerContext* ctx, const common::ListEndDeviceRequest* req,
                                common::ListEndDeviceReply* rep) override {
      o_->Record(ctx, "/cloud.tovrile.apis.common.EndDeviceService/ListEndDevices", *req);
      auto fn = o_->Get(o_->listEndDevices);
      return fn ? fn(*req, rep) : grpc::Status::OK;
    }

   private:
    Impl* o_;
  };

  std::mutex mu;
  std::vector<Call> calls;
  QueryApplicationFn queryApplication;
  InstallFn install;
  InstallCallFn installCall;
  ListEndDevicesFn listEndDevices;
  PkgService pkg{this};
  DeviceService devices{this};
  // Declared after the services because members are destroyed in reverse order and a server must
  // not outlive the services registered with it.
  std::unique_ptr<grpc::Server> server;
  std::once_flag shutdown;
};

Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(const Options& opts) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (opts.tls) {
    auto cert = Slurp(opts.certPath);
    if (!cert) return Fail(cert.error());
    auto key = Slurp(opts.keyPath);
    if (!key) return Fail(key.error());
    auto ca = Slurp(opts.clientCaPath);
    if (!ca) return Fail(ca.error());
    // The handshake itself fails for a client without a certificate that chains to pem_root_certs,
    // so such a call never reaches Record.
    grpc::SslServerCredentialsOptions so(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    so.pem_root_certs = *ca;
    so.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(so);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  std::unique_ptr<FakeGateway> g(new FakeGateway());
  g->impl_ = std::make_unique<Impl>();
  g->target_ = "unix://" + opts.socketPath;
  grpc::ServerBuilder b;
  b.AddListeningPort(g->target_, creds);
  b.RegisterService(&g->impl_->pkg);
  b.RegisterService(&g->impl_->devices);
  g->impl_->server = b.BuildAndStart();
  // BuildAndStart reports failure as a null server. The destructor then runs on this half-built
  // object, which is why Shutdown tests for null.
  if (!g->impl_->server) return Fail("fake gateway: cannot listen on " + g->target_);
  return g;
}

FakeGateway::~FakeGateway() { Shutdown(); }

void FakeGateway::Shutdown() {
  if (!impl_ || !impl_->server) return;
  std::call_once(impl_->shutdown, [this] {
    // Running calls get 100 ms to finish before they are cancelled. Cancelling does not interrupt
    // a handler's thread, so a blocking handler has to watch its context.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    impl_->server->Wait();
  });
}

void FakeGateway::OnQueryApplication(QueryApplicationFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->queryApplication = std::move(fn);
}
void FakeGateway::OnInstall(InstallFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->install = std::move(fn);
}
void FakeGateway::OnInstallCall(InstallCallFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->installCall = std::move(fn);
}
void FakeGateway::OnListEndDevices(ListEndDevicesFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->listEndDevices = std::move(fn);
}

std::vector<FakeGateway::Call> FakeGateway::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace pf::fakes
