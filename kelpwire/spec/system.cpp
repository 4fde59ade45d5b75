/*
 * Runs TCP and UDP over kernel sockets and decides which strand, and with a live pool which
 * thread, a connection lives on. A dial looks the host up, connects and wraps the socket in a
 * TcpConn or UdpConn. Their awaitable operations go through a shared SockCore, which starts them
 * on the socket's strand and refuses them once the socket is closed or the deadline has passed;
 * ErrorFor then turns the raw code into the error callers see. The Try calls of UdpConn skip that
 * path and use the descriptor directly, so they work only when the caller is already on the
 * strand.
 */
#include "kelpwire/spec/system.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/end_watch.h"
#include "kelpwire/spec/io_pool.h"
#include "kelpwire/spec/sock_core.h"
#include "kelpwire/spec/tcp_listener.h"

namespace kelpwire::spec {

namespace ip = asio::ip;
using tcp = ip::tcp;
using udp = ip::udp;
using boost::system::error_code;
using detail::kRead;
using detail::kWrite;

namespace {

// Operations awaited with this return their error code as a value instead of throwing, so that the
// code can be mapped through ErrorFor.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The dial itself, on the new connection's strand so a cancel can close the
// socket race-free.
asio::awaitable<pf::Result<ConnPtr>> DialTcpOnStrand(pf::Context ctx, std::string network, std::string address,
                                                     LookupPurpose purpose, LookupSharePtr share) {
  auto ex = co_await asio::this_coro::executor;
  std::string op = "dial " + network;
  auto hp = SplitHostPort(address);
  if (!hp) co_return pf::Fail(pf::Wrap(hp.error(), op));
  // Shared by the dial and the cancel callback, so a callback that runs after the dial has
  // returned still finds a socket object. After a success that object is the empty one left by the
  // move, and closing it does nothing to the connection.
  struct St {
    explicit St(asio::any_io_executor e) : sock(e) {}
    tcp::socket sock;
    // Set and read on the strand only, so it needs no atomic.
    bool fired = false;
  };
  auto st = std::make_shared<St>(ex);
  // The cancel may come from another thread. The dispatch brings the close onto the strand, where
  // it ends a pending async_connect.
  uint64_t reg = ctx.OnDone([st, ex] {
    asio::dispatch(ex, [st] {
      st->fired = true;
      error_code ec;
      st->sock.close(ec);
    });
  });
  auto ctxErr = [&](const std::string& where) { return pf::Wrap(ctx.Err().value_or(pf::Error::Canceled()), where); };

  auto addrs = co_await LookupHost(network, hp->first, ctx, purpose, std::move(share));
  if (!addrs) {
    ctx.Unregister(reg);
    co_return pf::Fail(pf::Wrap(addrs.error(), op));
  }
  // When no address works, the caller gets the failure of the first one tried: refused on the
  // first and unreachable on the second reports refused. A cancel replaces whatever was kept here.
  std::optional<pf::Error> first;
  bool ok = false;
  tcp::endpoint peer;
  for (const auto& a : *addrs) {
    tcp::endpoint ep(a, static_cast<uint16_t>(hp->second));
    peer = ep;
    std::string where = op + " " + EndpointString(ep);
    // The cancel may have fired during the lookup or between two attempts. It closes the socket
    // once, and the open below would undo that, so the loop has to stop here.
    if (st->fired) {
      first = ctxErr(where);
      break;
    }
    error_code ec;
    // A failed connect leaves the socket open, and opening an open socket is an error, so it is
    // closed before the next address, which may also be of the other IP family.
    st->sock.close(ec);
    // Urgent bytes stay in line from the first one: a peer may send one
    // before the session that relays them starts.
    st->sock.open(ep.protocol(), ec);
    // An error from open needs no check here: async_connect opens a closed socket itself and gives
    // the failure in cec.
    if (!ec) st->sock.set_option(asio::socket_base::out_of_band_inline(true), ec);
    auto [cec] = co_await st->sock.async_connect(ep, kTuple);
    if (!cec) {
      ok = true;
      break;
    }
    // A cancel shows up as an aborted connect. The flag tells it from a failure of this address,
    // after which the next one is tried.
    if (st->fired) {
      first = ctxErr(where);
      break;
    }
    if (!first) first = pf::Wrap(pf::Error::FromCode(cec, "connect"), where);
  }
  ctx.Unregister(reg);
  if (ok && ctx.Done()) {
    // The cancel may already be on its way to the socket.
    ok = false;
    first = ctxErr(op + " " + address);
  }
  if (!ok) {
    error_code ec;
    st->sock.close(ec);
    co_return pf::Fail(*first);
  }
  // The local address is left for the constructor to ask of the socket. The peer is known from the
  // dial, so RemoteAddr is filled even if the peer has already reset the connection and the socket
  // can no longer name it.
  co_return std::make_shared<TcpConn>(std::move(st->sock), std::nullopt, peer);
}

}  // namespace

// target matches the exact type under the type-erased executor, so just these two kinds of strand
// are recognized. A strand over another kind of executor counts as none and gets a new strand.
asio::any_io_executor StrandFor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
    return ex;
  return NewStrand(ex);
}

