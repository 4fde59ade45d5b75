#include "backend/forward/udp_forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <array>
#include <future>

#include "backend/forward/util.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;
using asio::ip::udp;

namespace {

// Detached task; an escaping exception is logged, never fatal.
template <class Awaitable>
void Spawn(const asio::any_io_executor& ex, Awaitable aw, log::LoggerPtr log) {
  SpawnTask(ex, std::move(aw), std::move(log), "udp forwarder task failed");
}

// Closes p on its strand and waits until that has happened, so that a local
// port is free again when this returns (UDP sockets never share a port, so
// the next bind would otherwise fail). Inline when called on that strand;
// the wait is bounded in case the strand cannot run.
void CloseAndWait(const log::LoggerPtr& log, const ks::PacketConnPtr& p, std::string_view message,
                  const log::Fields& fields) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::dispatch(p->Executor(), [log, p, msg = std::string(message), fields, done] {
    CloseWithLog(*log, p.get(), msg, fields);
    done->set_value();
  });
  fut.wait_for(std::chrono::seconds(1));
}

// Datagrams taken without waiting before a task yields its strand once, so
// the other tasks on it get their turn.
constexpr int kSyncBudget = 32;

asio::awaitable<void> YieldStrand() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// The receive slots of one system call. One set per thread: a task uses
// them only between two waits and copies what must outlive a wait. Pages
// are backed only once a datagram reaches them.
struct Batch {
  static constexpr size_t kSlots = 32;
  std::unique_ptr<uint8_t[]> mem = std::make_unique_for_overwrite<uint8_t[]>(kSlots * UDPBufSize);
  std::array<ks::UdpConn::Msg, kSlots> msgs;
  Batch() {
    for (size_t i = 0; i < kSlots; ++i) msgs[i].buf = std::span<uint8_t>(mem.get() + i * UDPBufSize, UDPBufSize);
  }
  static Batch& Here() {
    thread_local Batch b;
    return b;
  }
};

bool IsLocalExport(std::string_view nt) {
  return nt == model::kNetDomain || nt == model::kNetInterface || nt == model::kNetWildcard;
}

}  // namespace

// ---- UDPListener ---------------------------------------------------------

UDPListener::UDPListener(RecordPtr rec, asio::any_io_executor strand)
    : rec_(std::move(rec)), strand_(std::move(strand)), log_(log::GetLogger("Forward")) {}

UDPListener::~UDPListener() {
  // Not through CloseAndWait: the last owner may be a task on the socket's
  // own strand, and the socket closes itself when released anyway.
  if (packet_) CloseWithLog(*log_, packet_.get(), "failed to close udp listener", ForwardFields(&rec_->Fixed()));
  relayCtx_.Cancel();
}

asio::awaitable<Result<ks::PacketConnPtr>> UDPListener::GetListener(std::optional<std::chrono::milliseconds> limit) {
  {
    std::lock_guard lk(mu_);
    if (shut_) co_return Fail(Error::Closed());
    if (packet_) co_return packet_;
  }
  co_return co_await asio::co_spawn(strand_, bind(shared_from_this(), limit), asio::use_awaitable);
}

asio::awaitable<Result<ks::PacketConnPtr>> UDPListener::bind(std::shared_ptr<UDPListener> self,
                                                            std::optional<std::chrono::milliseconds> limit) {
  auto guard = co_await self->bindMu_.Scoped();
  Context ctx;
  {
    std::lock_guard lk(self->mu_);
    if (self->shut_) co_return Fail(Error::Closed());
    if (self->packet_) co_return self->packet_;
    ctx = limit ? Context::WithTimeout(Context::Background(), *limit) : Context::WithCancel(Context::Background());
    self->bindCtx_ = ctx;
    self->binding_ = true;
    self->abandonBind_ = false;
  }
  const log::Logger& lg = *self->log_;
  const auto& f = self->rec_->Fixed();
  const log::Fields fields = ForwardFields(&f);
  lg.Debug("creating udp listener", fields);

  Result<ks::PacketConnPtr> r = Fail("forward item type not match");
  if (IsLocalExport(f.LanExport.NetType)) {
    // The system stack never sets SO_REUSEADDR on UDP sockets: a second
    // socket on the port must fail, or "port_occupied" would go unseen.
    r = co_await ks::SystemNetstack().ListenPacket(ctx, "udp", f.LanExportAddr());
  } else if (f.LanExport.NetType == model::kNetNodrel) {
    auto ns = getNetstack(ctx, f.LanExport.Addr);
    if (!ns)
      r = Fail(ns.error());
    else
      r = co_await (*ns)->ListenPacket(ctx, "udp", f.LanExportAddr());
  }

  std::unique_lock lk(self->mu_);
  self->binding_ = false;
  self->bindCtx_ = Context::Background();
  if (!r) {
    lk.unlock();
    ctx.Cancel();
    co_return r;
  }
  if (self->shut_ || self->abandonBind_) {
    // Closed while binding: the close wins over what the bind obtained.
    lk.unlock();
    CloseWithLog(lg, r->get(), "failed to close udp listener", fields);
    ctx.Cancel();
    co_return Fail(Error::Closed());
  }
  self->packet_ = *r;
  self->relayCtx_ = ctx;
  lk.unlock();
  lg.Info("udp listener bound", fields);
  co_return r;
}

