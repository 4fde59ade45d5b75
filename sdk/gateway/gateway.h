// The connection to the platform API gateway and its client bundle.
//
// The gateway is gRPC over TLS on a local Unix socket, with the application's
// certificate as client credential; JVKAPP_API_GATEWAY_ADDRESS redirects the
// dial to another target in plain text (development boxes and tests).
//
// Everything here blocks the calling thread (credential files, the wait for
// the connection): call it at start-up or from the blocking pool, never from
// an I/O thread.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/box.grpc.pb.h"
#include "common/end_device.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/dorvex.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace pf::gateway {

namespace common = cloud::tovrile::apis::common;
namespace sys = cloud::tovrile::apis::sys;

// Platform paths, with the box's fixed locations as defaults. The main
// program passes them in; tests and local runs point them elsewhere.
struct Settings {
  std::string caPath = "/jvkapp/run/certs/box.crt";
  std::string appCertPath = "/jvkapp/run/certs/app.crt";
  std::string appKeyPath = "/jvkapp/run/certs/app.key";
  std::string runtimeSocketPath = "unix:///jvkapp/run/sys/jvk-apis.socket";
  std::string portalSocketPath = "unix:///jvkapp/run/sys/portal-server.socket";
  // While a dial waits for the gateway, a line is logged this often, so a
  // start-up that hangs on the platform shows why.
  std::chrono::milliseconds dialWaitLogEvery = std::chrono::seconds(30);
};

// Read afresh at every dial; unset and empty are the same.
inline constexpr const char* kGatewayAddressEnv = "JVKAPP_API_GATEWAY_ADDRESS";

using ClientCred = std::shared_ptr<grpc::ChannelCredentials>;

// TLS client credentials: the certificate and key (checked as a pair here,
// since gRPC accepts a mismatched key and then never connects) as the client
// certificate, and the CA file's certificates as the only trusted roots. The
// gateway's chain is verified against those roots; no host name is matched,
// as a local socket has none.
Result<ClientCred> BuildClientCredOption(const std::string& caPath, const std::string& keyPath,
                                         const std::string& certPath);

// Opens a connection of its own to the gateway (or the override target, in
// plain text, ignoring cred) and waits until it is ready for calls. It keeps
// waiting through refused or failing attempts and ends only when ready, when
// ctx ends (with ctx's error), or at once for a target gRPC cannot use.
// The gateway is s.runtimeSocketPath.
Result<std::shared_ptr<grpc::Channel>> dialConn(const Context& ctx, const ClientCred& cred, const Settings& s);

// One connection and the platform clients bound to it. The clients may be
// used concurrently.
struct APIGateway {
  std::shared_ptr<grpc::Channel> conn;
  ClientCred cred;  // kept also when the override made the dial plain text
  std::unique_ptr<common::BoxService::Stub> Box;
  std::unique_ptr<common::UserManager::Stub> Users;
  std::unique_ptr<common::EndDeviceService::Stub> Devices;
  std::unique_ptr<common::PermissionManager::Stub> Permisions;
  std::unique_ptr<common::PeripheralDeviceService::Stub> PeripheralDevice;
  std::unique_ptr<common::FileTransferService::Stub> FileTransfer;
  std::unique_ptr<sys::PackageManager::Stub> PkgManager;
  std::unique_ptr<sys::AccessControlerService::Stub> AccessControler;
  std::unique_ptr<sys::BtrfsUtil::Stub> Btrfs;
  std::unique_ptr<sys::DirMonitor::Stub> DirMonitor;
  std::unique_ptr<common::MessageService::Stub> Message;
  std::unique_ptr<sys::Dorvex::Stub> Dorvex;
  std::unique_ptr<sys::VersionInfoService::Stub> Version;

  // Drops the clients and the connection; the transport closes once no
  // call is left on it. The bundle is unusable afterwards.
  Status Close();
};

// Credentials from the files of s (always, also under the override),
// then dialConn, then the thirteen clients. Errors are those of the failing
// step, unchanged.
Result<std::unique_ptr<APIGateway>> NewAPIGateway(const Context& ctx, const Settings& s);

// A failed call as an error: "rpc error: code = <Code> desc = <message>".
// The code is kept: Error::Code() is a std::error_code in RpcCategory().
Error RpcError(const grpc::Status& st);
const std::error_category& RpcCategory();

}  // namespace pf::gateway
