// The rule API: test, create, change, delete, list and look up rules.
#include <charconv>
#include <limits>

#include "backend/server/server.h"

namespace pf::server {

namespace {

using boost::beast::http::field;

// A rule as failure lines show it, cut like every value from outside.
std::string RuleText(const model::ForwardItem& f) { return log::Cut(json::Dump(model::ToJson(f))); }

// The port of a rule path; digits only by the route's pattern. A number too
// large to hold names no rule, so it becomes one no key can have.
uint64_t PathPort(const Request& r) {
  std::string s = r.Var("port");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

// A registry failure as an answer: a client's mistake is 400 with the
// registry's text, a change in effect that could not be saved is 500 with
// the registry's text alone, anything else 500 behind prefix.
void WriteRegistryError(ResponseWriter& w, const Error& e, std::string_view prefix) {
  if (e.Is(ErrKind::InvalidArgument))
    WriteError(w, e.Text(), 400);
  else if (forward::IsNotSavedErr(e))
    WriteError(w, e.Text(), 500);
  else
    WriteError(w, std::string(prefix) + e.Text(), 500);
}

}  // namespace

asio::awaitable<void> Server::pretestForwardHandler(ResponseWriter& w, Request& r) {
  log_->Info("test forward handler", {log::Outside("body", r.body)});
  // Off the I/O thread: a body can take a while to decode.
  auto rule = co_await Blocking([&] { return model::ParseForwardItem(r.body); });
  if (!rule) {
    log_->Error("decode forward item", {log::Outside("error", rule.error().Text())});
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  auto st = co_await Blocking([&] { return forwards_.PretestForwarder(*rule); });
  if (!st) {
    log_->Error(log::Join("test forwarder", RuleText(*rule), log::Cut(st.error().Text())));
    WriteRegistryError(w, st.error(), "test forwarder: ");
    co_return;
  }
  w.WriteHeader(201);
}

asio::awaitable<void> Server::createForwardHandler(ResponseWriter& w, Request& r) {
  log_->Info("create forward handler", {log::Outside("body", r.body)});
  auto rule = co_await Blocking([&] { return model::ParseForwardItem(r.body); });
  if (!rule) {
    log_->Error("decode forward item", {log::Outside("error", rule.error().Text())});
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  if (auto st = co_await Blocking([&] { return forwards_.PretestForwarder(*rule); }); !st) {
    log_->Error(log::Join("pretest forwarder", RuleText(*rule), log::Cut(st.error().Text())));
    WriteRegistryError(w, st.error(), "failed to pretest forwarder: ");
    co_return;
  }
  // A registration that holds but was not saved still starts the rule, so
  // what runs is what the registry lists; the failed save is answered last.
  auto registered = co_await Blocking([&] { return forwards_.RegisterForwarder(*rule); });
  if (!registered && !forward::IsNotSavedErr(registered.error())) {
    log_->Error(log::Join("register forwarder", RuleText(*rule), registered.error().Text()));
    WriteRegistryError(w, registered.error(), "failed to create forwarder: ");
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
  if (!registered) {
    WriteRegistryError(w, registered.error(), "");
    co_return;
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
  if (!st) {
    log_->Error(log::Join("delete forward handler", st.error().Text()));
    WriteRegistryError(w, st.error(), "failed to delete forwarder: ");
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
  Status decoded = co_await Blocking([&]() -> Status {
    auto v = json::ParseFirst(r.body);
    return v ? model::FromJson(*v, rule) : Status(Fail(v.error()));
  });
  if (!decoded) {
    log_->Error(log::Join("json decode", log::Cut(decoded.error().Text())));
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  auto st = co_await Blocking([&] { return forwards_.UpdateTarget(rule, protocol, port, *oldNetType, oldAddr); });
  if (!st) {
    log_->Error(log::Join("update target", st.error().Text()));
    WriteRegistryError(w, st.error(), "");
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
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, out);
}

}  // namespace pf::server