void UDPListener::closeLocked(std::unique_lock<std::mutex>& lk) {
  if (binding_) {
    abandonBind_ = true;
    bindCtx_.Cancel();
  }
  ks::PacketConnPtr p = std::move(packet_);
  Context rc = std::exchange(relayCtx_, Context::Background());
  lk.unlock();
  if (p) CloseAndWait(log_, p, "failed to close udp listener", ForwardFields(&rec_->Fixed()));
  rc.Cancel();
}

void UDPListener::Close() {
  std::unique_lock lk(mu_);
  closeLocked(lk);
}

void UDPListener::Shutdown() {
  std::unique_lock lk(mu_);
  shut_ = true;
  closeLocked(lk);
}

asio::awaitable<Result<size_t>> UDPListener::WriteTo(const ks::PacketConnPtr& p, std::span<const uint8_t> payload,
                                                     const udp::endpoint& to) {
  // Replies of many routes meet here; a socket takes one send at a time.
  auto guard = co_await writeMu_.Scoped();
  co_return co_await p->WriteTo(payload, to);
}

ks::PacketConnPtr UDPListener::Bound() {
  std::lock_guard lk(mu_);
  return shut_ ? nullptr : packet_;
}

std::optional<Result<size_t>> UDPListener::TryWriteMany(const ks::PacketConnPtr& p,
                                                        std::span<const ks::UdpConn::Msg> msgs) {
  auto* k = dynamic_cast<ks::UdpConn*>(p.get());
  if (!k || !writeMu_.TryLock()) return std::nullopt;
  auto r = k->TryWriteMany(msgs);
  writeMu_.Unlock();
  return r;
}

// ---- UDPForwarder --------------------------------------------------------

size_t UDPForwarder::RouteKeyHash::operator()(const RouteKey& k) const {
  return k.target->keyHash ^ (std::hash<udp::endpoint>{}(k.client) * 0x9e3779b97f4a7c15ULL);
}

UDPForwarder::UDPForwarder(Env env, UDPOptions opts, RecordPtr rec, StatusReporter reporter)
    : env_(std::move(env)),
      opts_(std::move(opts)),
      rec_(std::move(rec)),
      reporter_(std::move(reporter)),
      log_(log::GetLogger("UDP", log::EnvLevel())),
      quit_(Context::WithCancel(Context::Background())),
      strand_(ks::NewStrand(env_.io)),
      listener_(std::make_shared<UDPListener>(rec_, strand_)),
      target_(makeTarget(rec_->Fixed())) {}

