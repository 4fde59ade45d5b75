// The control routes the web page needs to build rules: the user's list
// order, where a rule can listen, whether its target answers, and the
// stored SSH servers it can listen on.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "backend/kits/interfaces.h"
#include "backend/server/server.h"
#include "backend/ssher/store.h"

namespace pf::server {

namespace {

using boost::beast::http::field;

// Bodies of these routes are small records; a private key is the largest.
constexpr size_t kMaxBody = 1 << 20;

// Returned by DecodeBody before any parsing, for a body of more than 1048576 bytes.
Error BodyTooLarge() { return Error("request body too large", ErrKind::InvalidArgument); }

// The body of a preference save; other members are ignored.
struct SortPreferencePayload {
  std::string SortField, SortOrder;
};

// The index passed to the callback is the position in the name list, so the list and the choice
// below must change together.
Status FromJson(const Json& v, SortPreferencePayload& p) {
  return json::ReadObject(
      v, "forwardSortPreferencePayload", {"sort_field", "sort_order"}, [&](size_t i, const Json& x) {
        return i == 0 ? json::Read(x, p.SortField, "sort_field") : json::Read(x, p.SortOrder, "sort_order");
      });
}

// The first JSON value of a body, read into out.
template <class T>
Status DecodeBody(const Request& r, T& out) {
  // The size is checked first, so an oversized body is never parsed.
  if (r.body.size() > kMaxBody) return Fail(BodyTooLarge());
  auto v = json::ParseFirst(r.body);
  if (!v) return Fail(v.error());
  using model::FromJson;
  // The using-declaration brings in model's overloads, while the one for SortPreferencePayload is
  // found through its argument's namespace. That lets one template serve both kinds of type.
  return FromJson(*v, out);
}

// An empty optional means the route has no such variable; a variable that is present but empty
// comes back as an empty string.
std::optional<std::string> PathVar(const Request& r, std::string_view name) {
  auto it = r.vars.find(name);
  if (it == r.vars.end()) return std::nullopt;
  return it->second;
}

// The failed sshd check as JSON, with the status of its code.
void writeJSONResponse(ResponseWriter& w, int status, const Json& v, const log::Logger& log) {
  w.Header().set(field::content_type, "application/json");
  w.WriteHeader(status);
  // The status has been set by now, so an exception from encoding can only be logged, not turned
  // into another answer.
  try {
    WriteJson(w, v);
  } catch (const std::exception& e) {
    log.Error("encode json response", {log::F("error", e.what())});
  }
}

Json OptionsJson(const std::vector<model::TargetNetTypeOption>& options) { return model::ToJson(options); }

}  // namespace

// The common answer when a lane or bound is full: 503 with the bound's own text.
void Server::WriteBusy(ResponseWriter& w, const Bound& b) { WriteError(w, b.Busy(), 503); }

// Handlers that use the replaceable routines call this first, because calling an empty
// std::function throws. On false the 500 has already been written, and the handler must return
// without writing more.
bool Server::controlReady(ResponseWriter& w) const {
  const auto& d = opt_.control;
  if (d.checkSSHDConfig && d.saveSSHConfig && d.getNetstack) return true;
  log_->Error("control routes are not wired");
  WriteError(w, "control routes are not available", 500);
  return false;
}

// A missing or blank user header is no error here: the read then answers with the default order.
asio::awaitable<void> Server::getForwardSortPreferenceHandler(ResponseWriter& w, Request& r) {
  const std::string uid = TrimSpace(r.Header("X-Nd-User-Id"));
  auto p = co_await Blocking([&] { return readForwardSortPreference(uid); });
  if (!p) {
    log_->Error("get forward sort preference", {log::Err(p.error())});
    WriteError(w, p.error().Text(), 500);
    co_return;
  }
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, model::ToJson(*p));
}

asio::awaitable<void> Server::saveForwardSortPreferenceHandler(ResponseWriter& w, Request& r) {
  const std::string uid = TrimSpace(r.Header("X-Nd-User-Id"));
  // Unlike the read, a save needs a user to own the row, so a blank id is refused before the body
  // is looked at.
  if (uid.empty()) {
    WriteError(w, "missing X-Nd-User-Id", 400);
    co_return;
  }
  SortPreferencePayload payload;
  if (auto st = DecodeBody(r, payload); !st) {
    // The details go to the log only; the client gets a fixed text.
    log_->Error("decode forward sort preference", {log::Err(st.error())});
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  // The two strings are passed on as received. The save normalizes them, so the answer may show
  // other values than the client sent.
  auto p = co_await Blocking([&] { return saveForwardSortPreference(uid, payload.SortField, payload.SortOrder); });
  if (!p) {
    log_->Error("save forward sort preference", {log::Err(p.error())});
    WriteError(w, p.error().Text(), 500);
    co_return;
  }
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, model::ToJson(*p));
}

