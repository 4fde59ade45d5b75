// The rule API: test, create, change, delete, list and look up rules.
#include <charconv>
#include <limits>
#include <optional>
#include <string>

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

using forward::RuleOutcome;

// The rule routes whose failures are answered from the table below.
enum class RuleRoute { Pretest, Create, Delete, Update, Get };

// How a failed rule operation is answered: the status, the text put before
// the registry's, and the first word of the error line (none: no line).
struct FailureRow {
  RuleRoute route;
  std::optional<RuleOutcome> outcome;  // nullopt: every outcome not named above it
  int status;
  std::string_view prefix;
  std::string_view log;
};

// Tried top down; a client's mistake is 400 with the registry's text, a
// change in effect that could not be saved is 500 with the registry's text
// alone.
constexpr FailureRow kFailures[] = {
    {RuleRoute::Pretest, RuleOutcome::Invalid, 400, "", "test forwarder"},
    {RuleRoute::Pretest, std::nullopt, 500, "test forwarder: ", "test forwarder"},
    {RuleRoute::Create, RuleOutcome::Invalid, 400, "", "pretest forwarder"},
    {RuleRoute::Create, RuleOutcome::PretestFailed, 500, "failed to pretest forwarder: ", "pretest forwarder"},
    {RuleRoute::Create, RuleOutcome::NotStarted, 500, "failed to start forwarders: ", "start forwarder"},
    {RuleRoute::Create, RuleOutcome::NotSaved, 500, "", ""},  // the registry logs the failed save
    {RuleRoute::Create, std::nullopt, 500, "failed to create forwarder: ", "register forwarder"},
    {RuleRoute::Delete, RuleOutcome::Invalid, 400, "", "delete forward handler"},
    {RuleRoute::Delete, RuleOutcome::NotSaved, 500, "", "delete forward handler"},
    {RuleRoute::Delete, std::nullopt, 500, "failed to delete forwarder: ", "delete forward handler"},
    {RuleRoute::Update, RuleOutcome::Invalid, 400, "", "update target"},
    {RuleRoute::Update, std::nullopt, 500, "", "update target"},
    {RuleRoute::Get, std::nullopt, 500, "failed to get forwarders: ", "get forward"},
};

// Answers a failure by its row; subject (the rule, the port) goes into the
// error line before the registry's text.
void WriteRuleFailure(const log::LoggerPtr& log, ResponseWriter& w, RuleRoute route, const forward::RuleFailure& f,
                      std::string_view subject = {}) {
  for (const auto& row : kFailures) {
    if (row.route != route || (row.outcome && *row.outcome != f.outcome)) continue;
    if (!row.log.empty())
      log->Error(subject.empty() ? log::Join(row.log, log::Cut(f.error.Text()))
                                 : log::Join(row.log, subject, log::Cut(f.error.Text())));
    WriteError(w, std::string(row.prefix) + f.error.Text(), row.status);
    return;
  }
}

// The key of a rule path: protocol and port from the path, the net type
// from the named query parameter and the address from addrKey.
std::optional<forward::RuleKey> PathKey(ResponseWriter& w, const Request& r, const char* netTypeKey,
                                        const char* addrKey) {
  auto netType = ParseExportTypeQuery(r, netTypeKey);
  if (!netType) {
    WriteError(w, netType.error().Text(), 400);
    return std::nullopt;
  }
  return forward::RuleKey{r.Var("protocol"), PathPort(r), std::move(*netType), ParseStringQuery(r, addrKey)};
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
  if (auto done = co_await rules_.Pretest(*rule); !done) {
    WriteRuleFailure(log_, w, RuleRoute::Pretest, done.error(), RuleText(*rule));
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
  if (auto done = co_await rules_.Create(*rule); !done) {
    WriteRuleFailure(log_, w, RuleRoute::Create, done.error(), RuleText(*rule));
    co_return;
  }
  w.WriteHeader(201);
}

asio::awaitable<void> Server::deleteForwardHandler(ResponseWriter& w, Request& r) {
  auto key = PathKey(w, r, "net_type", "addr");
  if (!key) co_return;
  if (auto done = co_await rules_.Delete(*key); !done) {
    WriteRuleFailure(log_, w, RuleRoute::Delete, done.error());
    co_return;
  }
  w.WriteHeader(204);
}

asio::awaitable<void> Server::updateForwardHandler(ResponseWriter& w, Request& r) {
  // The old key's net type and address: old_net_type and old_addr, else
  // net_type and addr.
  auto old = PathKey(w, r, "old_net_type", "old_addr");
  if (!old) co_return;
  if (old->NetType.empty()) {
    auto netType = ParseExportTypeQuery(r, "net_type");
    if (!netType) {
      WriteError(w, netType.error().Text(), 400);
      co_return;
    }
    old->NetType = std::move(*netType);
  }
  if (old->Addr.empty()) old->Addr = ParseStringQuery(r, "addr");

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
  if (auto done = co_await rules_.Update(rule, *old); !done) {
    WriteRuleFailure(log_, w, RuleRoute::Update, done.error());
    co_return;
  }
  w.WriteHeader(200);
}

asio::awaitable<void> Server::listAllForwardHandler(ResponseWriter& w, Request&) {
  auto list = co_await rules_.List();
  Json out = nullptr;
  if (list) {
    out = Json::array();
    for (const auto& rule : *list) out.push_back(model::ToJson(rule));
  }
  WriteJson(w, out);
}

asio::awaitable<void> Server::getForwardHandler(ResponseWriter& w, Request& r) {
  auto key = PathKey(w, r, "net_type", "addr");
  if (!key) co_return;
  auto slots = co_await rules_.Get(*key);
  if (!slots) {
    WriteRuleFailure(log_, w, RuleRoute::Get, slots.error(), std::to_string(key->Port));
    co_return;
  }
  // A forwarder shows no members of its own: present is {}, absent is null.
  Json out = Json::object();
  out["tcp"] = slots->TCP ? Json::object() : Json(nullptr);
  out["udp"] = slots->UDP ? Json::object() : Json(nullptr);
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, out);
}

}  // namespace pf::server