UDPForwarder::~UDPForwarder() {
  // Ends the sweeper of a forwarder that was dropped without Stop.
  quit_.Cancel();
}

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
  if (opts_.sleep) {
    co_await opts_.sleep(d);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, d);
  // Stop ends the wait: the task only checks the quit signal and ends.
  uint64_t id = quit_.OnDone([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
  if (id == 0) co_return;
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  quit_.Unregister(id);
}

void UDPForwarder::report(std::string_view status, std::string_view message, bool markError) {
  std::lock_guard lk(reportMu_);
  if (stopped_ && status != model::kStatusStopped) return;
  if (reporter_) reporter_(status, message, markError);
}

void UDPForwarder::reportBindFailure(const Error& e) {
  uint64_t port;
  {
    std::shared_lock lk(mu_);
    port = rec_->Fixed().LanExport.Port;
  }
  if (IsAddressInUseErr(&e))
    report(model::kStatusPortOccupied, fmt::format("export port {} is occupied, waiting for release", port), true);
  else
    report(model::kStatusRetrying, "retrying export listener", true);
}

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
  report(model::kStatusRetrying, "", false);
  Spawn(strand_, readLoop(), log_);
}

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

  std::vector<EntryPtr> all;
  {
    std::lock_guard lk(routesMu_);
    routesClosed_ = true;
    all.reserve(routes_.size());
    for (auto& [k, e] : routes_) all.push_back(e);
    routes_.clear();
  }
  for (const auto& e : all) {
    e->dialCtx.Cancel();
    if (e->conn)
      CloseWithLog(*log_, e->conn.get(), "failed to close udp remote connection",
                   {log::F("target", e->key.target->key)});
  }
  log_->Info("udp listener stopped", logFields());
  log_->Info("udp forwarder stopped", logFields());
}

void UDPForwarder::UpdateTarget(RecordPtr rec) {
  std::lock_guard u(updateMu_);
  TargetPtr next = makeTarget(rec->Fixed());
  TargetPtr prev = currentTarget();
  log_->Info("updating udp forward target",
             log::Append({prev->ruleFields, {log::F("old_target", prev->dialAddr), log::F("new_target", next->dialAddr)}}));
  auto fresh = std::make_shared<UDPListener>(rec, strand_);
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
  auto self = shared_from_this();
  // For sockets that are not the system's own (relayed exports); allocated
  // on first use, untouched pages stay unbacked.
  std::unique_ptr<uint8_t[]> buf;
  std::chrono::milliseconds wait = opts_.listenerRetryDelay;
  bool hadBindFailure = false;
  bool running = false;  // "running" is reported once per bound stretch, not per datagram
  int budget = kSyncBudget;
  for (;;) {
    if (quit_.Done()) co_return;
    auto l = currentListener();
    if (!l) co_return;

    Result<ks::PacketConnPtr> p = l->Bound();
    if (!*p) p = co_await l->GetListener();
    if (!p) {
      if (quit_.Done()) co_return;
      if (l != currentListener()) continue;  // replaced by a new target: bind that one now
      log_->Warn("failed to bind udp listener, retry scheduled",
                 logFields({log::F("retry_delay", wait), log::Err(p.error())}));
      reportBindFailure(p.error());
      running = false;
      co_await sleep(wait);
      hadBindFailure = true;
      wait = std::min(wait * 2, opts_.listenerRetryMax);
      continue;
    }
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
      if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(UDPBufSize);
      auto r = co_await (*p)->ReadFrom(std::span<uint8_t>(buf.get(), UDPBufSize));
      if (r) {
        const std::span<const uint8_t> payload(buf.get(), r->n);
        if (!forwardFast(payload, r->from)) co_await handleDatagram(payload, r->from);
        continue;
      }
      err = r.error();
    }

    // Stop closed the socket: nothing more to report or to bind.
    if (quit_.Done()) co_return;
    const Error& e = *err;
    const bool closed = IsClosedErr(e);
    if (closed || e.Kind() == ErrKind::Eof) {
      log_->Info(closed ? "udp listener closed, recreating" : "udp listener reached eof, recreating", logFields());
      report(model::kStatusRetrying, "retrying export listener", true);
      running = false;
      if (auto cur = currentListener()) cur->Close();
      continue;
    }
    log_->Warn("udp listener read failed, recreating", logFields({log::Err(e)}));
    report(model::kStatusRetrying, "retrying export listener", true);
    running = false;
    co_await sleep(opts_.readErrorPause);
  }
}

