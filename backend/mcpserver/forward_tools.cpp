// The rule tools: the registry operations of the rule API, for assistants.
// Registry errors are passed on as the registry made them.
#include "backend/http/http.h"
#include "backend/mcpserver/manager.h"

namespace pf::mcpserver {

namespace {

// A change that is in effect but could not be saved is a failure too: the
// registry's error says so, and the caller must not take it for a lasting one.
Result<SimpleActionOutput> Done(const Status& st) {
  if (!st) return Fail(st.error());
  return SimpleActionOutput{true, ""};
}

Json ItemsJson(const std::vector<model::ForwardItem>& items) {
  Json list = Json::array();
  for (const auto& f : items) list.push_back(model::ToJson(f));
  return list;
}

}  // namespace

model::ForwardItem toForwardItem(const ForwardItemInput& in) {
  model::ForwardItem f;
  f.Protocol = in.Protocol;
  f.IsRange = in.IsRange;
  f.UserID = in.UserID;
  f.MultiInstance = in.MultiInstance;
  f.LanExport = {in.LanExport.NetType, in.LanExport.Addr, in.LanExport.Port};
  f.TargetIngress = {in.TargetIngress.NetType, in.TargetIngress.Addr, in.TargetIngress.Port};
  if (!in.RangePort.empty()) f.RangePort = in.RangePort;
  if (in.Enabled) f.Enabled = kits::Optional<bool>::Some(*in.Enabled);
  if (std::string c = http::TrimSpace(in.Comment); !c.empty()) f.Comment = kits::Optional<std::string>::Some(c);
  return f;
}

std::vector<model::ForwardItem> Manager::findForwardItems(std::string_view protocol, uint64_t port,
                                                          std::string_view netType, std::string_view addr) {
  std::vector<model::ForwardItem> out;
  auto all = deps_.forwards->ListAllForwarders();
  if (!all) return out;
  for (const auto& rec : *all) {
    const model::ForwardItem& f = rec->Fixed();
    if (!protocol.empty() && f.Protocol != protocol) continue;
    if (port != 0 && f.LanExport.Port != port) continue;
    if (!netType.empty() && f.LanExport.NetType != netType) continue;
    if (!addr.empty() && f.LanExport.Addr != addr) continue;
    out.push_back(rec->Snapshot());
  }
  return out;
}

std::optional<model::ForwardItem> Manager::findForwardItem(std::string_view protocol, uint64_t port,
                                                           std::string_view netType, std::string_view addr) {
  auto items = findForwardItems(protocol, port, netType, addr);
  if (items.empty()) return std::nullopt;
  return std::move(items.front());
}

Result<Json> Manager::listForwards(const std::string&, const NoInput&) {
  auto all = deps_.forwards->ListAllForwarders();
  Json items = nullptr;  // no rules: null, as the registry gives no list
  if (all) {
    items = Json::array();
    for (const auto& rec : *all) items.push_back(model::ToJson(rec->Snapshot()));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  return out;
}

Result<Json> Manager::getForward(const std::string&, const ForwardKeyInput& in) {
  Json out = Json::object();
  out["items"] = ItemsJson(findForwardItems(in.Protocol, in.Port, in.NetType, in.Addr));
  return out;
}

Result<SimpleActionOutput> Manager::pretestForward(const std::string&, const ForwardItemInput& in) {
  return Done(deps_.forwards->PretestForwarder(toForwardItem(in)));
}

Result<SimpleActionOutput> Manager::createForward(const std::string&, const ForwardItemInput& in) {
  model::ForwardItem rule = toForwardItem(in);
  if (!rule.Enabled.Exists) rule.Enabled = kits::Optional<bool>::Some(true);
  if (auto st = deps_.forwards->PretestForwarder(rule); !st) return Fail(st.error());
  // A registration that holds but was not saved still starts the rule, so
  // what runs is what the registry lists; the failed save is reported last.
  Status registered = deps_.forwards->RegisterForwarder(rule);
  if (!registered && !forward::IsNotSavedErr(registered.error())) return Fail(registered.error());
  if (rule.Enabled.Value) {
    const auto& e = rule.LanExport;
    if (auto st = deps_.forwards->StartForwarders(rule.Protocol, e.Port, e.NetType, e.Addr); !st)
      return Fail(st.error());
  }
  return Done(registered);
}

Result<SimpleActionOutput> Manager::updateForward(const std::string&, const ForwardUpdateInput& in) {
  model::ForwardItem rule = toForwardItem(in.Forward);
  std::string oldProtocol = in.OldProtocol.empty() ? rule.Protocol : in.OldProtocol;
  uint64_t oldPort = in.OldPort == 0 ? rule.LanExport.Port : in.OldPort;
  std::string oldNetType = in.OldNetType.empty() ? rule.LanExport.NetType : in.OldNetType;
  std::string oldAddr = in.OldAddr.empty() ? rule.LanExport.Addr : in.OldAddr;
  return Done(deps_.forwards->UpdateTarget(std::move(rule), oldProtocol, oldPort, oldNetType, oldAddr));
}

Result<SimpleActionOutput> Manager::setForwardEnabled(const std::string&, const ForwardEnableInput& in) {
  auto found = findForwardItem(in.Key.Protocol, in.Key.Port, in.Key.NetType, in.Key.Addr);
  if (!found) return Fail("forward not found");
  model::ForwardItem changed = *found;
  changed.Enabled = kits::Optional<bool>::Some(in.Enabled);
  const auto& e = found->LanExport;
  return Done(deps_.forwards->UpdateTarget(std::move(changed), found->Protocol, e.Port, e.NetType, e.Addr));
}

Result<SimpleActionOutput> Manager::deleteForward(const std::string&, const ForwardKeyInput& in) {
  return Done(deps_.forwards->StopForwarders(in.Protocol, in.Port, in.NetType, in.Addr));
}

}  // namespace pf::mcpserver