// The query finds the execution context under ex, through a strand too. Without a pool context the
// strand stays where ex is, and the session is not counted.
asio::any_io_executor NewSessionStrand(const asio::any_io_executor& ex, std::shared_ptr<void>& hold) {
  if (auto* c = IoPool::SpreadSession(&asio::query(ex, asio::execution::context), hold))
    return asio::make_strand(c->get_executor());
  return NewStrand(ex);
}

// Differs from NewSessionStrand in the context: the session is counted on the one ex already runs
// on, however loaded it is.
asio::any_io_executor SessionStrandHere(const asio::any_io_executor& ex, std::shared_ptr<void>& hold) {
  if (auto* c = IoPool::HoldSession(&asio::query(ex, asio::execution::context), hold))
    return asio::make_strand(c->get_executor());
  return NewStrand(ex);
}

// The result is never empty: a pool of four contexts gives four strands, and an executor off the
// pool gives one.
std::vector<asio::any_io_executor> StrandPerThread(const asio::any_io_executor& ex) {
  std::vector<asio::any_io_executor> out;
  for (auto* c : IoPool::Contexts(&asio::query(ex, asio::execution::context)))
    out.push_back(asio::make_strand(c->get_executor()));
  if (out.empty()) out.push_back(NewStrand(ex));
  return out;
}

// The pool is asked first, so on a pool the new strand may land on another thread than ex. Off the
// pool, a strand is unwrapped first: a strand built on top of another would still take turns with
// the old one's work.
asio::any_io_executor NewStrand(const asio::any_io_executor& ex) {
  if (auto* c = IoPool::Spread(&asio::query(ex, asio::execution::context))) return asio::make_strand(c->get_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(s->get_inner_executor());
  // The inner executor may itself be a strand or an io_context's executor, so it goes through the
  // same choice again.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return NewStrand(s->get_inner_executor());
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// For streams that cannot gather: two writes in a row. When the second fails, head has already
// been sent, and the error does not say so.
asio::awaitable<pf::Result<size_t>> Conn::Write2(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  auto a = co_await Write(head);
  if (!a) co_return a;
  auto b = co_await Write(body);
  if (!b) co_return b;
  co_return *a + *b;
}

// Relies on Read giving at least one byte on success, or the loop would not advance. An empty buf
// succeeds without a read.
asio::awaitable<pf::Status> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) {
      // Lets a caller tell an end between two messages from a cut inside one: with a 4-byte buf, 3
      // bytes and then the end give ErrUnexpectedEOF, while an end before the first byte is passed
      // on as it is.
      if (got > 0 && n.error().Is(pf::ErrKind::Eof)) co_return pf::Fail(ErrUnexpectedEOF());
      co_return pf::Fail(n.error());
    }
    got += *n;
  }
  co_return pf::Status{};
}

asio::awaitable<pf::Result<Address>> ResolveAddr(std::string network, std::string address) {
  co_return co_await ResolveAddr(std::move(network), std::move(address), nullptr);
}