asio::awaitable<void> UDPForwarder::forwardBatch(size_t n) {
  Batch& b = Batch::Here();
  const TargetPtr target = currentTarget();
  size_t i = 0;
  while (i < n) {
    // A run of datagrams from one client goes to its route in one call.
    size_t j = i + 1;
    while (j < n && b.msgs[j].peer == b.msgs[i].peer) ++j;
    const size_t sent = sendRun(target, std::span<const ks::UdpConn::Msg>(b.msgs.data() + i, j - i));
    i += sent;
    if (i < j) break;
  }
  if (i >= n) co_return;
  // The rest waits or opens a route: the slots are the thread's, so what
  // outlives a wait is copied first.
  std::vector<std::pair<std::vector<uint8_t>, udp::endpoint>> rest;
  rest.reserve(n - i);
  for (; i < n; ++i) rest.emplace_back(std::vector<uint8_t>(b.msgs[i].buf.data(), b.msgs[i].buf.data() + b.msgs[i].n), b.msgs[i].peer);
  for (const auto& [d, from] : rest)
    if (!forwardFast(d, from)) co_await handleDatagram(d, from);
}

size_t UDPForwarder::sendRun(const TargetPtr& target, std::span<const ks::UdpConn::Msg> run) {
  RouteKey key{target, run.front().peer};
  EntryPtr e;
  {
    std::lock_guard lk(routesMu_);
    if (routesClosed_) return 0;
    auto it = routes_.find(key);
    if (it == routes_.end() || !it->second->open || !it->second->kernel) return 0;
    e = it->second;
  }
  auto w = e->kernel->TryWriteMany(run);
  if (!w) return 0;  // would block: the awaited path waits
  e->lastActive = now().time_since_epoch().count();
  const RouteTarget& t = *target;
  const size_t taken = *w ? **w : 1;
  if (log_->Enabled(log::Level::Debug))
    for (size_t k = 0; k < taken; ++k) log_->Debug("reusing udp target route", routeLogFields(t, t.dialAddr, e->clientText));
  if (*w) return taken;
  if (IsClosedErr(w->error())) {
    removeRoute(e);
    return 0;  // a new route for these
  }
  log_->Error("failed to send udp payload to target", routeLogFields(t, t.dialAddr, e->clientText, {log::Err(w->error())}));
  return 1;  // that datagram is lost, as a failed single send is
}

bool UDPForwarder::forwardFast(std::span<const uint8_t> payload, const udp::endpoint& from) {
  // A send only reads the slot's bytes.
  const ks::UdpConn::Msg m{std::span<uint8_t>(const_cast<uint8_t*>(payload.data()), payload.size()), payload.size(), from};
  return sendRun(currentTarget(), std::span<const ks::UdpConn::Msg>(&m, 1)) == 1;
}

asio::awaitable<void> UDPForwarder::handleDatagram(std::span<const uint8_t> payload, const udp::endpoint& from) {
  RouteKey key{currentTarget(), from};
  const RouteTarget& t = *key.target;
  const bool debug = log_->Enabled(log::Level::Debug);
  for (;;) {
    EntryPtr e;
    bool fresh = false, open = false, dropped = false;
    {
      std::lock_guard lk(routesMu_);
      if (routesClosed_) co_return;
      auto it = routes_.find(key);
      if (it == routes_.end()) {
        e = std::make_shared<RouteEntry>();
        e->key = key;
        e->clientText = ks::EndpointString(from);
        e->openedAt = now();
        e->lastActive = e->openedAt.time_since_epoch().count();
        e->dialCtx = Context::WithCancel(Context::Background());
        e->pending.emplace_back(payload.begin(), payload.end());
        routes_.emplace(key, e);
        fresh = true;
      } else {
        e = it->second;
        e->lastActive = now().time_since_epoch().count();
        open = e->open;
        if (!open) {
          // Queued in order behind the datagram that is opening the route.
          if (e->pending.size() < opts_.maxPendingDatagrams)
            e->pending.emplace_back(payload.begin(), payload.end());
          else
            dropped = true;
        }
      }
    }
    if (fresh) {
      if (debug) log_->Debug("creating udp target route", routeLogFields(t, t.dialAddr, e->clientText));
      // On the reading task's strand: the route's socket is then written and
      // read without a hop between threads.
      Spawn(strand_, openRoute(e), log_);
      co_return;
    }
    if (!open) {
      if (dropped && debug)
        log_->Debug("udp target route still opening, datagram dropped", routeLogFields(t, t.dialAddr, e->clientText));
      co_return;
    }
    if (debug) log_->Debug("reusing udp target route", routeLogFields(t, t.dialAddr, e->clientText));
    // Inline on the reading task: the datagrams of a route keep their order.
    std::optional<Result<size_t>> fast;
    if (e->kernel) fast = e->kernel->TryWrite(payload);
    Result<size_t> w = size_t{0};
    if (fast)
      w = std::move(*fast);
    else
      w = co_await e->conn->Write(payload);
    if (w) co_return;
    if (IsClosedErr(w.error())) {
      removeRoute(e);
      continue;  // open a new route for this datagram
    }
    log_->Error("failed to send udp payload to target",
                routeLogFields(t, t.dialAddr, e->clientText, {log::Err(w.error())}));
    co_return;
  }
}

