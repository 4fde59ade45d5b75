/*
 * Runs a UDP export from start to stop. Start spawns readLoop on the strand; it fetches the
 * current listener, binds it if needed, and hands datagrams to the batched path or, for relayed
 * sockets, reads them one by one. Failed binds and reads go through bindFailed and readFailed,
 * then the loop tries again. Stop and UpdateTarget act from outside by swapping the listener under
 * mu_ and shutting the old one down, which the loop notices on its next pass. Status reports share
 * reportMu_, so none follows the stopped one.
 */
#include "backend/forward/udp_forwarder.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/forward/udp_internal.h"
#include "backend/forward/util.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;
using asio::ip::udp;
using namespace udp_detail;

// Members are initialised in the order the class declares them, and listener_ and target_ read
// rec_ and strand_, so those must stay declared earlier. A route limit of 0 is raised to 1.
UDPForwarder::UDPForwarder(Env env, UDPOptions opts, RecordPtr rec, StatusReporter reporter)
    : env_(std::move(env)),
      opts_(std::move(opts)),
      rec_(std::move(rec)),
      reporter_(std::move(reporter)),
      log_(log::GetLogger("UDP")),
      quit_(Context::WithCancel(Context::Background())),
      strand_(ks::NewStrand(env_.io)),
      listener_(std::make_shared<UDPListener>(rec_, strand_, env_.deps.getNetstack)),
      target_(makeTarget(rec_->Fixed())),
      routeLimit_(std::max<size_t>(1, env_.opts.udpRouteLimit)) {}

UDPForwarder::~UDPForwarder() {
  // Ends the sweeper of a forwarder that was dropped without Stop.
  quit_.Cancel();
}

// The result is shared and constant, so datagrams can use it after a short lock to copy the
// pointer. An item that does not parse leaves dialAddr empty and keeps its error, and the key is
// then just the net type and a colon.
UDPForwarder::TargetPtr UDPForwarder::makeTarget(const model::ForwardItem& f) {
  auto t = std::make_shared<RouteTarget>();
  t->netType = f.TargetIngress.NetType;
  if (t->netType == model::kNetNodrel) {
    auto item = model::ParseTargetNodrelItem(f.TargetIngress.Addr);
    if (item) {
      t->dialAddr = fmt::format("{}:{}", item->IP, item->Port);
      t->nodrel = std::move(*item);
    } else {
      // Every datagram then fails to resolve the empty address.
      t->nodrelErr = item.error();
    }
  } else {
    t->dialAddr = f.TargetCombAddr();
  }
  t->key = fmt::format("{}:{}", t->netType, t->dialAddr);
  t->keyHash = std::hash<std::string>{}(t->key);
  t->ruleFields = ForwardFields(&f);
  return t;
}

UDPForwarder::Clock::time_point UDPForwarder::now() const { return opts_.now ? opts_.now() : Clock::now(); }

asio::awaitable<void> UDPForwarder::sleep(std::chrono::milliseconds d) {
  // Stop ends the wait: the task only checks the quit signal and ends.
  // Not one co_await of a conditional: this compiler destroys the chosen
  // awaitable twice.
  if (opts_.sleep)
    co_await opts_.sleep(d);
  else
    co_await SleepUnlessDone(quit_, d);
}

// The reporter runs with reportMu_ held, so that a stop cannot slip in between the check and the
// call. It must therefore not report again from inside the callback.
void UDPForwarder::report(std::string_view status, std::string_view message, bool markError) {
  std::lock_guard lk(reportMu_);
  if (stopped_ && status != model::kStatusStopped) return;
  if (reporter_) reporter_(status, message, markError);
}

void UDPForwarder::reportBindFailure(const Error& e) {
  uint64_t port;
  {
    // UpdateTarget may replace rec_ at any moment, so the port is copied out under the lock.
    std::shared_lock lk(mu_);
    port = rec_->Fixed().LanExport.Port;
  }
  if (IsAddressInUseErr(&e))
    report(model::kStatusPortOccupied, fmt::format("export port {} is occupied, waiting for release", port), true);
  else
    report(model::kStatusRetrying, "retrying export listener", true);
}

// Hands out a shared copy, so a listener replaced meanwhile stays alive for its user. Null once
// Stop has taken it, which is how readLoop learns to end.
std::shared_ptr<UDPListener> UDPForwarder::currentListener() {
  std::shared_lock lk(mu_);
  return listener_;
}

UDPForwarder::TargetPtr UDPForwarder::currentTarget() {
  std::shared_lock lk(mu_);
  return target_;
}

log::Fields UDPForwarder::logFields(const log::Fields& extra) {
  return log::Append({currentTarget()->ruleFields, extra});
}

