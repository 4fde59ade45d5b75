/*
 * Does the work behind the control routes: it keeps a user's list order in the database, gathers
 * the choices for where a rule can listen, and dials targets to see whether they answer. The
 * preference routines find the row and write it inside one transaction. The export lookup joins
 * the directory listing, the gateway's device lists, the interfaces and the SSH store into one
 * result. Both probes go through BoundedDial, which races the dial against a context, and then
 * close the connection they got. Database and lookup routines block their thread, while the probes
 * are coroutines.
 */
#include "backend/server/control.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "backend/db/db.h"
#include "backend/forward/race.h"
#include "backend/kits/interfaces.h"
#include "backend/ssher/store.h"
#include "kelpwire/spec/system.h"
#include "sdk/gateway/gateway.h"
#include "sdk/gateway/portal.h"

namespace pf::server {

namespace {

namespace ks = kelpwire::spec;
using Clock = std::chrono::steady_clock;

constexpr size_t kLogTextMax = 256;

// Whole seconds print as seconds, the rest as milliseconds: 10000 ms gives "10s", 1500 ms gives
// "1500ms".
std::string LimitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Preferences ----------------------------------------------------------------

constexpr std::string_view kPreferenceColumns =
    "id, created_at, updated_at, deleted_at, user_id, sort_field, sort_order";

// A failed Result means the query failed; an empty optional inside a good one means the user has
// no live row. With several live rows the lowest id wins.
Result<std::optional<model::ForwardListPreference>> FindPreference(db::Conn& c, const std::string& uid) {
  std::optional<model::ForwardListPreference> found;
  auto st = c.Query(
      fmt::format(
          "SELECT {} FROM forward_list_preferences WHERE user_id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
          kPreferenceColumns),
      {uid}, [&](const db::Row& r) -> Status {
        // The indexes follow kPreferenceColumns: the model's four columns take 0 to 3, so user_id
        // is 4. Reordering that list means changing these numbers and the INSERT in
        // saveForwardSortPreference.
        auto m = db::ReadModel(r, 0);
        if (!m) return Fail(m.error());
        model::ForwardListPreference p;
        p.Model = *m;
        p.UserID = r.Text(4);
        p.SortField = r.Text(5);
        p.SortOrder = r.Text(6);
        found = std::move(p);
        return {};
      });
  if (!st) return Fail(st.error());
  return found;
}

// Writes the whole row, with a new update time.
Status UpdatePreference(db::Conn& c, model::ForwardListPreference& p) {
  // Set on the caller's object, so what the caller returns matches the row just written.
  p.Model.UpdatedAt = Time::Now();
  auto r = c.Exec(
      "UPDATE forward_list_preferences SET created_at = ?, updated_at = ?, deleted_at = ?, user_id = ?, sort_field = "
      "?, "
      "sort_order = ? WHERE id = ?",
      {p.Model.CreatedAt, p.Model.UpdatedAt, p.Model.DeletedAt, p.UserID, p.SortField, p.SortOrder, p.Model.ID});
  if (!r) return Fail(r.error());
  return {};
}

// Export choices ---------------------------------------------------------------

std::vector<model::TargetNetTypeOption> InterfaceOptions(const std::vector<kits::InterfaceItem>& items) {
  std::vector<model::TargetNetTypeOption> out;
  for (const auto& it : items) out.push_back({it.Name, it.Name + " - " + it.IP});
  return out;
}

// The names below dir in ascending order, with whether each is a directory
// (not following links); a failure ends the listing with what was read.
struct DirEntry {
  std::string name;
  bool dir = false;
};
std::vector<DirEntry> ListDir(const std::string& dir, const log::Logger* log) {
  namespace fs = std::filesystem;
  std::vector<DirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // Both the open and each increment report through ec. A failed status goes to tec instead, so
  // that entry merely counts as no directory and the listing goes on.
  while (!ec && it != end) {
    std::error_code tec;
    bool isDir = it->symlink_status(tec).type() == fs::file_type::directory;
    out.push_back({it->path().filename().string(), isDir});
    it.increment(ec);
  }
  if (ec && log) log->Error("failed read " + LogText(dir) + " " + Error::FromCode(ec, "open " + dir).Text());
  // Directory iteration has no defined order; sorting keeps the choices in the same order from one
  // call to the next.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Adds one user's online devices to out. A failure is logged and leaves out as it was, so one
// unreachable device list doesn't cost the other users theirs.
void AppendPeers(const std::string& uid, const LookupExportsRequest& req, const ControlSettings& settings,
                 std::vector<model::TargetNetTypeOption>& out) {
  auto peers = boxOnlinePeers(uid, settings.deviceListLimit, settings.gateway, req.logCloseFailure ? req.log : nullptr);
  if (!peers) {
    if (req.log) req.log->Error(fmt::format("box online peers, {}, {}", LogText(uid), peers.error().Text()));
    return;
  }
  out.insert(out.end(), peers->begin(), peers->end());
}

// Probes -----------------------------------------------------------------------

asio::awaitable<Result<ks::ConnPtr>> DialTask(ks::NetstackPtr stack, Context ctx, std::string network,
                                              std::string address) {
  // The parameters are taken by value because the coroutine may still be running after BoundedDial
  // has returned; references into that frame would dangle.
  co_return co_await stack->DialContext(ctx, network, address);
}

// Dials on stack within ctx, the name lookup included: a dial still running
// when ctx ends is given up and its connection, if one comes, closed.
asio::awaitable<std::optional<Result<ks::ConnPtr>>> BoundedDial(ks::NetstackPtr stack, Context ctx, std::string network,
                                                                std::string address) {
  auto ex = co_await asio::this_coro::executor;
  // Runs for a dial that finishes after the race is lost, when no caller is left to close the
  // connection.
  auto late = [](Result<ks::ConnPtr>& c) {
    if (c) (void)(*c)->Close();
  };
  auto task = DialTask(stack, ctx, network, address);
  // Callers see three outcomes: an empty optional when ctx ended first, a failed Result when the
  // dial itself failed, and otherwise an open connection that they must close.
  co_return co_await forward::RaceContext(ex, ctx, std::move(task), late, log::GetLogger("http"),
                                          "probe dial task failed");
}

// A failed close is only a warning: the target did answer, so the probe's outcome stands.
void CloseProbeConn(ks::Conn& c, const log::Logger* log, std::string_view message, const log::Fields& fields = {}) {
  Status st = c.Close();
  if (!st && log) log->Warn(message, log::Append({fields, {log::Err(st.error())}}));
}

}  // namespace

// The lambdas hold their own copies of platform and ssh, so the returned routines can outlive both
// arguments. The lanes member stays null here.
ControlDeps DefaultControlDeps(const gateway::Settings& platform, const ssher::Settings& ssh) {
  ControlDeps d;
  d.checkSSHDConfig = [check = ssher::DefaultDeps(ssh)](model::SSHItem si) {
    return ssher::CheckSSHDConfig(std::move(si), check);
  };
  d.saveSSHConfig = [ssh](const model::SSHItem& s) { return ssher::Save(s, ssh); };
  d.getNetstack = [platform](const Context& limit, const std::string& device) {
    return gateway::GetNetstack(platform, limit, device);
  };
  d.settings.gateway = platform;
  return d;
}

std::string LogText(std::string_view s) {
  // The limit counts bytes before escaping, so the result can be longer than 256. A text of 300
  // bytes keeps its first 256 and ends in "...(300 bytes)".
  const size_t n = std::min(s.size(), kLogTextMax);
  // The JSON string form escapes what could break a line.
  std::string q = json::Dump(Json(std::string(s.substr(0, n))));
  // Drops the quotes that the JSON form puts around the string.
  std::string out = q.substr(1, q.size() - 2);
  if (s.size() > n) out += fmt::format("...({} bytes)", s.size());
  return out;
}

std::string DecodeErrorText(const Error& e) {
  std::string t = e.Text();
  if (auto p = t.find("; last read: "); p != std::string::npos) t.resize(p);
  // A number in the wrong member is quoted by the reader.
  constexpr std::string_view kNumber = "cannot unmarshal number ";
  // Cuts the quoted number together with the space before it: "cannot unmarshal number 42 into x"
  // becomes "cannot unmarshal number into x". Without a following " into " the text stays as it
  // is.
  if (auto p = t.find(kNumber); p != std::string::npos)
    if (auto q = t.find(" into ", p + kNumber.size()); q != std::string::npos)
      t.erase(p + kNumber.size() - 1, q - (p + kNumber.size() - 1));
  return t;
}

// Starts from the defaults and replaces them only when a row is found. An empty uid never reaches
// the database, and a user without a row gets the defaults without one being created.
Result<model::ForwardListPreference> readForwardSortPreference(const std::string& uid) {
  model::ForwardListPreference out = model::DefaultForwardListPreference(uid);
  if (uid.empty()) return out;
  auto st = db::DB().Tx([&](db::Conn& c) -> Status {
    auto row = FindPreference(c, uid);
    if (!row) return Fail(row.error());
    if (!*row) return {};
    model::ForwardListPreference p = std::move(**row);
    // Copied before Normalize changes p, so the comparison below can tell whether the stored
    // values need writing back. A row that is already normal costs no write and keeps its update
    // time.
    const std::string field = p.SortField, order = p.SortOrder;
    p.Normalize();
    if (p.SortField != field || p.SortOrder != order)
      if (auto u = UpdatePreference(c, p); !u) return u;
    out = std::move(p);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// Updates the user's row or inserts the first one, and returns the record as stored. The values
// are normalized before the transaction, so neither path writes them raw. An empty uid is not
// refused here; the HTTP handler does that.
Result<model::ForwardListPreference> saveForwardSortPreference(const std::string& uid, std::string_view sortField,
                                                               std::string_view sortOrder) {
  model::ForwardListPreference p;
  p.UserID = uid;
  p.SortField = std::string(sortField);
  p.SortOrder = std::string(sortOrder);
  p.Normalize();
  auto st = db::DB().Tx([&](db::Conn& c) -> Status {
    auto row = FindPreference(c, uid);
    if (!row) return Fail(row.error());
    if (*row) {
      // UpdatePreference writes every column, so the new order is put into the row as read;
      // writing p itself would lose the id and the creation time.
      model::ForwardListPreference stored = std::move(**row);
      stored.SortField = p.SortField;
      stored.SortOrder = p.SortOrder;
      if (auto u = UpdatePreference(c, stored); !u) return u;
      p = std::move(stored);
      return {};
    }
    const Time now = Time::Now();
    // The NULL for id lets the database assign it, and last_insert_id brings it back. The
    // placeholders must keep the order of kPreferenceColumns.
    auto r = c.Exec(
        fmt::format("INSERT INTO forward_list_preferences ({}) VALUES (NULL, ?, ?, NULL, ?, ?, ?)", kPreferenceColumns),
        {now, now, p.UserID, p.SortField, p.SortOrder});
    if (!r) return Fail(r.error());
    p.Model.ID = static_cast<uint64_t>(r->last_insert_id);
    p.Model.CreatedAt = now;
    p.Model.UpdatedAt = now;
    return {};
  });
  if (!st) return Fail(st.error());
  return p;
}

// Connects, makes one ListEndDevices call and keeps the devices that are online. An empty list is
// a success, not a failure.
Result<std::vector<model::TargetNetTypeOption>> boxOnlinePeers(const std::string& uid, std::chrono::milliseconds limit,
                                                               const gateway::Settings& s,
                                                               const log::Logger* closeLog) {
  auto cred = gateway::BuildClientCredOption(s.caPath, s.appKeyPath, s.appCertPath);
  if (!cred) return Fail(cred.error());
  Context ctx = Context::WithTimeout(Context::Background(), limit);
  auto conn = gateway::dialConn(ctx, *cred, s);
  if (!conn) return Fail(conn.error());
  auto stub = gateway::common::EndDeviceService::NewStub(*conn);
  grpc::ClientContext cc;
  // gRPC takes a wall-clock deadline while the context keeps a steady one, so the time left is
  // added to the current system time. If connecting used 2 s of a 6 s limit, the call gets the
  // remaining 4 s.
  if (auto d = ctx.Deadline()) cc.set_deadline(std::chrono::system_clock::now() + (*d - Clock::now()));
  gateway::common::ListEndDeviceRequest req;
  req.set_uid(uid);
  gateway::common::ListEndDeviceReply rep;
  grpc::Status call = stub->ListEndDevices(&cc, req, &rep);
  // Dropping the stub and the channel closes the connection; gRPC reports
  // no failure for it, so there is nothing for closeLog to show.
  (void)closeLog;
  stub.reset();
  conn->reset();
  if (!call.ok()) return Fail(gateway::RpcError(call));
  std::vector<model::TargetNetTypeOption> out;
  for (const auto& d : rep.devices()) {
    if (!d.is_online()) continue;
    const std::string& peer = d.avoid_use_this_peer_id();
    // The value is the peer id alone; the label reads like "uid(name) - peer".
    out.push_back({peer, fmt::format("{}({}) - {}", uid, d.name(), peer)});
  }
  return out;
}

// Gathers all the choices in one blocking pass. Device lists that fail only leave their entries
// out, whereas a failed interface lookup ends the whole call with the step that failed.
std::expected<LookupExportsResult, LookupExportsFailure> LookupExports(const LookupExportsRequest& req,
                                                                       const ControlSettings& settings) {
  LookupExportsResult out;
  const char* domain = std::getenv("TOVRILE_BOX_DOMAIN");
  // getenv returns null for an unset variable; the list then still holds one choice, with empty
  // strings.
  out.domains.push_back({domain ? domain : "", domain ? domain : ""});

  auto entries = ListDir(settings.documentDir, req.log);
  // The caller's own devices are asked for only when the listing has no entries at all. Otherwise
  // each directory name is taken as a user id and asked in turn, each with its own limit: three
  // users at 6 s can take up to 18 s.
  if (entries.empty()) {
    AppendPeers(req.userID, req, settings, out.nodrels);
  } else {
    for (const auto& e : entries)
      if (e.dir) AppendPeers(e.name, req, settings, out.nodrels);
  }
  // Keeps the list from ever being empty; the fallback serves as both value and label.
  if (out.nodrels.empty()) out.nodrels.push_back({req.fallbackValue, req.fallbackValue});

  auto ifs = kits::Interfaces(settings.hosts);
  if (!ifs) return std::unexpected(LookupExportsFailure{LookupExportsFailure::Interfaces, ifs.error()});
  out.interfaces = InterfaceOptions(*ifs);
  auto vifs = kits::VirtualInterfaces(settings.hosts);
  if (!vifs) return std::unexpected(LookupExportsFailure{LookupExportsFailure::VirtualInterfaces, vifs.error()});
  out.virtualInterfaces = InterfaceOptions(*vifs);
  out.sshItems = ssher::GetSSHItemLabelList();
  out.userID = req.userID;
  return out;
}

// An empty optional means the target answered. Rules with a kNetNodrel target dial through a relay
// stack, all others through the system's own network. Cancellation by the caller and running out
// of time are reported as different error kinds.
asio::awaitable<std::optional<ProbeFailure>> ProbeForwardTarget(model::ForwardItem rule, Context parent,
                                                                const ControlDeps& deps, const log::Logger* closeLog) {
  const std::string network = rule.Protocol;
  if (rule.TargetIngress.NetType == model::kNetNodrel) {
    auto item = model::ParseTargetNodrelItem(rule.TargetIngress.Addr);
    if (!item) co_return ProbeFailure{ProbeFailure::DecodeNodrel, item.error()};
    const std::string address = fmt::format("{}:{}", item->IP, item->Port);
    // The portal lookup and the relay's answer have no limits of their own:
    // the probe ends with its caller or at the setting's limit.
    Context limit = Context::WithTimeout(parent, deps.settings.relayProbeLimit);
    ks::NetstackPtr stack = deps.getNetstack(limit, item->Nodrel);
    auto got = co_await BoundedDial(stack, limit, network, address);
    // The portal call carries the limit as its own deadline, which may fire
    // a moment before the context's.
    const auto deadline = limit.Deadline();
    // Must be read before limit.Cancel(), since a cancelled context counts as done and every dial
    // error would then look like a timeout.
    const bool ended = limit.Done() || (deadline && Clock::now() >= *deadline);
    limit.Cancel();
    // A dial error that arrives once the limit is over is reported as the limit's end. One that
    // arrives earlier keeps its own text and is returned further down.
    if (!got || (!*got && ended)) {
      // The limit also ends when its parent does, so the parent is asked first: if it is done the
      // request went away, otherwise the time ran out.
      Error why = parent.Done()
                      ? Error(fmt::format("dial {} {} through the relay: the request ended", network, address),
                              ErrKind::Canceled)
                      : Error::Timeout(fmt::format("dial {} {} through the relay: no answer within {}", network,
                                                   address, LimitText(deps.settings.relayProbeLimit)));
      co_return ProbeFailure{ProbeFailure::Relay, why};
    }
    if (!*got) co_return ProbeFailure{ProbeFailure::Relay, got->error()};
    // The three stars unwrap the optional, the Result and the connection pointer; the checks above
    // make each step valid.
    CloseProbeConn(***got, closeLog, "failed to close nodrel probe connection");
    co_return std::nullopt;
  }

  const std::string address = rule.TargetCombAddr();
  Context limit = Context::WithTimeout(parent, deps.settings.dialLimit);
  auto got =
      co_await BoundedDial(std::make_shared<ks::SystemNetstack>(ks::LookupPurpose::Probe), limit, network, address);
  limit.Cancel();
  if (!got) {
    Error why = parent.Done() ? Error(fmt::format("dial {} {}: context canceled", network, address), ErrKind::Canceled)
                              : Error::Timeout(fmt::format("dial {} {}: i/o timeout", network, address));
    co_return ProbeFailure{ProbeFailure::Direct, why};
  }
  if (!*got) co_return ProbeFailure{ProbeFailure::Direct, got->error()};
  CloseProbeConn(***got, closeLog, "failed to close target probe connection");
  co_return std::nullopt;
}

// A colon in the target marks an IPv6 literal, whose own colons would otherwise run into the port:
// "::1" and "80" give "[::1]:80", while "example.com" and "80" give "example.com:80".
std::string LatencyProbeAddress(std::string_view target, std::string_view port) {
  if (target.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", target, port);
  return fmt::format("{}:{}", target, port);
}

// Bounded by limit alone: the context starts from Background, so a caller that goes away doesn't
// end the dial early. The measured time includes any name lookup.
asio::awaitable<Result<std::chrono::nanoseconds>> checkConnectivityAndLatency(std::string protocol, std::string address,
                                                                              std::chrono::milliseconds limit,
                                                                              const log::Logger* closeLog) {
  Context ctx = Context::WithTimeout(Context::Background(), limit);
  const auto start = Clock::now();
  auto got =
      co_await BoundedDial(std::make_shared<ks::SystemNetstack>(ks::LookupPurpose::Probe), ctx, protocol, address);
  // Taken before the result is examined or the connection closed, so neither adds to the latency.
  const auto latency = Clock::now() - start;
  ctx.Cancel();
  if (!got) co_return Fail(Error::Timeout(fmt::format("dial {} {}: i/o timeout", protocol, address)));
  if (!*got) co_return Fail(got->error());
  CloseProbeConn(***got, closeLog, "failed to close latency probe connection", {log::F("address", LogText(address))});
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
}

}  // namespace pf::server