asio::awaitable<Result<ks::ConnPtr>> UDPForwarder::dialRoute(const EntryPtr& e) {
  const RouteTarget& t = *e->key.target;
  if (t.nodrelErr)
    log_->Error("failed to decode nodrel target", routeLogFields(t, t.dialAddr, e->clientText, {log::Err(*t.nodrelErr)}));
  auto addr = co_await ks::ResolveAddr("udp", t.dialAddr);
  if (!addr) {
    log_->Error("failed to resolve udp target address",
                routeLogFields(t, t.dialAddr, e->clientText, {log::Err(addr.error())}));
    co_return Fail(addr.error());
  }
  if (t.netType == model::kNetNodrel) {
    Result<ks::ConnPtr> c = Fail("relay lookup failed");
    auto ns = getNetstack(e->dialCtx, t.nodrel ? t.nodrel->Nodrel : std::string());
    if (!ns)
      c = Fail(ns.error());
    else
      c = co_await (*ns)->DialContext(e->dialCtx, "udp", addr->String());
    if (!c)
      log_->Error("failed to dial udp nodrel target", routeLogFields(t, t.dialAddr, e->clientText, {log::Err(c.error())}));
    co_return c;
  }
  // A connected socket on this task's strand, with a port of the system's choice.
  auto s = ks::ConnectUdp(co_await asio::this_coro::executor, "udp", addr->ToUDPAddr());
  if (!s) {
    log_->Error("failed to dial udp target", routeLogFields(t, t.dialAddr, e->clientText, {log::Err(s.error())}));
    co_return Fail(s.error());
  }
  co_return ks::ConnPtr(std::make_shared<ks::UdpConn>(std::move(*s)));
}

asio::awaitable<void> UDPForwarder::openRoute(EntryPtr e) {
  auto self = shared_from_this();
  const RouteTarget& t = *e->key.target;
  auto c = co_await dialRoute(e);
  if (!c) {
    removeRoute(e);  // its queued datagrams go with it
    co_return;
  }
  bool kept;
  {
    std::lock_guard lk(routesMu_);
    auto it = routes_.find(e->key);
    kept = !routesClosed_ && it != routes_.end() && it->second == e;
    if (kept) {
      e->conn = *c;
      e->kernel = dynamic_cast<ks::UdpConn*>(c->get());
    }
  }
  if (!kept) {
    // Stopped or swept while dialling.
    CloseWithLog(*log_, c->get(), "failed to close udp remote connection", {log::F("target", t.dialAddr)});
    co_return;
  }
  log_->Info("udp target route established", routeLogFields(t, t.dialAddr, e->clientText));

  for (;;) {
    std::deque<std::vector<uint8_t>> batch;
    {
      std::lock_guard lk(routesMu_);
      if (e->pending.empty()) {
        e->open = true;  // from here the reading task writes to the route itself
        break;
      }
      batch.swap(e->pending);
    }
    for (const auto& d : batch) {
      auto w = co_await e->conn->Write(d);
      if (w) continue;
      if (!quit_.Done())
        log_->Error("failed to send udp payload to target",
                    routeLogFields(t, t.dialAddr, e->clientText, {log::Err(w.error())}));
      CloseWithLog(*log_, e->conn.get(), "failed to close udp remote connection", {log::F("target", t.dialAddr)});
      removeRoute(e);
      co_return;
    }
  }
  co_await listenFromTarget(e);
}

