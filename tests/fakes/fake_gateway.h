// A stand-in for the platform API gateway: a real gRPC server on a Unix
// socket, over TLS that requires and verifies a client certificate, or in
// plain text (the override address). It serves PackageManager and
// EndDeviceService with scripted answers and records every call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/end_device.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"

namespace pf::fakes {

namespace common = cloud::tovrile::apis::common;
namespace sys = cloud::tovrile::apis::sys;

class FakeGateway {
 public:
  struct Options {
    std::string socketPath = {};  // a file path; the server creates the socket
    bool tls = true;
    // With tls: the server's certificate and key, and the CA that client
    // certificates must chain to.
    std::string certPath = {}, keyPath = {}, clientCaPath = {};
  };

  struct Call {
    std::string method;  // full method name
    std::multimap<std::string, std::string> metadata;
    std::string request;         // the request's wire bytes
    std::string peerCommonName;  // the client certificate's CN (TLS only)
  };

  using QueryApplicationFn =
      std::function<grpc::Status(const sys::QueryApplicationRequest&, sys::QueryApplicationResponse*)>;
  using InstallFn = std::function<grpc::Status(const sys::InstallRequest&)>;
  // The same with the call's context, to see the caller's deadline.
  using InstallCallFn = std::function<grpc::Status(grpc::ServerContext*, const sys::InstallRequest&)>;
  using ListEndDevicesFn =
      std::function<grpc::Status(const common::ListEndDeviceRequest&, common::ListEndDeviceReply*)>;

  static Result<std::unique_ptr<FakeGateway>> Start(const Options& opts);
  ~FakeGateway();

  // "unix://" and the socket path: what a client dials.
  const std::string& Target() const { return target_; }

  // Scripted answers; until set, each method answers with an empty reply.
  // Handlers run on the server's threads and may block.
  void OnQueryApplication(QueryApplicationFn fn);
  void OnInstall(InstallFn fn);
  void OnInstallCall(InstallCallFn fn);
  void OnListEndDevices(ListEndDevicesFn fn);

  std::vector<Call> Calls() const;
  // Ends pending calls and closes the socket; also done on destruction.
  void Shutdown();

  class Impl;

 private:
  FakeGateway() = default;
  std::unique_ptr<Impl> impl_;
  std::string target_;
};

}  // namespace pf::fakes
