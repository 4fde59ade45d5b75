// The UDP forwarder's batched fast path: datagrams taken and sent many to
// one system call, without waiting, while the sockets allow.
#include <vector>

#include "backend/forward/udp_forwarder.h"
#include "backend/forward/udp_internal.h"
#include "backend/forward/util.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;
using asio::ip::udp;
using namespace udp_detail;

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
  for (; i < n; ++i)
    rest.emplace_back(std::vector<uint8_t>(b.msgs[i].buf.data(), b.msgs[i].buf.data() + b.msgs[i].n), b.msgs[i].peer);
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
    for (size_t k = 0; k < taken; ++k)
      log_->Debug("reusing udp target route", routeLogFields(t, t.dialAddr, e->clientText));
  if (*w) return taken;
  if (IsClosedErr(w->error())) {
    removeRoute(e);
    return 0;  // a new route for these
  }
  log_->Error("failed to send udp payload to target",
              routeLogFields(t, t.dialAddr, e->clientText, {log::Err(w->error())}));
  return 1;  // that datagram is lost, as a failed single send is
}

bool UDPForwarder::forwardFast(std::span<const uint8_t> payload, const udp::endpoint& from) {
  // A send only reads the slot's bytes.
  const ks::UdpConn::Msg m{std::span<uint8_t>(const_cast<uint8_t*>(payload.data()), payload.size()), payload.size(),
                           from};
  return sendRun(currentTarget(), std::span<const ks::UdpConn::Msg>(&m, 1)) == 1;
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

}  // namespace pf::forward