asio::awaitable<void> UDPForwarder::listenFromTarget(EntryPtr e) {
  if (e->kernel) {
    co_await relayKernelReplies(e);
    co_return;
  }
  const RouteTarget& t = *e->key.target;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(UDPBufSize);
  for (;;) {
    if (quit_.Done()) {
      closeRoute(e);
      co_return;
    }
    if (!SetDeadlineWithLog(*log_, *e->conn, ks::Clock::now() + opts_.routeReadLimit, {log::F("target", t.key)})) {
      closeRoute(e);
      co_return;
    }
    Result<size_t> r = co_await e->conn->Read(std::span<uint8_t>(buf.get(), UDPBufSize));
    if (!r) {
      endOnReadError(e, r.error());
      co_return;
    }
    auto l = replyListener(e);
    if (!l) co_return;
    const bool sent = co_await sendReply(e, l, std::span<const uint8_t>(buf.get(), *r));
    if (!sent) co_return;
  }
}

void UDPForwarder::endOnReadError(const EntryPtr& e, const Error& err) {
  const RouteTarget& t = *e->key.target;
  const bool quiet = err.Kind() == ErrKind::Eof || err.Is(ErrKind::Closed) ||
                     err.Text().find(Error::Closed().Text()) != std::string::npos || IsTimeoutErr(err);
  if (!quiet && !quit_.Done())
    log_->Warn("failed to read from udp target", routeLogFields(t, t.key, "", {log::Err(err)}));
  closeRoute(e);
}

std::shared_ptr<UDPListener> UDPForwarder::replyListener(const EntryPtr& e) {
  const RouteTarget& t = *e->key.target;
  bool ours;
  {
    std::lock_guard lk(routesMu_);
    auto it = routes_.find(e->key);
    ours = it != routes_.end() && it->second == e;
  }
  if (!ours) {
    log_->Debug("udp target route missing for response", routeLogFields(t, t.key, ""));
    closeRoute(e);
    return nullptr;
  }
  e->lastActive = now().time_since_epoch().count();
  // A stopped forwarder has no listener: the reply goes nowhere.
  auto l = currentListener();
  if (!l) closeRoute(e);
  return l;
}

asio::awaitable<bool> UDPForwarder::sendReply(const EntryPtr& e, std::shared_ptr<UDPListener> l,
                                              std::span<const uint8_t> reply) {
  const RouteTarget& t = *e->key.target;
  Result<ks::PacketConnPtr> p = l->Bound();
  if (!*p) p = co_await l->GetListener();
  if (!p) {
    if (!quit_.Done())
      log_->Warn("failed to reacquire udp listener for response",
                 routeLogFields(t, t.key, e->clientText, {log::Err(p.error())}));
    closeRoute(e);
    co_return false;
  }
  auto w = co_await l->WriteTo(*p, reply, e->key.client);
  if (!w) {
    writeFailed(e, w.error());
    co_return false;
  }
  co_return true;
}

void UDPForwarder::writeFailed(const EntryPtr& e, const Error& err) {
  const RouteTarget& t = *e->key.target;
  if (!quit_.Done())
    log_->Warn("failed to write udp response to client", routeLogFields(t, t.key, e->clientText, {log::Err(err)}));
  closeRoute(e);
}

asio::awaitable<void> UDPForwarder::relayKernelReplies(EntryPtr e) {
  ks::UdpConn* const kernel = e->kernel;
  // The read deadline is armed once and moved on only when it fires during
  // a later wait, so each wait still ends at its own limit without a timer
  // re-armed per reply.
  ks::TimePoint armedFor{};
  int budget = kSyncBudget;
  for (;;) {
    if (quit_.Done()) {
      closeRoute(e);
      co_return;
    }
    const ks::TimePoint start = ks::Clock::now();
    if (armedFor == ks::TimePoint{}) {
      kernel->SetReadDeadline(start + opts_.routeReadLimit);
      armedFor = start;
    }
    if (budget <= 0) {
      // Let the reading task and the other routes on this strand have a turn.
      budget = kSyncBudget;
      co_await YieldStrand();
    }
    size_t n = 0;
    std::optional<Error> err;
    for (;;) {
      auto got = kernel->TryReadMany(Batch::Here().msgs);
      if (got) {
        if (*got)
          n = **got;
        else
          err = got->error();
        --budget;
        break;
      }
      budget = kSyncBudget;
      Status w = co_await kernel->WaitReadable();
      if (w) continue;
      if (armedFor == start || quit_.Done() || !IsTimeoutErr(w.error())) {
        err = w.error();
        break;
      }
      // The deadline was that of an earlier wait.
      kernel->SetReadDeadline(start + opts_.routeReadLimit);
      armedFor = start;
    }
    if (err) {
      endOnReadError(e, *err);
      co_return;
    }
    auto l = replyListener(e);
    if (!l) co_return;
    Batch& b = Batch::Here();
    for (size_t k = 0; k < n; ++k) b.msgs[k].peer = e->key.client;
    size_t sent = 0;
    if (ks::PacketConnPtr bound = l->Bound()) {
      if (auto w = l->TryWriteMany(bound, std::span<const ks::UdpConn::Msg>(b.msgs.data(), n))) {
        if (!*w) {
          writeFailed(e, w->error());
          co_return;
        }
        sent = **w;
      }
    }
    if (sent == n) continue;

    // The rest waits for the socket (or a new one): copied out of the
    // thread's slots first.
    std::vector<std::vector<uint8_t>> rest;
    rest.reserve(n - sent);
    for (size_t k = sent; k < n; ++k) rest.emplace_back(b.msgs[k].buf.data(), b.msgs[k].buf.data() + b.msgs[k].n);
    for (const auto& d : rest) {
      const bool ok = co_await sendReply(e, l, d);
      if (!ok) co_return;
    }
  }
}

