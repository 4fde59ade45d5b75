// The MCP endpoint of the control service: the server "portferry-mcp" with
// its tools, mounted on "/mcp".
//
// Every tool goes through addTool, which requires the caller's user id
// ("X-Nd-User-Id") after the arguments have passed their schema and been
// decoded, and turns an action's error into an error result. A tool is added
// by declaring its action below, defining it, and adding one addTool line to
// registerTools in the place of the tool table.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/forward/rule_ops.h"
#include "backend/forward/service.h"
#include "backend/http/router.h"
#include "backend/mcpserver/mcp/server.h"
#include "backend/mcpserver/mcp/streamable_http.h"
#include "backend/mcpserver/records.h"
#include "backend/model/forward_item.h"
#include "backend/pkginfo/app.h"
#include "backend/server/control.h"
#include "base/blocking.h"
#include "base/error.h"
#include "base/json.h"

namespace pf::mcpserver {

struct Deps {
  forward::ForwardService* forwards = nullptr;  // the rule registry, shared with the HTTP API
  boost::asio::any_io_executor blocking = {};   // actions that do not await run here: registry calls block
  mcp::SessionLimits sessions = {};
  pkginfo::App* app = nullptr;  // the application-information service, shared with the HTTP API
  // The tools' own SSH check and save, the relay lookup and the limits.
  server::ControlDeps control = {};
};

class Manager {
 public:
  // Registers every tool.
  explicit Manager(Deps deps);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Mounts the endpoint on the exact path "/mcp" for every method.
  Status Register(http::Router& router);

  const mcp::Server& MCPServer() const { return server_; }
  mcp::StreamableHTTP& Transport() { return transport_; }

  // Rule tools. Each takes the caller's user id, which it does not use.
  boost::asio::awaitable<Result<Json>> listForwards(std::string uid, NoInput in);
  boost::asio::awaitable<Result<Json>> getForward(std::string uid, ForwardKeyInput in);
  boost::asio::awaitable<Result<SimpleActionOutput>> pretestForward(std::string uid, ForwardItemInput in);
  boost::asio::awaitable<Result<SimpleActionOutput>> createForward(std::string uid, ForwardItemInput in);
  boost::asio::awaitable<Result<SimpleActionOutput>> updateForward(std::string uid, ForwardUpdateInput in);
  boost::asio::awaitable<Result<SimpleActionOutput>> setForwardEnabled(std::string uid, ForwardEnableInput in);
  boost::asio::awaitable<Result<SimpleActionOutput>> deleteForward(std::string uid, ForwardKeyInput in);

  // Application tools: the application queries of the HTTP API for the
  // caller; errors as the queries made them.
  boost::asio::awaitable<Result<JvkAppListOutput>> listJvkApps(std::string uid, NoInput in);
  boost::asio::awaitable<Result<JvkAppPortsOutput>> listJvkAppPorts(std::string uid, NoInput in);
  boost::asio::awaitable<Result<AppManifestOutput>> getJvkAppManifestServices(std::string uid,
                                                                              AppManifestServicesInput in);

  // Control tools: export choices, the target probe and the stored SSH
  // servers. Only the export lookup uses the caller's user id. The work that
  // waits on the outside is bounded as on the HTTP routes (WorkLanes).
  boost::asio::awaitable<Result<SimpleActionOutput>> testForwardTarget(std::string uid, ForwardItemInput in);
  boost::asio::awaitable<Result<LookupExportsOutput>> lookupForwardExports(std::string uid, NoInput in);
  Result<Json> listSSHItems(const std::string& uid, const NoInput& in);
  boost::asio::awaitable<Result<SimpleActionOutput>> saveSSHItem(std::string uid, SSHItemInput in);
  Result<SimpleActionOutput> removeSSHItem(const std::string& uid, const SSHItemIDInput& in);

 private:
  template <class In, class Out>
  friend void addTool(Manager& m, std::string name, std::string description,
                      Result<Out> (Manager::*action)(const std::string& uid, const In& in));
  template <class In, class Out>
  friend void addTool(Manager& m, std::string name, std::string description,
                      boost::asio::awaitable<Result<Out>> (Manager::*action)(std::string uid, In in));

  void registerTools();
  server::WorkLanes& lanes() { return *deps_.control.lanes; }
  Result<AppManifestOutput> runningAppManifest(const std::string& uid, const std::string& appid, bool multi);
  Deps deps_;
  forward::RuleOperations rules_{*deps_.forwards, deps_.blocking};
  mcp::Server server_;
  mcp::StreamableHTTP transport_;
};

// A Manager with every tool registered.
std::unique_ptr<Manager> NewManager(Deps deps);

// The caller's user id: the first "X-Nd-User-Id" of the HTTP request that
// carried the call, trimmed; empty when there is none.
std::string requestUID(const mcp::CallRequest& req);

// Registers one tool whose action is a method of the Manager. The action
// runs only after the arguments passed their schema and decoded, and only
// for a caller with a user id ("not auth" otherwise). An action that
// awaits runs on the call's executor; one that blocks on local work (the
// registry, the database) runs on the blocking pool.
template <class In, class Out>
void addTool(Manager& m, std::string name, std::string description,
             boost::asio::awaitable<Result<Out>> (Manager::*action)(std::string uid, In in)) {
  mcp::ToolAction<In, Out> run = [&m, action](const mcp::CallRequest& req,
                                              In in) -> boost::asio::awaitable<Result<Out>> {
    std::string uid = requestUID(req);
    if (uid.empty()) co_return Fail("not auth");
    auto acted = (m.*action)(std::move(uid), std::move(in));
    co_return co_await std::move(acted);
  };
  m.server_.AddTool(mcp::MakeTool<In, Out>(std::move(name), std::move(description), std::move(run)));
}

template <class In, class Out>
void addTool(Manager& m, std::string name, std::string description,
             Result<Out> (Manager::*action)(const std::string& uid, const In& in)) {
  mcp::ToolAction<In, Out> run = [&m, action](const mcp::CallRequest& req,
                                              In in) -> boost::asio::awaitable<Result<Out>> {
    std::string uid = requestUID(req);
    if (uid.empty()) co_return Fail("not auth");
    auto act = [&] { return (m.*action)(uid, in); };
    co_return co_await RunBlocking(m.deps_.blocking, act);
  };
  m.server_.AddTool(mcp::MakeTool<In, Out>(std::move(name), std::move(description), std::move(run)));
}

// A new rule record from a tool's rule: no runtime state and no times, a
// blank comment dropped, an absent enabled left absent.
model::ForwardItem toForwardItem(const ForwardItemInput& in);

}  // namespace pf::mcpserver