asio::awaitable<pf::Result<Address>> ResolveAddr(std::string network, std::string address, LookupSharePtr share) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return pf::Fail(hp.error());
  // Without a host there is nothing to look up; the result carries the port and no IP address.
  if (hp->first.empty()) co_return Address("", std::nullopt, hp->second);
  auto addrs = co_await LookupHost(network, hp->first, std::move(share));
  if (!addrs) co_return pf::Fail(addrs.error());
  co_return Address("", PickAddress(*addrs), hp->second);
}

// ---- TcpConn

TcpConn::TcpConn(tcp::socket s) : TcpConn(std::move(s), std::nullopt, std::nullopt) {}

// Addresses passed in are kept as they are. Missing ones are asked now and stored, because a
// closed or reset socket can no longer give them; if the question fails, the address stays unset
// and LocalAddr or RemoteAddr returns an empty Addr. Errors from the socket options are ignored,
// so a socket that refuses one is still used.
TcpConn::TcpConn(tcp::socket s, std::optional<tcp::endpoint> local, std::optional<tcp::endpoint> remote)
    : local_(std::move(local)), remote_(std::move(remote)) {
  error_code ec;
  // Turns off the kernel's gathering of small writes, which could hold a short message back until
  // earlier data is acknowledged.
  s.set_option(tcp::no_delay(true), ec);
  // Urgent bytes travel in line, as ordinary bytes of the stream, whoever
  // made the socket.
  s.set_option(asio::socket_base::out_of_band_inline(true), ec);
  if (!local_) {
    auto l = s.local_endpoint(ec);
    if (!ec) local_ = l;
  }
  if (!remote_) {
    auto r = s.remote_endpoint(ec);
    if (!ec) remote_ = r;
  }
  // Operations and posted tasks hold the core, not the TcpConn, so they can outlast this object.
  core_ = std::make_shared<detail::SockCore<tcp::socket>>(std::move(s));
}

// Ends operations still pending. The close runs on the strand with its own reference to the core,
// so the destructor may run on any thread.
TcpConn::~TcpConn() { (void)core_->Close(); }

Addr TcpConn::LocalAddr() const { return local_ ? Addr{"tcp", EndpointString(*local_)} : Addr{}; }
Addr TcpConn::RemoteAddr() const { return remote_ ? Addr{"tcp", EndpointString(*remote_)} : Addr{}; }

namespace {
// The connection's state, asked without taking its error as SO_ERROR would.
bool InClosedState(int fd) {
  // A failed getsockopt counts as not closed, so callers then keep to what the read or the event
  // told them.
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state == TCP_CLOSE;
}

// On the strand: a read found a plain end, but the connection is closed,
// our side never ended it, and no error waits on it: a reset whose error a
// write the reactor performed first has taken. (A peer's end followed by
// its reset reads as the end, and leaves the error for the next call.)
bool ResetUnderEnd(detail::SockCore<tcp::socket>& c) {
  // Once our side has sent its end, an ordinary close by both sides also leads to the closed
  // state, so the state would prove nothing.
  if (c.finSent || !c.sock.is_open()) return false;
  const int fd = c.sock.native_handle();
  if (!InClosedState(fd)) return false;
  // No events are asked for, as poll reports POLLERR regardless, and the zero timeout keeps it
  // from blocking the strand.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLERR);
}
asio::awaitable<bool> ResetUnderEndOn(std::shared_ptr<detail::SockCore<tcp::socket>> c) { co_return ResetUnderEnd(*c); }
}  // namespace

asio::awaitable<pf::Result<size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  auto [ec, n] = co_await core_->Start<void(error_code, size_t)>(kRead, kTuple, [buf](tcp::socket& s, auto h) {
    s.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
  });
  if (ec == asio::error::eof) {
    bool reset = false;
    // The check reads finSent and the descriptor, which belong to the strand. A caller already
    // there runs it directly; others go through a coroutine spawned on the strand.
    if (co_await asio::this_coro::executor == core_->Ex()) {
      reset = ResetUnderEnd(*core_);
    } else {
      reset = co_await asio::co_spawn(core_->Ex(), ResetUnderEndOn(core_), asio::use_awaitable);
    }
    // Reported as a reset, so that the caller does not take a cut stream for a complete one.
    if (reset) ec = asio::error::connection_reset;
  }
  if (ec) co_return pf::Fail(core_->ErrorFor(ec, kRead, "read"));
  co_return n;
}