// Takes the target from the caller instead of the current one, so a line about a route names the
// rule that route belongs to even after an update.
log::Fields UDPForwarder::routeLogFields(const RouteTarget& t, std::string_view target, std::string_view client,
                                         const log::Fields& extra) const {
  log::Fields out = t.ruleFields;
  out.push_back(log::F("target", target));
  if (!client.empty()) out.push_back(log::F("client_addr", client));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

void UDPForwarder::Start() {
  if (startOnce_.exchange(true)) return;
  log_->Info("starting udp forwarder", logFields());
  // Reported before the loop is spawned, so the loop's own running report comes after it.
  report(model::kStatusRetrying, "", false);
  Spawn(strand_, readLoop(), log_);
}

// The quit signal goes first: a task woken by the closing of its socket then finds it set and
// ends, where it would otherwise report a retry.
void UDPForwarder::Stop() {
  if (stopOnce_.exchange(true)) return;
  log_->Info("stopping udp forwarder", logFields());
  quit_.Cancel();
  rec_->SetEnabled(false);
  {
    std::lock_guard lk(reportMu_);
    stopped_ = true;
    if (reporter_) reporter_(model::kStatusStopped, "", false);
  }
  std::shared_ptr<UDPListener> l;
  {
    std::unique_lock lk(mu_);
    l = std::move(listener_);
  }
  // For good: no task binds the export again once it is closed here.
  if (l) l->Shutdown();

  // Entries are gathered under the lock and closed outside it. Setting routesClosed_ in the same
  // section means sendRun takes nothing more once the table is emptied.
  std::vector<EntryPtr> all;
  {
    std::lock_guard lk(routesMu_);
    routesClosed_ = true;
    all.reserve(routes_.size());
    for (auto& [k, e] : routes_) all.push_back(e);
    routes_.clear();
  }
  for (const auto& e : all) {
    // Reaches a route that is still dialing and so has no conn to close yet.
    e->dialCtx.Cancel();
    if (e->conn)
      CloseWithLog(*log_, e->conn.get(), "failed to close udp remote connection",
                   {log::F("target", e->key.target->key)});
  }
  log_->Info("udp listener stopped", logFields());
  log_->Info("udp forwarder stopped", logFields());
}

// Routes are looked up by client and target key, so after a change of address a known client
// misses its old route and gets a new one; with the same key the old route is still found.
void UDPForwarder::UpdateTarget(RecordPtr rec) {
  std::lock_guard u(updateMu_);
  TargetPtr next = makeTarget(rec->Fixed());
  TargetPtr prev = currentTarget();
  log_->Info(
      "updating udp forward target",
      log::Append({prev->ruleFields, {log::F("old_target", prev->dialAddr), log::F("new_target", next->dialAddr)}}));
  auto fresh = std::make_shared<UDPListener>(rec, strand_, env_.deps.getNetstack);
  // The new listener binds only once the old socket has let the port go.
  fresh->holdBinds();
  std::shared_ptr<UDPListener> old;
  {
    std::unique_lock lk(mu_);
    rec_ = std::move(rec);
    target_ = std::move(next);
    old = listener_;
    if (listener_) listener_ = fresh;  // a stopped forwarder gets none
  }
  if (old) old->Shutdown();
  fresh->releaseBinds();
}

asio::awaitable<void> UDPForwarder::readLoop() {
  // Keeps the forwarder alive for as long as this task runs, even when its owner lets go.
  auto self = shared_from_this();
  // For sockets that are not the system's own (relayed exports); allocated
  // on first use, untouched pages stay unbacked.
  std::unique_ptr<uint8_t[]> buf;
  std::chrono::milliseconds wait = opts_.listenerRetryDelay;
  bool hadBindFailure = false;
  bool running = false;  // "running" is reported once per bound stretch, not per datagram
  // Counts batches read without waiting. At zero the loop yields, so a busy export cannot hold the
  // strand; a real wait refills it.
  int budget = kSyncBudget;
  for (;;) {
    if (quit_.Done()) co_return;
    auto l = currentListener();
    if (!l) co_return;

    // A socket already bound is used directly; only a null one goes through the awaited bind.
    Result<ks::PacketConnPtr> p = l->Bound();
    if (!*p) p = co_await l->GetListener();
    if (!p) {
      if (quit_.Done()) co_return;
      if (l != currentListener()) continue;  // replaced by a new target: bind that one now
      running = false;
      hadBindFailure = true;
      co_await bindFailed(p.error(), wait);
      continue;
    }
    // Any successful bind resets the doubling, so a later failure starts again from the first
    // delay.
    wait = opts_.listenerRetryDelay;
    if (!running) {
      report(model::kStatusRunning, "", false);
      running = true;
    }
    if (hadBindFailure) {
      log_->Info("udp listener recovered", logFields());
      hadBindFailure = false;
    }

    std::optional<Error> err;
    if (auto* k = dynamic_cast<ks::UdpConn*>(p->get())) {
      // The system's socket: every datagram waiting is taken in one call.
      if (budget <= 0) {
        budget = kSyncBudget;
        co_await YieldStrand();
        continue;
      }
      // Three outcomes: empty when nothing is waiting, an error, or the number of datagrams. The
      // slots belong to the thread, so nothing may suspend between this read and forwardBatch,
      // which copies what has to outlive a wait.
      auto got = k->TryReadMany(Batch::Here().msgs);
      if (!got) {
        budget = kSyncBudget;
        Status w = co_await k->WaitReadable();
        if (w) continue;
        err = w.error();
      } else if (!*got) {
        err = got->error();
      } else {
        --budget;
        co_await forwardBatch(**got);
        continue;
      }
    } else {
      err = co_await readRelayed(**p, buf);
      if (!err) continue;
    }

    // Stop closed the socket: nothing more to report or to bind.
    if (quit_.Done()) co_return;
    running = false;
    co_await readFailed(*err);
  }
}

// An empty result means success. The payload is a view into buf, which holds because the next read
// starts only after the datagram has been handled.
asio::awaitable<std::optional<Error>> UDPForwarder::readRelayed(ks::PacketConn& p, std::unique_ptr<uint8_t[]>& buf) {
  if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(UDPBufSize);
  auto r = co_await p.ReadFrom(std::span<uint8_t>(buf.get(), UDPBufSize));
  if (!r) co_return r.error();
  const std::span<const uint8_t> payload(buf.get(), r->n);
  if (!forwardFast(payload, r->from)) co_await handleDatagram(payload, r->from);
  co_return std::nullopt;
}

// The wait is readLoop's own variable, changed in place. With the default options successive
// failures wait 2, 4, 8, 16, 32, 64, 128 and then 180 seconds.
asio::awaitable<void> UDPForwarder::bindFailed(const Error& e, std::chrono::milliseconds& wait) {
  log_->Warn("failed to bind udp listener, retry scheduled", logFields({log::F("retry_delay", wait), log::Err(e)}));
  reportBindFailure(e);
  co_await sleep(wait);
  wait = std::min(wait * 2, opts_.listenerRetryMax);
}

asio::awaitable<void> UDPForwarder::readFailed(const Error& e) {
  // Only a bare closed error counts here; one inside a Wrap takes the branch with the pause.
  const bool closed = IsClosedErr(e);
  if (closed || e.Kind() == ErrKind::Eof) {
    log_->Info(closed ? "udp listener closed, recreating" : "udp listener reached eof, recreating", logFields());
    report(model::kStatusRetrying, "retrying export listener", true);
    if (auto cur = currentListener()) cur->Close();
    co_return;
  }
  log_->Warn("udp listener read failed, recreating", logFields({log::Err(e)}));
  report(model::kStatusRetrying, "retrying export listener", true);
  co_await sleep(opts_.readErrorPause);
}

Result<std::shared_ptr<UDPForwarder>> NewUDPForwarder(const Env& env, RecordPtr rec, bool pretest,
                                                      StatusReporter reporter, UDPOptions opts) {
  auto fw = std::make_shared<UDPForwarder>(env, std::move(opts), std::move(rec), std::move(reporter));
  if (pretest) {
    auto l = fw->currentListener();
    // A relayed bind has no limit of its own; a pretest answers a caller
    // who waits, so it gets the bind attempt limit.
    auto fut = asio::co_spawn(
        fw->strand_,
        [fw, l, limit = env.opts.bindAttemptLimit]() -> asio::awaitable<Status> {
          auto p = co_await l->GetListener(limit);
          if (!p) co_return Fail(p.error());
          // On the socket's strand: the port is free once this returns.
          Status st = (*p)->Close();
          // A failed close is only logged: the bind worked, and that is what the pretest asks.
          if (!st && !st.error().Is(ErrKind::Closed))
            fw->log_->Warn("failed to close udp pretest listener", fw->logFields({log::Err(st.error())}));
          l->Shutdown();
          co_return Status{};
        },
        asio::use_future);
    Status st;
    // An exception that leaves the coroutine is rethrown by get, and becomes an ordinary failed
    // result here.
    try {
      st = fut.get();
    } catch (const std::exception& e) {
      st = Fail(e.what());
    }
    if (!st) return Fail(st.error());
  } else {
    fw->startRouteCleaner();
  }
  fw->log_->Debug("udp forwarder initialized", fw->logFields());
  return fw;
}

}  // namespace pf::forward
