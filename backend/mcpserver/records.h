// The input and output records of the MCP tools. Each description below is
// the only source of the tool's published schema, of its argument decoder
// and of its output encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/mcpserver/mcp/record.h"
#include "backend/model/app.h"
#include "backend/pkginfo/containers.h"
#include "sys/package_manager.pb.h"

// The application records of other modules as tool outputs: written in the
// JSON form the HTTP API gives them (model::ToJson, pkginfo::ToJson,
// sdk::MessageToJson), with the schema of that form. They are never tool
// arguments.
namespace pf::mcp {

namespace detail {
template <class T>
struct OutputOnly {
  static Status Decode(const Json&, T&, std::string_view where) {
    return Fail("json: cannot unmarshal into " + std::string(where) + ": an output record");
  }
  static bool Empty(const T&) { return false; }
};
}  // namespace detail

template <>
struct Codec<model::Service> : detail::OutputOnly<model::Service> {
  static Json Schema();
  static Json Encode(const model::Service& v);
};
template <>
struct Codec<model::RunningAppInfo> : detail::OutputOnly<model::RunningAppInfo> {
  static Json Schema();
  static Json Encode(const model::RunningAppInfo& v);
};
template <>
struct Codec<pkginfo::ServiceItem> : detail::OutputOnly<pkginfo::ServiceItem> {
  static Json Schema();
  static Json Encode(const pkginfo::ServiceItem& v);
};
// The platform's record, in the schema's field names; every member may be
// left out.
template <>
struct Codec<cloud::tovrile::apis::sys::AppInfo> : detail::OutputOnly<cloud::tovrile::apis::sys::AppInfo> {
  static Json Schema();
  static Json Encode(const cloud::tovrile::apis::sys::AppInfo& v);
};

}  // namespace pf::mcp

namespace pf::mcpserver {

// The arguments of a tool that takes none.
struct NoInput {};
PF_MCP_EMPTY_RECORD(NoInput)

// Where a rule listens.
struct ForwardLanExportInput {
  std::string NetType;
  std::string Addr;
  uint64_t Port = 0;
};
PF_MCP_RECORD(ForwardLanExportInput, (NetType, "net_type", required), (Addr, "addr", optional),
              (Port, "port", optional))

// Where a rule's traffic goes.
struct ForwardTargetIngressInput {
  std::string NetType;
  std::string Addr;
  uint64_t Port = 0;
};
PF_MCP_RECORD(ForwardTargetIngressInput, (NetType, "net_type", required), (Addr, "addr", optional),
              (Port, "port", optional))

// A forward rule as a tool argument.
struct ForwardItemInput {
  std::optional<bool> Enabled;
  std::string Protocol;
  bool IsRange = false;
  std::vector<int64_t> RangePort;
  std::string UserID;
  bool MultiInstance = false;
  ForwardLanExportInput LanExport;
  ForwardTargetIngressInput TargetIngress;
  std::string Comment;
};
PF_MCP_RECORD(ForwardItemInput, (Enabled, "enabled", optional), (Protocol, "protocol", required),
              (IsRange, "is_range", optional), (RangePort, "range_port", optional), (UserID, "user_id", optional),
              (MultiInstance, "multi_instance", optional), (LanExport, "lan_export", required),
              (TargetIngress, "target_ingress", required), (Comment, "comment", optional))

// A rule key; each tool says what an empty text or a zero port means.
struct ForwardKeyInput {
  std::string Protocol;
  uint64_t Port = 0;
  std::string NetType;
  std::string Addr;
};
PF_MCP_RECORD(ForwardKeyInput, (Protocol, "protocol", required), (Port, "port", required),
              (NetType, "net_type", optional), (Addr, "addr", optional))

struct ForwardUpdateInput {
  std::string OldProtocol;
  uint64_t OldPort = 0;
  std::string OldNetType;
  std::string OldAddr;
  ForwardItemInput Forward;
};
PF_MCP_RECORD(ForwardUpdateInput, (OldProtocol, "old_protocol", optional), (OldPort, "old_port", optional),
              (OldNetType, "old_net_type", optional), (OldAddr, "old_addr", optional), (Forward, "forward", required))

struct ForwardEnableInput {
  ForwardKeyInput Key;
  bool Enabled = false;
};
PF_MCP_RECORD(ForwardEnableInput, (Key, "key", required), (Enabled, "enabled", required))

// A stored SSH server as a tool argument.
struct SSHItemInput {
  std::string ID;
  std::string UserID;
  std::string User;
  std::string Value;
  std::string SType;
  std::string ServerIP;
  uint64_t ServerPort = 0;
};
PF_MCP_RECORD(SSHItemInput, (ID, "id", optional), (UserID, "user_id", optional), (User, "user", required),
              (Value, "value", required), (SType, "stype", required), (ServerIP, "server_ip", required),
              (ServerPort, "server_port", required))

// The argument of remove_ssh_item.
struct SSHItemIDInput {
  std::string ID;
};
PF_MCP_RECORD(SSHItemIDInput, (ID, "id", required))

// The arguments of get_jvk_app_manifest_services.
struct AppManifestServicesInput {
  std::string AppID;
  bool Multi = false;
};
PF_MCP_RECORD(AppManifestServicesInput, (AppID, "appid", required), (Multi, "multi", optional))

// The answer of list_jvk_apps: null for no application.
struct JvkAppListOutput {
  std::optional<std::vector<std::optional<model::RunningAppInfo>>> List;
};
PF_MCP_RECORD(JvkAppListOutput, (List, "list", required))

// The answer of list_jvk_app_ports: null for no container.
struct JvkAppPortsOutput {
  std::optional<std::vector<pkginfo::ServiceItem>> Items;
};
PF_MCP_RECORD(JvkAppPortsOutput, (Items, "items", required))

// The answer of get_jvk_app_manifest_services.
struct AppManifestOutput {
  std::string Manifest;
  std::optional<std::vector<std::optional<model::Service>>> Services;
  std::optional<cloud::tovrile::apis::sys::AppInfo> AppInfo;
};
PF_MCP_RECORD(AppManifestOutput, (Manifest, "manifest", required), (Services, "services", required),
              (AppInfo, "appinfo", required))

// One export choice.
struct ExportChoice {
  std::string Value;
  std::string Label;
};
PF_MCP_RECORD(ExportChoice, (Value, "value", required), (Label, "label", required))

// The answer of lookup_forward_exports.
struct LookupExportsOutput {
  std::string UserID;
  std::vector<ExportChoice> Interfaces;
  std::vector<ExportChoice> VirtualInterfaces;
  std::vector<ExportChoice> Domains;
  std::vector<ExportChoice> Nodrels;
  std::vector<ExportChoice> SSHItems;
};
PF_MCP_RECORD(LookupExportsOutput, (UserID, "user_id", required), (Interfaces, "interfaces", required),
              (VirtualInterfaces, "virtual_interfaces", required), (Domains, "domains", required),
              (Nodrels, "nodrels", required), (SSHItems, "ssh_items", required))

// The answer of a tool that only acts: ok true on success (a failure is an
// error result instead).
struct SimpleActionOutput {
  bool OK = false;
  std::string Message;
};
PF_MCP_RECORD(SimpleActionOutput, (OK, "ok", required), (Message, "message", optional))

}  // namespace pf::mcpserver
