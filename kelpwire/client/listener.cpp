/*
 * Runs a listener on the relay through bind requests. New makes the first request and parks its
 * connection in pending_; Accept takes that one or makes another, then waits on it for the second
 * reply, which names the peer. mu_ guards bindaddr_ and pending_ and is released before each
 * co_await. Close and the end of ctx_ both break off a waiting Accept.
 */
#include "kelpwire/client/listener.h"

#include "base/quote.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/system.h"

namespace kelpwire::client {

CListener::CListener(pf::Context ctx, std::shared_ptr<KwClient> d, spec::Address bindaddr, bool isCustom)
    : ctx_(std::move(ctx)), d_(std::move(d)), bindaddr_(std::move(bindaddr)), isCustom_(isCustom) {}

asio::awaitable<pf::Result<std::shared_ptr<CListener>>> CListener::New(pf::Context ctx, std::shared_ptr<KwClient> d,
                                                                       std::string network, std::string address) {
  // The listener gets a context of its own, so Close can cancel it without ending the caller's;
  // each failing return below cancels it too.
  pf::Context lctx = pf::Context::WithCancel(ctx);
  spec::Address bindaddr;
  bool isCustom = false;
  if (spec::IsTcpNetwork(network)) {
    auto a = co_await spec::ResolveAddr(network, address);
    if (!a) {
      lctx.Cancel();
      co_return pf::Fail(a.error());
    }
    bindaddr = *a;
  } else if (spec::IsUdpNetwork(network) || network == "unix") {
    lctx.Cancel();
    co_return pf::Fail("unsupported network " + pf::GoQuote(network));
  } else {
    isCustom = true;
    bindaddr = spec::NewCustomAddress(network, address);
  }
  auto l = std::make_shared<CListener>(lctx, std::move(d), std::move(bindaddr), isCustom);
  auto first = co_await l->DoRequest(lctx);
  if (!first) {
    lctx.Cancel();
    co_return pf::Fail(first.error());
  }
  l->pending_ = std::move(*first);
  co_return l;
}

asio::awaitable<pf::Result<spec::ConnPtr>> CListener::DoRequest(pf::Context ctx) {
  std::string req;
  {
    std::lock_guard lk(mu_);
    req =
        isCustom_ ? spec::NewCustomAddress(bindaddr_.Network(), bindaddr_.String()).FQDN() + ":0" : bindaddr_.String();
  }
  auto r = co_await d_->Do(ctx, cmd_, req);
  if (!r) co_return pf::Fail(r.error());
  {
    std::lock_guard lk(mu_);
    // A failed request returns before this, so the next one asks for the same address again. After
    // a TCP bind to port 0 that was given 4000, the next request names 4000.
    bindaddr_ = isCustom_ ? r->bound : spec::Address("", r->bound.IP(), r->bound.Port());
  }
  co_return std::move(r->conn);
}

asio::awaitable<pf::Result<spec::ConnPtr>> CListener::Accept() {
  if (closed_) co_return pf::Fail(pf::Error::Closed());
  spec::ConnPtr conn;
  {
    std::lock_guard lk(mu_);
    // Moving under the lock leaves pending_ null, so either Accept or Close owns the connection,
    // not both.
    conn = std::move(pending_);
  }
  if (!conn) {
    auto r = co_await DoRequest(ctx_);
    // A bind cut short by Close or by the listener's context is the
    // closed listener, not the handshake's deadline.
    if (!r && (closed_ || ctx_.Done())) co_return pf::Fail(pf::Error::Closed());
    if (!r) co_return pf::Fail(r.error());
    conn = std::move(*r);
  }
  pf::Context actx = pf::Context::WithCancel(ctx_);
  // The accept watcher: the listener's end fails the wait for the peer.
  auto waiting = std::make_shared<std::atomic<bool>>(true);
  uint64_t reg = actx.OnDone([conn, waiting] {
    if (*waiting) conn->SetDeadline(spec::Clock::now());
  });
  auto peer = co_await ReadReply(*conn);
  *waiting = false;
  // Read before the Cancel below, which would make Done true for every accept.
  bool ended = actx.Done();
  actx.Unregister(reg);
  actx.Cancel();
  if (ended) {
    (void)conn->Close();
    co_return pf::Fail(pf::Error::Closed());
  }
  if (!peer) {
    (void)conn->Close();
    co_return pf::Fail(peer.error());
  }
  co_return std::make_shared<CustomConn>(std::move(conn), peer->ToAddr(), this->Address());
}

asio::awaitable<pf::Error> CListener::AcceptEach(spec::AcceptOptions o, spec::AcceptFn each) {
  pf::Error err = co_await spec::AcceptEachOf(*this, ctx_, std::move(o), std::move(each));
  co_return err;
}

spec::Addr CListener::Address() const {
  std::lock_guard lk(mu_);
  if (isCustom_) return bindaddr_.ToAddr();
  // The network reads "tcp" even for a listener made with "tcp4" or "tcp6".
  return {"tcp", bindaddr_.String()};
}

pf::Status CListener::Close() {
  // Set before the cancel, so an Accept woken by it already finds the listener closed.
  closed_ = true;
  ctx_.Cancel();
  spec::ConnPtr p;
  {
    std::lock_guard lk(mu_);
    p = std::move(pending_);
  }
  if (p) (void)p->Close();
  return {};
}

}  // namespace kelpwire::client
