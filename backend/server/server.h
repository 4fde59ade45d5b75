// The control server: the route table of the JSON control API, the request
// log around it, and the handlers of the rule API.
//
// The table is tried top down and the first row whose method and path fit
// serves; every path that no API row takes (wrong method included) reaches
// the web files of the static tree.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/autogen/apk.h"
#include "backend/autogen/publish.h"
#include "backend/autogen/store.h"
#include "backend/forward/rule_ops.h"
#include "backend/forward/service.h"
#include "backend/http/http.h"
#include "backend/http/http_server.h"
#include "backend/http/router.h"
#include "backend/pkginfo/app.h"
#include "backend/server/control.h"
#include "backend/server/middleware.h"
#include "base/blocking.h"
#include "base/log.h"

namespace pf::server {

inline constexpr unsigned short kListenPort = 53443;

// Where generated packages are kept, how the platform fetches them, and
// the store's build request.
struct PackageSettings {
  autogen::PackageStoreSettings store;
  autogen::PublishSettings publish;  // fetchBaseUrl: "http://<host alias>:53443"
  autogen::StoreSettings apkStore;
};

// The calls package generation makes out of the process.
struct PackageDeps {
  // Installs by URL; unset: the application-information service's install.
  std::function<Status(const autogen::InstallCall&)> install;
  // The store's build request; unset: triggerAndroidAPKBuild with apkStore.
  std::function<Status(std::string_view appId, std::string_view name, std::string_view icon)> triggerBuild;
  // Where the long waits (install, store) run; unset: the blocking pool.
  asio::any_io_executor waits;
};

struct ServerOptions {
  std::string static_root = "./static";
  // Mounts the MCP endpoint, between the application routes and "/generate_204".
  std::function<Status(http::Router&)> mountMCP;
  // The SSH check and save, the relay lookup and the probe and device-list
  // limits of the control routes.
  ControlDeps control;
  PackageSettings packages;
  PackageDeps packageDeps;
};

// What a package-setup route builds on the blocking pool, and how it answers
// a failed step of the flow the routes share.
struct PackageBuild {
  Result<std::string> icon = std::string();
  std::string id;
  Result<std::string> manifest = std::string(), xvd = std::string();
};
struct PackageStepAnswer {
  int status = 500;
  std::string_view body;  // empty: the error's text
  std::string_view log;   // the error line before the error's text; empty: none
};
struct PackageSetup {
  std::string subdomain, name;
  std::function<PackageBuild()> build;
  PackageStepAnswer icon, manifest, xvd;
  std::string_view installFailedLog;
  // The answer's third member after package_id and subdomain.
  std::string detailKey, detail;
};

class Server {
 public:
  // The registry and the application-information service are shared by
  // every request and outlive the server; their calls block, so they run on
  // `blocking`.
  Server(forward::ForwardService& forwards, pkginfo::App& app, asio::any_io_executor blocking, ServerOptions opt = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table behind the request log.
  Result<Handler> Routes();

  // Builds the table and starts the listener task on io at addr; returns at
  // once. on_exit is the listener task's last act.
  Result<std::shared_ptr<http::HttpServer>> Start(asio::any_io_executor io, std::string addr,
                                                  std::function<void()> on_exit, http::HttpServerOptions http = {});

  // Stops every forwarder; shutdown calls it once the HTTP server is down.
  void Stop();

 private:
  asio::awaitable<void> pretestForwardHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> createForwardHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> deleteForwardHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> updateForwardHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> listAllForwardHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> getForwardHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> jvkAppBoundableList(ResponseWriter& w, Request& r);
  asio::awaitable<void> loadJvkappContainerPorts(ResponseWriter& w, Request& r);
  asio::awaitable<void> loadAppPortsByAppid(ResponseWriter& w, Request& r);
  asio::awaitable<void> getForwardSortPreferenceHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> saveForwardSortPreferenceHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> lookupExports(ResponseWriter& w, Request& r);
  asio::awaitable<void> dialTargetAddr(ResponseWriter& w, Request& r);
  asio::awaitable<void> checkConnectivity(ResponseWriter& w, Request& r);
  asio::awaitable<void> saveSSHItem(ResponseWriter& w, Request& r);
  asio::awaitable<void> getSSHItemList(ResponseWriter& w, Request& r);
  asio::awaitable<void> removeSSHItem(ResponseWriter& w, Request& r);
  // False, with a 500 answer, when main has not wired the control slots.
  bool controlReady(ResponseWriter& w) const;
  asio::awaitable<void> setupForwardXVDHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> previewForwardXVDPackageIDHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> setupZephynXVDHandler(ResponseWriter& w, Request& r);
  asio::awaitable<void> downloadAutogenXVDHandler(ResponseWriter& w, Request& r);
  // Builds, stores and publishes a checked package request and answers it.
  asio::awaitable<void> setupPackage(ResponseWriter& w, Request& r, const PackageSetup& s);

 public:
  // Shared with the relay-tool package: stores, installs, asks for the
  // mobile build and removes the file.
  const autogen::Publisher& Packages() const { return *publisher_; }

 private:
  // Handlers pass lambdas that capture by reference only (see RunBlocking).
  template <class F>
  auto Blocking(const F& fn) {
    return RunBlocking(blocking_, fn);
  }
  WorkLanes& Lanes() const { return *opt_.control.lanes; }
  // Answers 503 with what is busy.
  static void WriteBusy(ResponseWriter& w, const Bound& b);

  forward::ForwardService& forwards_;
  pkginfo::App& app_;
  asio::any_io_executor blocking_;
  forward::RuleOperations rules_;
  ServerOptions opt_;
  log::LoggerPtr log_;
  std::unique_ptr<autogen::Publisher> publisher_;
};

// Answers a failed publish as the package routes do: the status and body
// of its step, and the log line (installFailedLog names the install's).
void WritePublishFailure(ResponseWriter& w, const autogen::PublishFailure& f, std::string_view packageId,
                         std::string_view installFailedLog);

}  // namespace pf::server
