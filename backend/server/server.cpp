/*
 * Wires the control server together. The constructor fills in the dependencies the caller left
 * unset and builds the publisher from them, Routes turns the route table into one handler, and
 * Start hands that handler to a new HTTP server. The route handlers hold a plain pointer to the
 * Server, so it has to outlive both the handler from Routes and the HTTP server from Start.
 */
#include "backend/server/server.h"

#include "backend/http/static_files.h"

namespace pf::server {

// Members are initialised in the order the class declares them: rules_ reads forwards_ and
// blocking_, so both must stay declared before it. The blocking parameter is moved from, so the
// body uses blocking_.
Server::Server(forward::ForwardService& forwards, pkginfo::App& app, asio::any_io_executor blocking, ServerOptions opt)
    : forwards_(forwards),
      app_(app),
      blocking_(std::move(blocking)),
      rules_(forwards_, blocking_),
      opt_(std::move(opt)),
      log_(HttpLog()) {
  // Lanes() dereferences this pointer without a check, so it must be set before a handler runs.
  if (!opt_.control.lanes) opt_.control.lanes = std::make_shared<WorkLanes>();
  // A reference into opt_, so the defaults chosen below are kept in the options.
  auto& d = opt_.packageDeps;
  if (!d.install)
    d.install = [this](const autogen::InstallCall& c) {
      // Uses this, which stays valid because the class can't be copied or moved; the closure must
      // not be called after the server is gone.
      return app_.InstallXVDByURL(pkginfo::ToGrpcContext(c.ctx, c.uid), c.url, c.packageId, c.subdomain, c.title);
    };
  if (!d.triggerBuild)
    d.triggerBuild = [store = opt_.packages.apkStore](std::string_view id, std::string_view name,
                                                      std::string_view icon) {
      return autogen::triggerAndroidAPKBuild(store, id, name, icon);
    };
  if (!d.waits) d.waits = blocking_;
  // Has to follow the defaults above, since it takes install and triggerBuild from d as they stand
  // now.
  autogen::PublishDeps pd{d.install, d.triggerBuild, [](const std::string& path) { RemoveFileWithLog(path); }};
  publisher_ = std::make_unique<autogen::Publisher>(autogen::PackageStore(opt_.packages.store), opt_.packages.publish,
                                                    std::move(pd), blocking_, d.waits, log_);
}

Result<Handler> Server::Routes() {
  // Shared because the returned handler captures it, which keeps the table alive after Routes
  // returns.
  auto router = std::make_shared<http::Router>();
  // Binds a private member function to this server, giving it the plain handler form the router
  // takes.
  auto member = [this](asio::awaitable<void> (Server::*fn)(ResponseWriter&, Request&)) -> Handler {
    return [this, fn](ResponseWriter& w, Request& r) { return (this->*fn)(w, r); };
  };
  struct Row {
    const char* method;  // nullptr: any
    const char* path;
    Handler handler;
    bool stream = false;  // reads its body itself
  };
  // Table order is match order.
  const Row rows[] = {
      {"POST", "/ssh", member(&Server::saveSSHItem)},
      {"GET", "/ssh", member(&Server::getSSHItemList)},
      {"DELETE", "/ssh/{id}", member(&Server::removeSSHItem)},
      {"POST", "/dial_target", member(&Server::dialTargetAddr)},
      {"GET", "/lookup_exports", member(&Server::lookupExports)},
      {"POST", "/forward", member(&Server::createForwardHandler)},
      {"POST", "/forward/pretest", member(&Server::pretestForwardHandler)},
      {"DELETE", "/forward/{protocol}/{port:[0-9]+}", member(&Server::deleteForwardHandler)},
      {"PATCH", "/forward/{protocol}/{port:[0-9]+}", member(&Server::updateForwardHandler)},
      {"GET", "/forward", member(&Server::listAllForwardHandler)},
      {"GET", "/forward/preferences/sort", member(&Server::getForwardSortPreferenceHandler)},
      {"PUT", "/forward/preferences/sort", member(&Server::saveForwardSortPreferenceHandler)},
      {"GET", "/forward/{protocol}/{port:[0-9]+}", member(&Server::getForwardHandler)},
      {"GET", "/forward/connectivity/{protocol}/{target}/{port:[0-9]+}", member(&Server::checkConnectivity)},
      {"POST", "/forward/setup_xvd", member(&Server::setupForwardXVDHandler), true},
      {"POST", "/forward/setup_xvd/package_id_preview", member(&Server::previewForwardXVDPackageIDHandler), true},
      {"POST", "/forward/setup_zephyn_xvd", member(&Server::setupZephynXVDHandler), true},
      {"GET", "/forward/autogen-xvd/{token:[A-Za-z0-9_-]+}.xvd", member(&Server::downloadAutogenXVDHandler)},
      {"GET", "/forward/applist", member(&Server::jvkAppBoundableList)},
      {"GET", "/forward/appports", member(&Server::loadJvkappContainerPorts)},
      {"GET", "/forward/appmss", member(&Server::loadAppPortsByAppid)},
  };
  // The first row the router refuses ends the setup with its error, so a partly filled table is
  // never returned.
  for (const auto& row : rows) {
    auto st = row.stream   ? router->HandleStream(row.method, row.path, row.handler)
              : row.method ? router->Handle(row.method, row.path, row.handler)
                           : router->HandleAny(row.path, row.handler);
    if (!st) return Fail(st.error());
  }
  // Must come before the "/" prefix below, which would otherwise take the endpoint's paths.
  if (opt_.mountMCP)
    if (auto st = opt_.mountMCP(*router); !st) return Fail(st.error());
  auto st =
      router->HandleMethods({"GET", "HEAD"}, "/generate_204", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.WriteHeader(204);
        co_return;
      });
  if (!st) return Fail(st.error());
  // Registered last because "/" fits every path, so an API row added after it would not be
  // reached.
  if (st = router->HandlePrefix("/", http::FileServer(opt_.static_root, blocking_)); !st) return Fail(st.error());

  // The log wraps the router as a whole, so static files and the MCP endpoint are logged like the
  // API routes.
  return LoggingMiddleware(
      [router](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await router->Serve(w, r); }, log_);
}

// A routing error is returned before an HTTP server is made, so nothing is listening then. The
// caller's stream_bodies setting is overwritten; the other HTTP options pass through as given.
Result<std::shared_ptr<http::HttpServer>> Server::Start(asio::any_io_executor io, std::string addr,
                                                        std::function<void()> on_exit, http::HttpServerOptions http) {
  auto handler = Routes();
  if (!handler) return Fail(handler.error());
  // Upload routes read their bodies as they arrive.
  http.stream_bodies = true;
  auto srv = http::HttpServer::Make(std::move(io), std::move(addr), std::move(*handler), log_, std::move(http));
  srv->Start(std::move(on_exit));
  return srv;
}

// Leaves the HTTP server alone; that one is reached through the pointer Start returned.
void Server::Stop() { forwards_.StopAll(); }

}  // namespace pf::server
