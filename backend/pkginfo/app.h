// The application-information service: the platform applications on the
// box, each with the services and ports its deployed manifest declares, one
// application's record and running services, and package installation.
//
// Every operation blocks (platform calls, files, the container engine, host
// tools): call them on the blocking pool. Any number may run at once.
#pragma once

#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/model/app.h"
#include "backend/pkginfo/containers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/gateway/gateway.h"
#include "sys/package_manager.grpc.pb.h"

namespace pf::pkginfo {

namespace sys = cloud::tovrile::apis::sys;

// A context for platform calls: its deadline and cancellation bound the
// call, and the metadata goes out with it.
struct GrpcContext {
  Context ctx;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// ctx with exactly two outgoing entries, X-Nd-User-Id and X_JVKAPI_UID, both
// the user id (also when empty); metadata ctx carried is replaced.
GrpcContext ToGrpcContext(const Context& ctx, std::string_view uid);
GrpcContext ToGrpcContext(const GrpcContext& ctx, std::string_view uid);

// The context of an application query's platform calls: 5 s from now, for
// the user, and not ended by the end of the request that asked.
GrpcContext QueryContext(std::string_view uid);

// True when path exists and is not a directory; any failure counts as absent.
bool IsFileExist(const std::string& path);

struct AppSettings {
  std::string composeDir = "/jvkapp/run/jvk-docker/compose";
  // The platform's name suffix for application hosts.
  std::string appDomainSuffix = "jvkapp.internal";
  ContainerSettings containers;
  gateway::Settings gateway;  // the platform gateway's files and socket
};

struct AppDeps {
  // Builds the gateway bundle, waiting until the gateway answers.
  std::function<Result<std::unique_ptr<gateway::APIGateway>>(const Context&, const gateway::Settings&)> newAPIGateway =
      gateway::NewAPIGateway;
  // Ends the process after a failed connection.
  std::function<void(int status)> exit = [](int status) { std::_Exit(status); };
};

// One application's deployed manifest, running services and record.
struct AppManifestAnswer {
  std::string manifest;  // as stored
  std::vector<model::Service> services;
  sys::AppInfo info;
};
struct AppManifestFailure {
  enum Step { Record, Manifest, Services } step;
  std::string k;  // the deployment name, once chosen
  Error error;
};

class App {
 public:
  explicit App(AppSettings s, AppDeps d = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Connects once: builds the gateway bundle and keeps its package-manager
  // client. A failure logs "failed to init jvkappis" and ends the process
  // with status 2.
  void lazyinit();

  // The applications with their declared services, by the listing mode the
  // first call of the process decides.
  Result<std::vector<model::RunningAppInfo>> GetRunningAppInfo(const GrpcContext& ctx, const std::string& uid);
  Result<std::vector<model::RunningAppInfo>> GetAllAppWithDeployID(const GrpcContext& ctx, const std::string& uid);
  Result<std::vector<model::RunningAppInfo>> GetAllAppWithAppid(const GrpcContext& ctx, const std::string& uid);

  // The deployed manifest of deployment name k, as stored.
  Result<std::string> GetRunningManifest(std::string_view k) const;
  // The same, rendered and decoded.
  Result<model::AppManifest> GetAppInfoFromManifestByDeployID(std::string_view k) const;
  // The manifest's services of application a that have a running container,
  // with the ports found listening.
  Result<std::vector<model::Service>> GetServicesByAppID(const std::string& a, std::string_view k) const;

  // The first application record whose appid equals appid.
  Result<sys::AppInfo> GetAppInfoByAppId(const GrpcContext& ctx, const std::string& appid);
  // Has the package manager install the package at url; only non-empty
  // arguments are set.
  Status InstallXVDByURL(const GrpcContext& ctx, const std::string& url, const std::string& packageId,
                         const std::string& subdomain, const std::string& title);

  // The application's record, its deployment name (the deploy id; else,
  // for multi, "<uid>@<appid>"; else the application id), that deployment's
  // manifest and the running services; a failure says at which step.
  std::expected<AppManifestAnswer, AppManifestFailure> RunningAppManifest(const std::string& uid,
                                                                          const std::string& appid, bool multi);

  const ContainerPorts& Containers() const { return containers_; }
  const AppSettings& Settings() const { return s_; }
  // The decided listing mode (tests).
  bool IsDeployIDMode() const { return isDeployID_; }

 private:
  Result<std::vector<sys::AppInfo>> getAppInfoList(const GrpcContext& ctx);
  model::RunningAppInfo NewRecord(const sys::AppInfo& info) const;
  std::vector<std::shared_ptr<model::Service>> Services(const model::AppManifest& m) const;

  AppSettings s_;
  AppDeps d_;
  log::LoggerPtr log_;
  ContainerPorts containers_;
  std::unique_ptr<sys::PackageManager::StubInterface> pkgm_;
  std::once_flag once_;
  bool isDeployID_ = false;
  std::once_flag checkDidOnce_;
};

// A new App, connected.
std::unique_ptr<App> NewApp(AppSettings s, AppDeps d = {});

}  // namespace pf::pkginfo
