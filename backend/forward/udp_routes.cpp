// The UDP forwarder's route table: a route per client and target, opened
// by the client's first datagram, carrying the target's replies back, swept
// when idle.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "backend/forward/udp_forwarder.h"
#include "backend/forward/udp_internal.h"
#include "backend/forward/util.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;
using asio::ip::udp;
using namespace udp_detail;

size_t UDPForwarder::RouteKeyHash::operator()(const RouteKey& k) const {
  return k.target->keyHash ^ (std::hash<udp::endpoint>{}(k.client) * 0x9e3779b97f4a7c15ULL);
}

asio::awaitable<void> UDPForwarder::handleDatagram(std::span<const uint8_t> payload, const udp::endpoint& from) {
  RouteKey key{currentTarget(), from};
  const RouteTarget& t = *key.target;
  const bool debug = log_->Enabled(log::Level::Debug);
  for (;;) {
    EntryPtr e, evicted;
    ks::ConnPtr evictedConn;
    bool fresh = false, open = false, dropped = false, short_ = false;
    size_t limit = routeLimit_;
    {
      std::lock_guard lk(routesMu_);
      if (routesClosed_) co_return;
      auto it = routes_.find(key);
      DescriptorBudget::Hold fds;
      if (it == routes_.end()) {
        // Each route holds a socket: past the bound the least recently
        // used one makes room, so no flood of sources (spoofed ones too)
        // can take the descriptors the rest of the service needs. One rule
        // holds at most half the forwarders' share, so the others go on.
        const DescriptorBudget* budget = DescriptorBudget::Process();
        if (budget) limit = std::min(limit, std::max<size_t>(1, budget->Share() / 2));
        if (routes_.size() >= limit) {
          auto lru = routes_.begin();
          for (auto r = routes_.begin(); r != routes_.end(); ++r)
            if (r->second->lastActive.load(std::memory_order_relaxed) <
                lru->second->lastActive.load(std::memory_order_relaxed))
              lru = r;
          evicted = lru->second;
          evictedConn = evicted->conn;
          fds = std::move(evicted->fds);  // its socket closes below
          routes_.erase(lru);
        } else {
          // A socket out of the process's budget: when only the reserve is
          // left the datagram is dropped, so floods on all rules together
          // leave the descriptors the rest needs.
          fds = DescriptorBudget::TakeProcess(1);
          short_ = !fds;
        }
      }
      if (short_) {
        // Dropped below, outside the lock.
      } else if (it == routes_.end()) {
        e = std::make_shared<RouteEntry>();
        e->fds = std::move(fds);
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
    if (short_) {
      if (auto n = shed_.Note())
        log_->Warn("descriptors short, udp datagrams that need a new route dropped",
                   log::Append({t.ruleFields, {log::F("dropped", *n)}}));
      co_return;
    }
    if (evicted) {
      if (debug)
        log_->Debug("udp route limit reached, least recently used route ended",
                    routeLogFields(t, t.dialAddr, evicted->clientText, {log::F("route_limit", limit)}));
      // Ends its dial or its reply task; a dial that still completes finds
      // the route gone and closes its socket.
      evicted->dialCtx.Cancel();
      CloseWithLog(*log_, evictedConn.get(), "failed to close udp remote connection",
                   routeLogFields(t, t.key, evicted->clientText));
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
    log_->Error("failed to decode nodrel target",
                routeLogFields(t, t.dialAddr, e->clientText, {log::Err(*t.nodrelErr)}));
  auto addr = co_await ks::ResolveAddr("udp", t.dialAddr, lookups_);
  if (!addr) {
    log_->Error("failed to resolve udp target address",
                routeLogFields(t, t.dialAddr, e->clientText, {log::Err(addr.error())}));
    co_return Fail(addr.error());
  }
  if (t.netType == model::kNetNodrel) {
    Result<ks::ConnPtr> c = Fail("relay lookup failed");
    auto ns = env_.deps.getNetstack(e->dialCtx, t.nodrel ? t.nodrel->Nodrel : std::string());
    if (!ns)
      c = Fail(ns.error());
    else
      c = co_await (*ns)->DialContext(e->dialCtx, "udp", addr->String());
    if (!c)
      log_->Error("failed to dial udp nodrel target",
                  routeLogFields(t, t.dialAddr, e->clientText, {log::Err(c.error())}));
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
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(UDPBufSize);
  for (;;) {
    if (quit_.Done()) {
      closeRoute(e);
      co_return;
    }
    e->conn->SetDeadline(ks::Clock::now() + opts_.routeReadLimit);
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
  const bool quiet = err.Kind() == ErrKind::Eof || err.Is(ErrKind::Closed) || IsTimeoutErr(err);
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

bool UDPForwarder::removeRoute(const EntryPtr& e) {
  std::lock_guard lk(routesMu_);
  auto it = routes_.find(e->key);
  if (it == routes_.end() || it->second != e) return false;  // a newer route holds the key
  routes_.erase(it);
  return true;
}

void UDPForwarder::closeRoute(const EntryPtr& e) {
  const RouteTarget& t = *e->key.target;
  if (log_->Enabled(log::Level::Debug))
    log_->Debug("closing udp target route", routeLogFields(t, t.key, e->clientText));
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
                              {log::F("last_active_at",
                                      Time::Now().Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(idle))),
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
    uint64_t id = quit.CancelOnDone(timer);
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

}  // namespace pf::forward
