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

#include "backend/forward/service.h"
#include "backend/log/log.h"
#include "backend/pkginfo/app.h"
#include "backend/server/control.h"
#include "backend/server/http.h"
#include "backend/server/http_server.h"
#include "backend/server/middleware.h"
#include "backend/server/router.h"
#include "base/blocking.h"

namespace pf::server {

inline constexpr unsigned short kListenPort = 53443;

struct ServerOptions {
  std::string static_root = "./static";
  // Mounts the MCP endpoint, between the application routes and "/generate_204".
  std::function<Status(Router&)> mountMCP;
  // The SSH check and save, the relay lookup and the probe and device-list
  // limits of the control routes.
  ControlDeps control;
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
  Result<std::shared_ptr<HttpServer>> Start(asio::any_io_executor io, std::string addr, std::function<void()> on_exit,
                                            HttpServerOptions http = {});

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
  asio::awaitable<void> loadJvkappContianerPorts(ResponseWriter& w, Request& r);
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

  // Handlers pass lambdas that capture by reference only (see RunBlocking).
  template <class F>
  auto Blocking(const F& fn) {
    return RunBlocking(blocking_, fn);
  }

  forward::ForwardService& forwards_;
  pkginfo::App& app_;
  asio::any_io_executor blocking_;
  ServerOptions opt_;
  log::LoggerPtr log_;
};

}  // namespace pf::server
