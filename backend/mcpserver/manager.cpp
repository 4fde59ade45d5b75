/*
 * Builds the MCP server, fills its tool table and mounts its transport on the HTTP router. The
 * constructor settles the dependencies first, because the server and the transport are built after
 * them, and registers the tools last. A call then comes in through the handler that Register
 * mounts, and the server picks the tool by name and runs the wrapper addTool made for it.
 */
#include "backend/mcpserver/manager.h"

#include "backend/http/http.h"

namespace pf::mcpserver {

namespace {

mcp::TransportOptions TransportFor(const Deps& d) {
  mcp::TransportOptions o;
  o.sessions = d.sessions;
  return o;
}

}  // namespace

// Members initialise in declaration order: deps_, rules_, server_, transport_. rules_ dereferences
// deps_.forwards, so the caller must set that pointer, and TransportFor reads deps_, so deps_ must
// stay declared ahead of transport_.
Manager::Manager(Deps deps)
    : deps_(std::move(deps)), server_({"portferry-mcp", "0.0.1"}), transport_(server_, TransportFor(deps_)) {
  // lanes() dereferences this pointer without a check, so an absent one is filled in here.
  if (!deps_.control.lanes) deps_.control.lanes = std::make_shared<server::WorkLanes>();
  registerTools();
}

std::unique_ptr<Manager> NewManager(Deps deps) { return std::make_unique<Manager>(std::move(deps)); }

// In the order of the tool table; tools whose actions other modules of the
// service provide take their places in it as they come.
void Manager::registerTools() {
  addTool(*this, "list_forwards", "列出所有转发规则及运行状态。", &Manager::listForwards);
  addTool(*this, "get_forward", "获取单条转发规则详情。", &Manager::getForward);
  addTool(*this, "pretest_forward", "预检测转发规则是否可创建。", &Manager::pretestForward);
  addTool(*this, "create_forward", "创建转发规则并启动。", &Manager::createForward);
  addTool(*this, "update_forward", "更新已有转发规则。", &Manager::updateForward);
  addTool(*this, "set_forward_enabled", "启用或禁用转发规则。", &Manager::setForwardEnabled);
  addTool(*this, "delete_forward", "删除转发规则。", &Manager::deleteForward);
  addTool(*this, "test_forward_target", "检测目标连通性。", &Manager::testForwardTarget);
  addTool(*this, "lookup_forward_exports", "获取可用出口信息。", &Manager::lookupForwardExports);
  addTool(*this, "list_jvk_apps", "列出可用于创建转发的Ombrel应用。", &Manager::listJvkApps);
  addTool(*this, "list_jvk_app_ports", "列出当前运行应用暴露的端口。", &Manager::listJvkAppPorts);
  addTool(*this, "get_jvk_app_manifest_services", "获取指定应用的 manifest 和服务端口信息。",
          &Manager::getJvkAppManifestServices);
  addTool(*this, "list_ssh_items", "列出所有 SSH 配置。", &Manager::listSSHItems);
  addTool(*this, "save_ssh_item", "保存或创建 SSH 配置，并校验 sshd 配置。", &Manager::saveSSHItem);
  addTool(*this, "remove_ssh_item", "删除 SSH 配置。", &Manager::removeSSHItem);
}

Status Manager::Register(http::Router& router) { return router.HandleAny("/mcp", transport_.Handler()); }

// A header of nothing but spaces trims to empty, which addTool refuses like a missing one.
std::string requestUID(const mcp::CallRequest& req) {
  auto v = req.headers.Get("X-Nd-User-Id");
  return v ? http::TrimSpace(*v) : std::string();
}

}  // namespace pf::mcpserver