// Runs the blocking lookup on the exports lane. The lambda borrows req and the server's settings,
// so both must last until the await returns.
asio::awaitable<void> Server::lookupExports(ResponseWriter& w, Request& r) {
  LookupExportsRequest req;
  req.userID = r.Header("X-Nd-User-Id");
  req.fallbackValue = r.Header("X-ND-Device-PeerID");
  req.log = log_.get();
  req.logCloseFailure = true;
  const ControlSettings& settings = opt_.control.settings;
  auto lookup = [&] { return LookupExports(req, settings); };
  auto ran = co_await RunOnLane(Lanes().exports, lookup);
  if (!ran) co_return WriteBusy(w, Lanes().exports.Admission());
  auto& got = *ran;
  if (!got) {
    const auto& f = got.error();
    // Only the two interface lookups can fail the call, so two texts cover it, each with the host
    // name that was looked up.
    std::string text = f.step == LookupExportsFailure::Interfaces
                           ? "lookup " + settings.hosts.outboundName + " ips failed: " + f.error.Text()
                           : "lookup " + settings.hosts.hostAlias + " ips failed, " + f.error.Text();
    log_->Error(text);
    WriteError(w, text, 500);
    co_return;
  }
  // Keys in ascending order.
  Json out = Json::object();
  out["domains"] = OptionsJson(got->domains);
  out["interfaces"] = OptionsJson(got->interfaces);
  out["nodrels"] = OptionsJson(got->nodrels);
  out["ssh_items"] = OptionsJson(got->sshItems);
  out["user_id"] = got->userID;
  out["virtual_interfaces"] = OptionsJson(got->virtualInterfaces);
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, out);
}

// Answers 200 with no body when the target could be reached, and 500 for each kind of probe
// failure. A slot is taken only after the body has decoded, so a bad request never uses one up.
asio::awaitable<void> Server::dialTargetAddr(ResponseWriter& w, Request& r) {
  if (!controlReady(w)) co_return;
  model::ForwardItem rule;
  if (auto st = DecodeBody(r, rule); !st) {
    log_->Error("dial target addr", {log::F("url", LogText(r.target)), log::Err(st.error())});
    WriteError(w, "failed to decode request : " + st.error().Text(), 500);
    co_return;
  }
  // Has to stay in scope across the await below, since it stands for this probe's place among
  // those allowed at once.
  auto pass = Lanes().probes.Enter();
  if (!pass) co_return WriteBusy(w, Lanes().probes);
  // The rule is passed by value and stays usable here for the failure log. The request's context
  // is the parent, so the probe ends with the request.
  auto probe = ProbeForwardTarget(rule, r.ctx, opt_.control, log_.get());
  auto failed = co_await std::move(probe);
  if (!failed) {
    w.Header().set(field::content_type, "application/json");
    w.WriteHeader(200);
    co_return;
  }
  const Error& e = failed->error;
  switch (failed->step) {
    case ProbeFailure::DecodeNodrel:
      log_->Error("decode target nodrel item failed", {log::Err(e)});
      WriteError(w, e.Text(), 500);
      break;
    case ProbeFailure::Relay:
      log_->Error("failed to dial target", {log::Err(e)});
      WriteError(w, "failed to dial target: " + e.Text(), 500);
      break;
    // This answer alone is a JSON object, with the text under "err"; the other two steps send
    // plain text.
    case ProbeFailure::Direct: {
      log_->Error("dial timeout", {log::F("protocol", LogText(rule.Protocol)),
                                   log::F("target", LogText(rule.TargetCombAddr())), log::Err(e)});
      Json body = Json::object();
      body["err"] = e.Text();
      WriteError(w, json::Dump(body), 500);
      break;
    }
  }
}

