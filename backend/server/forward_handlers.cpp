// The rule API: test, create, change, delete, list and look up rules.
#include <charconv>
#include <limits>

#include "backend/server/server.h"

namespace pf::server {

namespace {

namespace http = boost::beast::http;

// A rule as failure lines show it.
std::string RuleText(const model::ForwardItem& f) { return json::Dump(model::ToJson(f)); }

// The port of a rule path; digits only by the route's pattern. A number too
// large to hold names no rule, so it becomes one no key can have.
uint64_t PathPort(const Request& r) {
  std::string s = r.Var("port");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

// The registry reports a save failure separately from the change; a change
// that is in effect answers as done, the failure having been logged.
bool Failed(const Status& st) { return !st && !forward::IsNotSavedErr(st.error()); }

}  // namespace

asio::awaitable<void> Server::pretestForwardHandler(ResponseWriter& w, Request& r) {
  log_->Info("test forward handler", {log::F("body", r.body)});
  auto rule = model::ParseForwardItem(r.body);
  if (!rule) {
    log_->Error("decode forward item", {log::Err(rule.error())});
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  auto st = co_await Blocking([&] { return forwards_.PretestForwarder(*rule); });
  if (!st) {
    log_->Error(log::Join("test forwarder", RuleText(*rule), st.error().Text()));
    WriteError(w, "test forwarder: " + st.error().Text(), 500);
    co_return;
  }
  w.WriteHeader(201);
}

asio::awaitable<void> Server::createForwardHandler(ResponseWriter& w, Request& r) {
  log_->Info("create forward handler", {log::F("body", r.body)});
  auto rule = model::ParseForwardItem(r.body);
  if (!rule) {
    log_->Error("decode forward item", {log::Err(rule.error())});
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  if (auto st = co_await Blocking([&] { return forwards_.PretestForwarder(*rule); }); !st) {
    log_->Error(log::Join("pretest forwarder", RuleText(*rule), st.error().Text()));
    WriteError(w, "failed to pretest forwarder: " + st.error().Text(), 500);
    co_return;
  }
  if (auto st = co_await Blocking([&] { return forwards_.RegisterForwarder(*rule); }); Failed(st)) {
    log_->Error(log::Join("register forwarder", RuleText(*rule), st.error().Text()));
    WriteError(w, "failed to create forwarder: " + st.error().Text(), 500);
    co_return;
  }
  // Registration makes an absent flag true.
  if (!rule->Enabled.Exists || rule->Enabled.Value) {
    const auto& e = rule->LanExport;
    auto st = co_await Blocking([&] { return forwards_.StartForwarders(rule->Protocol, e.Port, e.NetType, e.Addr); });
    if (!st) {
      log_->Error(log::Join("start forwarder", RuleText(*rule), st.error().Text()));
      WriteError(w, "failed to start forwarders: " + st.error().Text(), 500);
      co_return;
    }
  }
  w.WriteHeader(201);
}

asio::awaitable<void> Server::deleteForwardHandler(ResponseWriter& w, Request& r) {
  std::string protocol = r.Var("protocol");
  uint64_t port = PathPort(r);
  auto netType = ParseExportTypeQuery(r, "net_type");
  if (!netType) {
    WriteError(w, netType.error().Text(), 400);
    co_return;
  }
  std::string addr = ParseStringQuery(r, "addr");
  auto st = co_await Blocking([&] { return forwards_.StopForwarders(protocol, port, *netType, addr); });
  if (Failed(st)) {
    log_->Error(log::Join("delete forward handler", st.error().Text()));
    WriteError(w, "failed to delete forwarder: " + st.error().Text(), 500);
    co_return;
  }
  w.WriteHeader(204);
}

asio::awaitable<void> Server::updateForwardHandler(ResponseWriter& w, Request& r) {
  std::string protocol = r.Var("protocol");
  uint64_t port = PathPort(r);
  auto oldNetType = ParseExportTypeQuery(r, "old_net_type");
  if (!oldNetType) {
    WriteError(w, oldNetType.error().Text(), 400);
    co_return;
  }
  std::string oldAddr = ParseStringQuery(r, "old_addr");
  if (oldNetType->empty()) {
    auto netType = ParseExportTypeQuery(r, "net_type");
    if (!netType) {
      WriteError(w, netType.error().Text(), 400);
      co_return;
    }
    oldNetType = std::move(netType);
  }
  if (oldAddr.empty()) oldAddr = ParseStringQuery(r, "addr");

  model::ForwardItem rule;
  auto v = json::ParseFirst(r.body);
  Status decoded = v ? model::FromJson(*v, rule) : Status(Fail(v.error()));
  if (!decoded) {
    log_->Error(log::Join("json decode", decoded.error().Text()));
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  auto st = co_await Blocking([&] { return forwards_.UpdateTarget(rule, protocol, port, *oldNetType, oldAddr); });
  if (Failed(st)) {
    log_->Error(log::Join("update target", st.error().Text()));
    WriteError(w, st.error().Text(), 500);
    co_return;
  }
  w.WriteHeader(200);
}

asio::awaitable<void> Server::listAllForwardHandler(ResponseWriter& w, Request&) {
  auto list = co_await Blocking([&] { return forwards_.ListAllForwarders(); });
  Json out = nullptr;
  if (list) {
    out = Json::array();
    for (const auto& rec : *list) out.push_back(model::ToJson(rec->Snapshot()));
  }
  WriteJson(w, out);
}

asio::awaitable<void> Server::getForwardHandler(ResponseWriter& w, Request& r) {
  std::string protocol = r.Var("protocol");
  uint64_t port = PathPort(r);
  auto netType = ParseExportTypeQuery(r, "net_type");
  if (!netType) {
    WriteError(w, netType.error().Text(), 400);
    co_return;
  }
  std::string addr = ParseStringQuery(r, "addr");
  auto fw = co_await Blocking([&] { return forwards_.GetForwardersByPort(protocol, port, *netType, addr); });
  if (!fw) {
    log_->Error(log::Join("get forward", port, fw.error().Text()));
    WriteError(w, "failed to get forwarders: " + fw.error().Text(), 500);
    co_return;
  }
  // A forwarder shows no members of its own: present is {}, absent is null.
  Json out = Json::object();
  out["tcp"] = fw->TCPForward ? Json::object() : Json(nullptr);
  out["udp"] = fw->UDPForward ? Json::object() : Json(nullptr);
  w.Header().set(http::field::content_type, "application/json");
  WriteJson(w, out);
}

}  // namespace pf::server
