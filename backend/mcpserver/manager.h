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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/forward/service.h"
#include "backend/mcpserver/mcp/server.h"
#include "backend/mcpserver/mcp/streamable_http.h"
#include "backend/mcpserver/records.h"
#include "backend/model/forward_item.h"
#include "backend/pkginfo/app.h"
#include "backend/server/control.h"
#include "backend/server/router.h"
#include "base/error.h"
#include "base/json.h"

namespace pf::mcpserver {

struct Deps {
  forward::ForwardService* forwards = nullptr;  // the rule registry, shared with the HTTP API
  boost::asio::any_io_executor blocking = {};   // tool actions run here: registry calls block
  mcp::SessionLimits sessions = {};
  pkginfo::App* app = nullptr;  // the application-information service, shared with the HTTP API
  // Probes and the sshd check run here while their tool action waits.
  boost::asio::any_io_executor io = {};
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
  Status Register(server::Router& router);

  const mcp::Server& MCPServer() const { return server_; }
  mcp::StreamableHTTP& Transport() { return transport_; }

  // Rule tools. Each takes the caller's user id, which it does not use.
  Result<Json> listForwards(const std::string& uid, const NoInput& in);
  Result<Json> getForward(const std::string& uid, const ForwardKeyInput& in);
  Result<SimpleActionOutput> pretestForward(const std::string& uid, const ForwardItemInput& in);
  Result<SimpleActionOutput> createForward(const std::string& uid, const ForwardItemInput& in);
  Result<SimpleActionOutput> updateForward(const std::string& uid, const ForwardUpdateInput& in);
  Result<SimpleActionOutput> setForwardEnabled(const std::string& uid, const ForwardEnableInput& in);
  Result<SimpleActionOutput> deleteForward(const std::string& uid, const ForwardKeyInput& in);

  // Application tools: the application queries of the HTTP API for the
  // caller; errors as the queries made them.
  Result<JvkAppListOutput> listJvkApps(const std::string& uid, const NoInput& in);
  Result<JvkAppPortsOutput> listJvkAppPorts(const std::string& uid, const NoInput& in);
  Result<AppManifestOutput> getJvkAppManifestServices(const std::string& uid, const AppManifestServicesInput& in);

  // Control tools: export choices, the target probe and the stored SSH
  // servers. Only the export lookup uses the caller's user id.
  Result<SimpleActionOutput> testForwardTarget(const std::string& uid, const ForwardItemInput& in);
  Result<LookupExportsOutput> lookupForwardExports(const std::string& uid, const NoInput& in);
  Result<Json> listSSHItems(const std::string& uid, const NoInput& in);
  Result<SimpleActionOutput> saveSSHItem(const std::string& uid, const SSHItemInput& in);
  Result<SimpleActionOutput> removeSSHItem(const std::string& uid, const SSHItemIDInput& in);

 private:
  template <class In, class Out>
  friend void addTool(Manager& m, std::string name, std::string description,
                      Result<Out> (Manager::*action)(const std::string& uid, const In& in));

  void registerTools();
  // Runs a task on the io executor and waits for it (tool actions run on
  // the blocking pool).
  template <class T>
  T runIO(boost::asio::awaitable<T> task);
  Result<AppManifestOutput> runningAppManifest(const std::string& uid, const std::string& appid, bool multi);
  // The rules that match a key in which empty texts and port 0 match all,
  // in the registry's order; never null.
  std::vector<model::ForwardItem> findForwardItems(std::string_view protocol, uint64_t port, std::string_view netType,
                                                   std::string_view addr);
  std::optional<model::ForwardItem> findForwardItem(std::string_view protocol, uint64_t port, std::string_view netType,
                                                    std::string_view addr);

  Deps deps_;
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
// for a caller with a user id ("not auth" otherwise).
template <class In, class Out>
void addTool(Manager& m, std::string name, std::string description,
             Result<Out> (Manager::*action)(const std::string& uid, const In& in)) {
  m.server_.AddTool(mcp::MakeTool<In, Out>(std::move(name), std::move(description),
                                           [&m, action](const mcp::CallRequest& req, const In& in) -> Result<Out> {
                                             std::string uid = requestUID(req);
                                             if (uid.empty()) return Fail("not auth");
                                             return (m.*action)(uid, in);
                                           }));
}

// A new rule record from a tool's rule: no runtime state and no times, a
// blank comment dropped, an absent enabled left absent.
model::ForwardItem toForwardItem(const ForwardItemInput& in);

}  // namespace pf::mcpserver