// The kernel may take only part of the bytes, so the rest is offered again. Each round goes
// through Start, so a close or a passed deadline also stops a write between two pieces. On failure
// the count of bytes already sent is lost, and an empty buf returns 0 without touching the socket.
asio::awaitable<pf::Result<size_t>> TcpConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto rest = buf.subspan(done);
    auto [ec, n] = co_await core_->Start<void(error_code, size_t)>(kWrite, kTuple, [rest](tcp::socket& s, auto h) {
      s.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(h));
    });
    if (ec) co_return pf::Fail(core_->ErrorFor(ec, kWrite, "write"));
    done += n;
  }
  co_return done;
}

asio::awaitable<pf::Result<size_t>> TcpConn::Write2(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  size_t total = head.size() + body.size(), done = 0;
  while (done < total) {
    std::array<asio::const_buffer, 2> bufs;
    // Resumes in whichever part the last write stopped. With a head of 4 and a body of 10, a first
    // write of 6 leaves done at 6, so off is 2 and the last 8 bytes of body follow.
    if (done < head.size()) {
      bufs = {asio::buffer(head.data() + done, head.size() - done), asio::buffer(body.data(), body.size())};
    } else {
      size_t off = done - head.size();
      bufs = {asio::buffer(body.data() + off, body.size() - off), asio::const_buffer()};
    }
    auto [ec, n] = co_await core_->Start<void(error_code, size_t)>(
        kWrite, kTuple, [bufs](tcp::socket& s, auto h) { s.async_write_some(bufs, std::move(h)); });
    if (ec) co_return pf::Fail(core_->ErrorFor(ec, kWrite, "write"));
    done += n;
  }
  co_return done;
}

bool TcpConn::CloseWrite() {
  asio::dispatch(core_->Ex(), [c = core_] {
    error_code ec;
    if (!c->sock.is_open()) return;
    // Tells ResetUnderEnd that a closed state seen later may be an ordinary end.
    c->finSent = true;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
  });
  return true;
}

pf::Status TcpConn::Close() { return core_->Close(); }