bool UDPForwarder::removeRoute(const EntryPtr& e) {
  std::lock_guard lk(routesMu_);
  auto it = routes_.find(e->key);
  if (it == routes_.end() || it->second != e) return false;  // a newer route holds the key
  routes_.erase(it);
  return true;
}

void UDPForwarder::closeRoute(const EntryPtr& e) {
  const RouteTarget& t = *e->key.target;
  if (log_->Enabled(log::Level::Debug)) log_->Debug("closing udp target route", routeLogFields(t, t.key, e->clientText));
  e->dialCtx.Cancel();
  CloseWithLog(*log_, e->conn.get(), "failed to close udp remote connection", routeLogFields(t, t.key, e->clientText));
  removeRoute(e);
}

void UDPForwarder::SweepStaleRoutes() {
  const Clock::time_point n = now();
  struct Stale {
    EntryPtr e;
    Clock::duration idle;
  };
  std::vector<Stale> stale;
  {
    std::lock_guard lk(routesMu_);
    for (auto it = routes_.begin(); it != routes_.end();) {
      const EntryPtr& e = it->second;
      // A route still opening is aged from its start, so a dial that never
      // ends cannot hold the client's key forever.
      Clock::duration idle = e->open ? n - Clock::time_point(Clock::duration(e->lastActive.load())) : n - e->openedAt;
      if (idle > opts_.idleLimit) {
        stale.push_back({e, idle});
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [e, idle] : stale) {
    const RouteTarget& t = *e->key.target;
    log_->Info("cleaning stale udp target route",
               routeLogFields(t, t.key, e->clientText,
                              {log::F("last_active_at", Time::Now().Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(idle))),
                               log::F("idle_duration", idle)}));
    e->dialCtx.Cancel();
    CloseWithLog(*log_, e->conn.get(), "failed to close stale udp remote connection", {log::F("target", t.key)});
  }
}

size_t UDPForwarder::RouteCount() const {
  std::lock_guard lk(routesMu_);
  return routes_.size();
}

void UDPForwarder::startRouteCleaner() {
  auto task = [](std::weak_ptr<UDPForwarder> w, Context quit, std::chrono::milliseconds period,
                 log::LoggerPtr) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    uint64_t id = quit.OnDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (id == 0) co_return;
    while (!quit.Done()) {
      timer->expires_after(period);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (quit.Done()) break;
      auto self = w.lock();
      if (!self) break;
      self->SweepStaleRoutes();
    }
    quit.Unregister(id);
  };
  // Holds the forwarder weakly: a forwarder dropped without Stop still goes.
  Spawn(ks::NewStrand(env_.io), task(weak_from_this(), quit_, opts_.sweepPeriod, log_), log_);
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
          if (!st && !st.error().Is(ErrKind::Closed))
            fw->log_->Warn("failed to close udp pretest listener", fw->logFields({log::Err(st.error())}));
          l->Shutdown();
          co_return Status{};
        },
        asio::use_future);
    Status st;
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