// Checks the path variables in turn and stops at the first bad one with a 400, before a probe slot
// is taken. The answer is the latency as a bare number.
asio::awaitable<void> Server::checkConnectivity(ResponseWriter& w, Request& r) {
  auto protocol = PathVar(r, "protocol");
  if (!protocol) {
    WriteError(w, "protocol not found", 400);
    co_return;
  }
  if (*protocol != "tcp" && *protocol != "udp") {
    WriteError(w, "unknow protocl", 400);
    co_return;
  }
  auto target = PathVar(r, "target");
  if (!target) {
    WriteError(w, "target not found", 400);
    co_return;
  }
  auto port = PathVar(r, "port");
  if (!port) {
    WriteError(w, "port not found", 400);
    co_return;
  }
  const std::string address = LatencyProbeAddress(*target, *port);
  auto pass = Lanes().probes.Enter();
  if (!pass) co_return WriteBusy(w, Lanes().probes);
  // Uses the direct dial limit and doesn't take the request's context, so the probe can run to
  // that limit even if the client has gone.
  auto probe = checkConnectivityAndLatency(*protocol, address, opt_.control.settings.dialLimit, log_.get());
  auto latency = co_await std::move(probe);
  if (!latency) {
    std::string text = fmt::format("failed to connect to {}: {}", address, latency.error().Text());
    log_->Error("checkConnectivityAndLatency " + LogText(text));
    WriteError(w, text, 500);
    co_return;
  }
  // The cast drops fractions: 1.9 ms is sent as "1" and anything under a millisecond as "0".
  w.Write(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count()));
}

// Decodes the server, has the sshd check run against it and stores it only if that check reports
// no error. The steps depend on this order: a failed check returns before anything is written.
asio::awaitable<void> Server::saveSSHItem(ResponseWriter& w, Request& r) {
  if (!controlReady(w)) co_return;
  model::SSHItem item;
  // The status is kept and judged only after the body has been overwritten, so the overwrite
  // happens for a failed decode too.
  Status decoded = DecodeBody(r, item);
  // The body holds the credential; nothing keeps it past the decode.
  std::fill(r.body.begin(), r.body.end(), '\0');
  if (!decoded) {
    // The parser's message can quote parts of the body, so the reduced text goes to both the log
    // and the client.
    const std::string text = DecodeErrorText(decoded.error());
    log_->Error("decode save ssh item", {log::F("error", text)});
    WriteError(w, text, 500);
    co_return;
  }
  auto pass = Lanes().sshChecks.Enter();
  if (!pass) {
    std::fill(item.Value.begin(), item.Value.end(), '\0');
    co_return WriteBusy(w, Lanes().sshChecks);
  }
  // The check takes its argument over, while item is still needed for the save.
  model::SSHItem checked = item;
  auto check = opt_.control.checkSSHDConfig(std::move(checked));
  auto result = co_await std::move(check);
  // A validation error brings its own HTTP status and is sent as JSON, unlike the plain 500 of a
  // failed save.
  if (result.error) {
    const ssher::SSHValidationError& e = *result.error;
    log_->Error("check sshd config", {log::F("error", e.Message)});
    writeJSONResponse(w, e.StatusCode(), ssher::ToJson(e), *log_);
    std::fill(item.Value.begin(), item.Value.end(), '\0');
    co_return;
  }
  const SaveSSHFn& save = opt_.control.saveSSHConfig;
  // The save blocks on the database and reads item by reference, so the value may be overwritten
  // only once the await has returned.
  auto st = co_await Blocking([&] { return save(item); });
  std::fill(item.Value.begin(), item.Value.end(), '\0');
  if (!st) {
    log_->Error("save ssh item", {log::Err(st.error())});
    WriteError(w, st.error().Text(), 500);
    co_return;
  }
  w.WriteHeader(200);
}

// The list comes without an error to check, so this route has no failure answer of its own.
asio::awaitable<void> Server::getSSHItemList(ResponseWriter& w, Request&) {
  auto items = co_await Blocking([] { return ssher::GetList(); });
  WriteJson(w, model::ToListJson(items));
}

asio::awaitable<void> Server::removeSSHItem(ResponseWriter& w, Request& r) {
  auto id = PathVar(r, "id");
  if (!id) {
    WriteError(w, "choose one id for uri param", 500);
    co_return;
  }
  // The lambda reads id from this coroutine's frame, which stays suspended until the removal has
  // finished.
  auto st = co_await Blocking([&] { return ssher::Remove(*id); });
  if (!st) {
    log_->Error("remove ssh item", {log::Err(st.error())});
    WriteError(w, st.error().Text(), 500);
    co_return;
  }
  w.WriteHeader(200);
}

}  // namespace pf::server