pf::Status TcpConn::Abort() {
  // Shares its flag with Close, so whichever comes first decides how the stream ends: an Abort
  // after Close does not turn it into a reset.
  if (core_->closed.exchange(true, std::memory_order_acq_rel)) return pf::Fail(pf::Error::Closed());
  asio::dispatch(core_->Ex(), [c = core_] {
    if (c->sock.is_open()) {
      // Linger on with zero seconds makes the close drop unsent bytes and send a reset. It has to
      // be set before CloseNow closes the descriptor.
      linger l{1, 0};
      (void)::setsockopt(c->sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    c->CloseNow();
  });
  return {};
}
void TcpConn::SetReadDeadline(TimePoint t) { core_->SetDeadline(kRead, t); }
void TcpConn::SetWriteDeadline(TimePoint t) { core_->SetDeadline(kWrite, t); }
asio::any_io_executor TcpConn::Executor() const { return core_->Ex(); }
// For use on the strand only. An operation started directly on the socket lacks the cancellation
// slot that Start binds, so a deadline does not end it.
tcp::socket& TcpConn::Socket() { return core_->sock; }

// The wait runs under the write deadline for wait_write and under the read deadline for the other
// kinds. It returns the raw code; ErrorFor below maps it.
asio::awaitable<error_code> TcpConn::Wait(tcp::socket::wait_type w) {
  auto [ec] = co_await core_->Start<void(error_code)>(w == tcp::socket::wait_write ? kWrite : kRead, kTuple,
                                                      [w](tcp::socket& s, auto h) { s.async_wait(w, std::move(h)); });
  co_return ec;
}

namespace {
// One TcpConn::Watch. Its calls run on the socket's strand, where the socket
// is closed, so a closed socket is never asked and its descriptor never
// taken out of the set after another socket got its number.
struct TcpWatch {
  std::function<void(std::optional<pf::Error>)> seen;
  bool inputEnd = false;
  bool toldEnd = false;  // on the strand, as the rest below
  // Weak, so a watch that is still held does not keep the socket alive.
  std::weak_ptr<detail::SockCore<tcp::socket>> core;
  // Zero until the socket has been added to the watch set; the destructor then has nothing to
  // remove.
  uint64_t id = 0;
  int fd = -1;
  // Runs on whichever thread drops the last reference. If the handle is dropped while the task
  // that adds the watch is running, that task holds the last reference, so the id it has just set
  // is seen here.
  ~TcpWatch() {
    auto c = core.lock();
    if (!c || id == 0) return;
    asio::dispatch(c->Ex(), [c, id = id, fd = fd] {
      EndWatch::Remove(c->Ex(), id, c->sock.is_open() && c->sock.native_handle() == fd ? fd : -1);
    });
  }
};
}  // namespace

Conn::Watching TcpConn::Watch(std::function<void(std::optional<pf::Error>)> seen, bool inputEnd) {
  auto w = std::make_shared<TcpWatch>();
  w->seen = std::move(seen);
  w->inputEnd = inputEnd;
  w->core = core_;
  // The callbacks hold the watch weakly, which leaves the returned handle as its owner: once that
  // is dropped, queued callbacks find nothing and return.
  std::weak_ptr<TcpWatch> weak = w;
  asio::dispatch(core_->Ex(), [c = core_, weak] {
    auto w = weak.lock();
    // The handle may be dropped or the socket closed before this task runs. The caller then has a
    // handle that brings no calls.
    if (!w || c->closed.load(std::memory_order_acquire) || !c->sock.is_open()) return;
    w->fd = c->sock.native_handle();
    w->id = EndWatch::Add(c->Ex(), w->fd, [weak, cw = std::weak_ptr(c)](uint32_t events) {
      auto c = cw.lock();
      if (!c) return;
      // The event may be seen off the strand. The move onto it is what allows the socket and
      // toldEnd to be used, and the conditions are checked again because a close may have run in
      // between.
      asio::dispatch(c->Ex(), [weak, c, events] {
        auto w = weak.lock();
        if (!w || c->closed.load(std::memory_order_acquire) || !c->sock.is_open()) return;
        // A reset leaves the connection closed with an error. The error is
        // not taken from the socket (SO_ERROR would clear it, and a read
        // racing on the reactor's thread would then find a plain end): the
        // state tells.
        if ((events & EPOLLERR) && InClosedState(c->sock.native_handle())) {
          w->seen(c->ErrorFor(asio::error::connection_reset, detail::kRead, "read"));
          return;
        }
        // The same end can be reported with later events too, so toldEnd keeps it to one call. A
        // reset in the same event has already returned above and takes precedence.
        if ((events & EPOLLRDHUP) && w->inputEnd && !w->toldEnd) {
          w->toldEnd = true;
          w->seen(std::nullopt);
        }
      });
    });
  });
  return w;
}

// Maps a code from Wait, or from an operation run on Socket(), as Read and Write map theirs: an
// aborted one becomes closed or timeout by the state of the core.
pf::Error TcpConn::ErrorFor(const error_code& ec, bool write) const {
  return core_->ErrorFor(ec, write ? kWrite : kRead, write ? "write" : "read");
}

// ---- UdpConn

UdpConn::UdpConn(udp::socket s) {
  error_code ec;
  auto l = s.local_endpoint(ec);
  if (!ec) {
    local_ = {"udp", EndpointString(l)};
    v6Local_ = l.address().is_v6();
  }
  // Asking for the peer is how a connected socket is told from an unconnected one. TryWriteMany
  // relies on the answer.
  auto r = s.remote_endpoint(ec);
  if (!ec) {
    remote_ = {"udp", EndpointString(r)};
    connected_ = true;
  }
  core_ = std::make_shared<detail::SockCore<udp::socket>>(std::move(s));
}

UdpConn::~UdpConn() { (void)core_->Close(); }

// One call takes one datagram. An empty datagram is a success with 0, not an end, and one longer
// than buf is cut to its size.
asio::awaitable<pf::Result<size_t>> UdpConn::Read(std::span<uint8_t> buf) {
  auto [ec, n] = co_await core_->Start<void(error_code, size_t)>(kRead, kTuple, [buf](udp::socket& s, auto h) {
    s.async_receive(asio::buffer(buf.data(), buf.size()), std::move(h));
  });
  if (ec) co_return pf::Fail(core_->ErrorFor(ec, kRead, "read"));
  co_return n;
}

// Needs no loop as TCP does: a datagram is sent whole or not at all.
asio::awaitable<pf::Result<size_t>> UdpConn::Write(std::span<const uint8_t> buf) {
  auto [ec, n] = co_await core_->Start<void(error_code, size_t)>(kWrite, kTuple, [buf](udp::socket& s, auto h) {
    s.async_send(asio::buffer(buf.data(), buf.size()), std::move(h));
  });
  if (ec) co_return pf::Fail(core_->ErrorFor(ec, kWrite, "write"));
  co_return n;
}

namespace {
udp::endpoint SendDest(bool v6Local, const udp::endpoint& to) {
  // A dual-stack socket reaches IPv4 peers through mapped addresses.
  if (v6Local && to.address().is_v4())
    return udp::endpoint(ip::make_address_v6(ip::v4_mapped, to.address().to_v4()), to.port());
  // An IPv6 destination, or a socket bound to IPv4, takes the address as it is.
  return to;
}
}  // namespace

asio::awaitable<pf::Result<PacketConn::Datagram>> UdpConn::ReadFrom(std::span<uint8_t> buf) {
  Datagram d;
  udp::endpoint* from = &d.from;  // lives in this frame until the receive completes
  auto [ec, n] = co_await core_->Start<void(error_code, size_t)>(kRead, kTuple, [buf, from](udp::socket& s, auto h) {
    s.async_receive_from(asio::buffer(buf.data(), buf.size()), *from, std::move(h));
  });
  if (ec) co_return pf::Fail(core_->ErrorFor(ec, kRead, "read"));
  d.n = n;
  // Undoes the mapping of SendDest: a dual-stack socket reports IPv4 senders as mapped IPv6, and
  // callers get the plain IPv4 address, which they can hand back to WriteTo.
  d.from = udp::endpoint(Unmap(d.from.address()), d.from.port());
  co_return d;
}

asio::awaitable<pf::Result<size_t>> UdpConn::WriteTo(std::span<const uint8_t> payload, const udp::endpoint& to) {
  // Copied, as to is, so the operation that runs on the strand does not reach back into this
  // object. The payload bytes are not copied and must stay in place until the write completes.
  const bool v6 = v6Local_;
  auto [ec, n] =
      co_await core_->Start<void(error_code, size_t)>(kWrite, kTuple, [payload, to, v6](udp::socket& s, auto h) {
        s.async_send_to(asio::buffer(payload.data(), payload.size()), SendDest(v6, to), std::move(h));
      });
  if (ec) co_return pf::Fail(core_->ErrorFor(ec, kWrite, "write"));
  co_return n;
}

pf::Status UdpConn::Close() { return core_->Close(); }
// The deadline is kept twice: the core's copy ends awaited operations, and this atomic lets canTry
// see it at once. TimePoint{} is stored as 0, which canTry reads as no deadline.
void UdpConn::SetReadDeadline(TimePoint t) {
  deadline_[kRead].store(t.time_since_epoch().count(), std::memory_order_release);
  core_->SetDeadline(kRead, t);
}
void UdpConn::SetWriteDeadline(TimePoint t) {
  deadline_[kWrite].store(t.time_since_epoch().count(), std::memory_order_release);
  core_->SetDeadline(kWrite, t);
}
asio::any_io_executor UdpConn::Executor() const { return core_->Ex(); }

// The Try calls bypass Start, so what Start ensures is checked here: that the caller runs on the
// socket's strand, the socket is open and the deadline has not passed. An executor that is neither
// kind of strand gives false, and the caller has to use the awaitable form.
bool UdpConn::canTry(int dir) const {
  const auto& ex = core_->sock.get_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    if (!s->running_in_this_thread()) return false;
  } else if (auto* s2 = ex.target<asio::strand<asio::any_io_executor>>()) {
    if (!s2->running_in_this_thread()) return false;
  } else {
    return false;
  }
  if (core_->closed.load(std::memory_order_acquire) || !core_->sock.is_open()) return false;
  // A deadline that has passed is for the awaitable form to report.
  int64_t d = deadline_[dir].load(std::memory_order_acquire);
  return d == 0 || Clock::now().time_since_epoch().count() < d;
}

std::optional<pf::Error> UdpConn::tryError(int err, int dir) const {
  // These mean "not now" rather than a failure. The Try calls turn them into nullopt, which tells
  // the caller to wait or use the awaitable form.
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::nullopt;
  return core_->ErrorFor(error_code(err, boost::system::system_category()), static_cast<detail::Dir>(dir),
                         dir == kRead ? "read" : "write");
}

// Three outcomes: a count when the datagram was sent, an error when the socket failed, and nullopt
// when nothing was sent and Write should be used. MSG_DONTWAIT keeps a full send buffer from
// blocking the I/O thread.
std::optional<pf::Result<size_t>> UdpConn::TryWrite(std::span<const uint8_t> buf) {
  if (!canTry(kWrite)) return std::nullopt;
  ssize_t n = ::send(core_->sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return pf::Result<size_t>(static_cast<size_t>(n));
  auto e = tryError(errno, kWrite);
  if (!e) return std::nullopt;
  return pf::Result<size_t>(pf::Fail(*e));
}

std::optional<pf::Result<size_t>> UdpConn::TryReadMany(std::span<Msg> msgs) {
  if (msgs.empty() || !canTry(kRead)) return std::nullopt;
  // One call handles at most kMaxBatch messages, the size of the stack arrays. A caller with more
  // takes the returned count and calls again.
  const size_t n = std::min(msgs.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> hdr;
  std::array<iovec, kMaxBatch> iov;
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
    hdr[i] = {};
    hdr[i].msg_hdr.msg_iov = &iov[i];
    hdr[i].msg_hdr.msg_iovlen = 1;
    hdr[i].msg_hdr.msg_name = msgs[i].peer.data();
    // The kernel reads this as the room for the address and overwrites it with the length it
    // wrote, which the loop below checks.
    hdr[i].msg_hdr.msg_namelen = static_cast<socklen_t>(msgs[i].peer.capacity());
  }
  int got = ::recvmmsg(core_->sock.native_handle(), hdr.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    auto e = tryError(errno, kRead);
    if (!e) return std::nullopt;
    return pf::Result<size_t>(pf::Fail(*e));
  }
  // Only the first got entries were filled; the rest of msgs keeps its old contents.
  for (int i = 0; i < got; ++i) {
    Msg& m = msgs[i];
    m.n = hdr[i].msg_len;
    // With no usable address length, peer is left as the caller passed it. Otherwise resize sets
    // the endpoint to the length written before the address is read from it.
    if (hdr[i].msg_hdr.msg_namelen > 0 && hdr[i].msg_hdr.msg_namelen <= m.peer.capacity()) {
      m.peer.resize(hdr[i].msg_hdr.msg_namelen);
      m.peer = udp::endpoint(Unmap(m.peer.address()), m.peer.port());
    }
  }
  return pf::Result<size_t>(static_cast<size_t>(got));
}

std::optional<pf::Result<size_t>> UdpConn::TryWriteMany(std::span<const Msg> msgs) {
  if (msgs.empty() || !canTry(kWrite)) return std::nullopt;
  const size_t n = std::min(msgs.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> hdr;
  std::array<iovec, kMaxBatch> iov;
  // The headers point into this array, so the converted destinations have to live until sendmmsg
  // returns.
  std::array<udp::endpoint, kMaxBatch> dst;
  for (size_t i = 0; i < n; ++i) {
    // The length is n, the bytes of payload, not the size of the buffer that holds them.
    iov[i] = {msgs[i].buf.data(), msgs[i].n};
    hdr[i] = {};
    hdr[i].msg_hdr.msg_iov = &iov[i];
    hdr[i].msg_hdr.msg_iovlen = 1;
    // On a connected socket no destination is passed: the kernel sends to its peer, and the peer
    // field of each message is ignored.
    if (!connected_) {
      dst[i] = SendDest(v6Local_, msgs[i].peer);
      hdr[i].msg_hdr.msg_name = dst[i].data();
      hdr[i].msg_hdr.msg_namelen = static_cast<socklen_t>(dst[i].size());
    }
  }
  int sent = ::sendmmsg(core_->sock.native_handle(), hdr.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    auto e = tryError(errno, kWrite);
    if (!e) return std::nullopt;
    return pf::Result<size_t>(pf::Fail(*e));
  }
  if (sent == 0) return std::nullopt;
  // May be less than asked: 3 of 8 means the first three were sent and the caller still has the
  // other five.
  return pf::Result<size_t>(static_cast<size_t>(sent));
}

// Pairs with TryReadMany: waits until a datagram is there without taking it, and ends with an
// error on Close or a passed read deadline.
asio::awaitable<pf::Status> UdpConn::WaitReadable() {
  auto [ec] = co_await core_->Start<void(error_code)>(
      kRead, kTuple, [](udp::socket& s, auto h) { s.async_wait(udp::socket::wait_read, std::move(h)); });
  if (ec) co_return pf::Fail(core_->ErrorFor(ec, kRead, "read"));
  co_return pf::Status{};
}

// ---- SystemNetstack

asio::awaitable<pf::Result<ConnPtr>> SystemNetstack::DialContext(pf::Context ctx, std::string network,
                                                                 std::string address) {
  auto here = co_await asio::this_coro::executor;
  auto strand = StrandFor(here);
  if (IsTcpNetwork(network)) {
    // Already on a strand: dial right here, without a hop there and back.
    if (strand == here) {
      auto c = co_await DialTcpOnStrand(ctx, network, address, purpose_, share_);
      co_return c;
    }
    // The caller was on no strand, so the dial runs on the new one, which becomes the
    // connection's, and the result comes back on the caller's executor.
    co_return co_await asio::co_spawn(strand, DialTcpOnStrand(ctx, network, address, purpose_, share_),
                                      asio::use_awaitable);
  }
  if (IsUdpNetwork(network)) {
    std::string op = "dial " + network;
    auto hp = SplitHostPort(address);
    if (!hp) co_return pf::Fail(pf::Wrap(hp.error(), op));
    auto addrs = co_await LookupHost(network, hp->first, ctx, purpose_, share_);
    if (!addrs) co_return pf::Fail(pf::Wrap(addrs.error(), op));
    // One address is picked and the others are not tried: connecting a UDP socket sends nothing,
    // so it cannot show which of them would answer.
    auto s = ConnectUdp(strand, network, udp::endpoint(PickAddress(*addrs), static_cast<uint16_t>(hp->second)));
    if (!s) co_return pf::Fail(s.error());
    co_return std::make_shared<UdpConn>(std::move(*s));
  }
  co_return pf::Fail("dial " + network + ": unknown network " + network);
}

asio::awaitable<pf::Result<ListenerPtr>> SystemNetstack::Listen(pf::Context, std::string network, std::string address) {
  if (!IsTcpNetwork(network)) co_return pf::Fail("listen " + network + ": unknown network " + network);
  auto io = co_await asio::this_coro::executor;
  // The acceptor is bound to this strand, while the listener is also given the caller's own
  // executor.
  auto strand = StrandFor(io);
  auto acc = co_await ListenTcp(strand, network, address);
  if (!acc) co_return pf::Fail(acc.error());
  co_return std::make_shared<TcpListener>(std::move(*acc), io);
}

asio::awaitable<pf::Result<PacketConnPtr>> SystemNetstack::ListenPacket(pf::Context, std::string network,
                                                                        std::string address) {
  if (!IsUdpNetwork(network)) co_return pf::Fail("listen " + network + ": unknown network " + network);
  auto io = co_await asio::this_coro::executor;
  auto strand = StrandFor(io);
  auto s = co_await BindUdp(strand, network, address);
  if (!s) co_return pf::Fail(s.error());
  // The socket has no peer, so connected_ stays false and TryWriteMany takes the destination from
  // each message.
  co_return std::make_shared<UdpConn>(std::move(*s));
}

}  // namespace kelpwire::spec
