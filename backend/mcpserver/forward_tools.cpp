// The rule tools: the registry operations of the rule API, for assistants.
// Registry errors are passed on as the registry made them.
#include <optional>
#include <vector>

#include "backend/http/http.h"
#include "backend/mcpserver/manager.h"

namespace pf::mcpserver {

namespace {

using boost::asio::awaitable;

// Every failure is an error result with the registry's text: a change that
// is in effect but could not be saved too, so the caller does not take it
// for a lasting one.
Result<SimpleActionOutput> Done(const forward::RuleResult<>& r) {
  if (!r) return Fail(r.error().error);
  return SimpleActionOutput{true, ""};
}

Json Items(const std::vector<model::ForwardItem>& items) {
  Json list = Json::array();
  for (const auto& f : items) list.push_back(model::ToJson(f));
  return list;
}

forward::RuleKey KeyFrom(const ForwardKeyInput& in) { return {in.Protocol, in.Port, in.NetType, in.Addr}; }

Json ItemsObject(Json items) {
  Json out = Json::object();
  out["items"] = std::move(items);
  return out;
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

awaitable<Result<Json>> Manager::listForwards(std::string, NoInput) {
  // No rules: null, as the registry gives no list.
  auto all = co_await rules_.List();
  co_return ItemsObject(all ? Items(*all) : Json(nullptr));
}

awaitable<Result<Json>> Manager::getForward(std::string, ForwardKeyInput in) {
  forward::RuleKey filter = KeyFrom(in);
  auto found = co_await rules_.FindForwardItems(filter);
  co_return ItemsObject(Items(found));
}

awaitable<Result<SimpleActionOutput>> Manager::pretestForward(std::string, ForwardItemInput in) {
  model::ForwardItem rule = toForwardItem(in);
  auto done = co_await rules_.Pretest(rule);
  co_return Done(done);
}

awaitable<Result<SimpleActionOutput>> Manager::createForward(std::string, ForwardItemInput in) {
  model::ForwardItem rule = toForwardItem(in);
  auto done = co_await rules_.Create(rule);
  co_return Done(done);
}

awaitable<Result<SimpleActionOutput>> Manager::updateForward(std::string, ForwardUpdateInput in) {
  model::ForwardItem rule = toForwardItem(in.Forward);
  // Each part of the old key left empty is the new rule's own.
  forward::RuleKey old = forward::KeyOf(rule);
  if (!in.OldProtocol.empty()) old.Protocol = in.OldProtocol;
  if (in.OldPort != 0) old.Port = in.OldPort;
  if (!in.OldNetType.empty()) old.NetType = in.OldNetType;
  if (!in.OldAddr.empty()) old.Addr = in.OldAddr;
  auto done = co_await rules_.Update(rule, old);
  co_return Done(done);
}

awaitable<Result<SimpleActionOutput>> Manager::setForwardEnabled(std::string, ForwardEnableInput in) {
  forward::RuleKey filter = KeyFrom(in.Key);
  auto done = co_await rules_.SetEnabled(filter, in.Enabled);
  co_return Done(done);
}

awaitable<Result<SimpleActionOutput>> Manager::deleteForward(std::string, ForwardKeyInput in) {
  forward::RuleKey key = KeyFrom(in);
  auto done = co_await rules_.Delete(key);
  co_return Done(done);
}

}  // namespace pf::mcpserver
