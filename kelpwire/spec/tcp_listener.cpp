#include "kelpwire/spec/tcp_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/io_pool.h"
#include "kelpwire/spec/system.h"

namespace kelpwire::spec {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct TcpListener::State {
  State(tcp::acceptor a, asio::any_io_executor e, Options o)
      : acc(std::move(a)), io(std::move(e)), opt(std::move(o)), fd(acc.native_handle()), pause(acc.get_executor()) {
    if (!opt.exhaustedReply.empty()) TakeReserve();
  }
  ~State() {
    if (reserve >= 0) ::close(reserve);
  }
  void TakeReserve() {
    if (reserve < 0) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Accepts one connection on the reserve descriptor, answers it and
  // closes it; false when there is no reserve to give up.
  bool AnswerExhausted() {
    if (reserve < 0) return false;
    ::close(reserve);
    reserve = -1;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      // Best effort: a short answer fits the new socket's send buffer.
      (void)::send(c, opt.exhaustedReply.data(), opt.exhaustedReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
    TakeReserve();
    return c >= 0;
  }
  tcp::acceptor acc;  // on its strand
  asio::any_io_executor io;
  Options opt;
  int fd;
  tcp proto = tcp::v4();
  // The local address of every accepted connection, when bound to one.
  std::optional<tcp::endpoint> local;
  std::string where;  // "accept tcp <address>"
  std::atomic<bool> closed{false};
  // On the strand: the wait after a shortage and the length of the next.
  asio::steady_timer pause;
  std::chrono::milliseconds backoff{0}, budgetBackoff{0};
  int reserve = -1;  // on the strand; see Options::exhaustedReply
  // Accepted connections stay on this socket's thread.
  bool stay = false;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How many more sessions than the least loaded thread an accepting thread
// may hold and still keep a new one: a hand-off to another thread costs its
// wake-up, an uneven spread costs the busiest thread's queue (measured
// best at 2 against 0 and keeping all, in the connection benchmarks).
constexpr int kKeepSlack = 2;

bool Exhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ENOSPC; }

// The pause after a shortage: 5 ms, doubling to 1 s; Close ends it.
asio::awaitable<void> WaitOut(TcpListener::State& st) {
  st.backoff = st.backoff == 0ms ? 5ms : std::min(st.backoff * 2, std::chrono::milliseconds(1s));
  st.pause.expires_after(st.backoff);
  co_await st.pause.async_wait(kTuple);
}

// An accepted descriptor, its peer and what it holds of the budget.
struct Took {
  int fd;
  std::optional<tcp::endpoint> remote;
  pf::DescriptorBudget::Hold fds;
};

// The session's hold on its thread, with its budget.
std::shared_ptr<void> WithBudget(std::shared_ptr<void> hold, pf::DescriptorBudget::Hold fds) {
  if (!fds) return hold;
  struct Both {
    std::shared_ptr<void> hold;
    pf::DescriptorBudget::Hold fds;
  };
  return std::make_shared<Both>(Both{std::move(hold), std::move(fds)});
}

// The wait for the budget to have descriptors again; Close ends it.
asio::awaitable<void> WaitBudget(TcpListener::State& st) {
  st.budgetBackoff = NextBudgetPause(st.budgetBackoff);
  st.pause.expires_after(st.budgetBackoff);
  co_await st.pause.async_wait(kTuple);
}

// On the acceptor's strand only, so the descriptor stays open under the
// system call. o: what each connection takes of the budget; none without.
asio::awaitable<pf::Result<Took>> AcceptFd(std::shared_ptr<TcpListener::State> st, const AcceptOptions* o) {
  auto fail = [&](const error_code& ec) -> pf::Result<Took> {
    if (st->closed || ec == asio::error::operation_aborted) return pf::Fail(pf::Error::Closed());
    return pf::Fail(pf::Wrap(pf::Error::FromCode(ec), st->where));
  };
  for (;;) {
    if (st->closed || !st->acc.is_open()) co_return pf::Fail(pf::Error::Closed());
    error_code ec;
    if (!st->acc.native_non_blocking()) st->acc.native_non_blocking(true, ec);
    if (ec) co_return fail(ec);
    pf::DescriptorBudget::Hold fds;
    if (o && o->budgetPerConnection > 0) {
      fds = pf::DescriptorBudget::TakeProcess(o->budgetPerConnection);
      if (!fds) {
        if (st->budgetBackoff == 0ms && o->onBudgetShort) o->onBudgetShort();
        co_await WaitBudget(*st);
        continue;
      }
      st->budgetBackoff = 0ms;
    }
    tcp::endpoint peer;
    socklen_t plen = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(st->fd, peer.data(), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      st->backoff = 0ms;
      std::optional<tcp::endpoint> remote;
      if (plen > 0 && plen <= peer.capacity()) {
        peer.resize(plen);
        remote = peer;
      }
      co_return Took{fd, remote, std::move(fds)};
    }
    // Nothing is held while nothing is accepted.
    fds.Reset();
    const int err = errno;
    // Like the library's own accept: a client gone before its accept is
    // skipped, not an error of the listener.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wec] = co_await st->acc.async_wait(tcp::acceptor::wait_read, kTuple);
      if (wec) co_return fail(wec);
      continue;
    }
    if ((err == EMFILE || err == ENFILE) && st->AnswerExhausted()) continue;
    if (st->opt.waitOutExhaustion && Exhaustion(err)) {
      // The connection waits in the backlog meanwhile.
      co_await WaitOut(*st);
      continue;
    }
    co_return fail({err, boost::system::system_category()});
  }
}

// The accepted descriptor as a socket on a strand of the session's thread;
// ec set, and the descriptor closed, when the reactor cannot take it in.
std::optional<TcpListener::Accepted> Assign(TcpListener::State& st, Took& t, error_code& ec) {
  const int fd = std::exchange(t.fd, -1);
  try {
    std::shared_ptr<void> hold;
    tcp::socket sock(st.stay ? SessionStrandHere(st.acc.get_executor(), hold) : NewSessionStrand(st.io, hold));
    sock.assign(st.proto, fd, ec);
    if (!ec)
      return TcpListener::Accepted{std::move(sock), st.local, t.remote, WithBudget(std::move(hold), std::move(t.fds))};
  } catch (const std::bad_alloc&) {
    ec = make_error_code(boost::system::errc::not_enough_memory);
  }
  ::close(fd);
  return std::nullopt;
}

// A socket the reactor could not take in (epoll's own memory): that one
// client is dropped and the shortage waited out like the others, unless the
// listener fails on it.
bool Dropped(const TcpListener::State& st, const error_code& ec) {
  return st.opt.waitOutExhaustion && Exhaustion(ec.value());
}

asio::awaitable<pf::Result<TcpListener::Accepted>> AcceptHere(std::shared_ptr<TcpListener::State> st) {
  for (;;) {
    auto t = co_await AcceptFd(st, nullptr);
    if (!t) co_return pf::Fail(t.error());
    error_code ec;
    if (auto a = Assign(*st, *t, ec)) co_return std::move(*a);
    if (!Dropped(*st, ec)) co_return pf::Fail(pf::Wrap(pf::Error::FromCode(ec), st->where));
    co_await WaitOut(*st);
  }
}

// AcceptHere for a caller elsewhere, in the form co_spawn can hand back.
asio::awaitable<std::optional<pf::Result<TcpListener::Accepted>>> AcceptOn(std::shared_ptr<TcpListener::State> st) {
  co_return co_await AcceptHere(std::move(st));
}

ConnPtr ToConn(TcpListener::Accepted a) {
  auto conn = std::make_shared<TcpConn>(std::move(a.sock), a.local, a.remote);
  conn->Hold(std::move(a.hold));
  return conn;
}

pf::Result<ConnPtr> ToConn(pf::Result<TcpListener::Accepted> a) {
  if (!a) return pf::Fail(a.error());
  return ToConn(std::move(*a));
}

// A connection of AcceptEach, the descriptor until it is taken.
class KernelIncoming final : public Incoming {
 public:
  KernelIncoming(TcpListener::State& st, Took t) : st_(st), t_(std::move(t)) {}
  ~KernelIncoming() {
    if (t_.fd >= 0) ::close(t_.fd);
  }
  std::optional<RawAccepted> TakeRaw() override {
    if (t_.fd < 0) return std::nullopt;
    RawAccepted r{std::exchange(t_.fd, -1), st_.local, t_.remote, nullptr, nullptr};
    r.ctx = st_.stay ? IoPool::KeepOrSpreadSession(&asio::query(st_.acc.get_executor(), asio::execution::context),
                                                   r.hold, kKeepSlack)
                     : IoPool::SpreadSession(&asio::query(st_.io, asio::execution::context), r.hold);
    r.hold = WithBudget(std::move(r.hold), std::move(t_.fds));
    return r;
  }
  AcceptedConn TakeConn() override {
    if (t_.fd < 0) return {};
    auto a = Assign(st_, t_, failed_);
    if (!a) return {};
    return {ToConn(std::move(*a)), {}};
  }
  // Why TakeConn gave nothing; empty when it did not fail.
  const error_code& Failed() const { return failed_; }

 private:
  TcpListener::State& st_;
  Took t_;
  error_code failed_;
};

// One socket's accepts for AcceptEach, on its strand; its failure ends the
// others' too.
asio::awaitable<pf::Error> AcceptLoop(TcpListener* ln, std::shared_ptr<TcpListener::State> st, AcceptOptions o,
                                      AcceptFn each) {
  try {
    for (;;) {
      auto t = co_await AcceptFd(st, &o);
      if (!t) {
        (void)ln->Close();
        co_return t.error();
      }
      error_code failed;
      {
        KernelIncoming in(*st, std::move(*t));
        each(in);
        failed = in.Failed();
      }
      if (!failed) continue;
      if (!Dropped(*st, failed)) {
        (void)ln->Close();
        co_return pf::Wrap(pf::Error::FromCode(failed), st->where);
      }
      co_await WaitOut(*st);
    }
  } catch (...) {
    (void)ln->Close();
    throw;
  }
}

}  // namespace

TcpListener::TcpListener(tcp::acceptor a, asio::any_io_executor io)
    : TcpListener(std::move(a), std::move(io), Options()) {}

TcpListener::TcpListener(tcp::acceptor a, asio::any_io_executor io, Options opt) {
  std::vector<tcp::acceptor> one;
  one.push_back(std::move(a));
  init(std::move(one), std::move(io), std::move(opt));
}

TcpListener::TcpListener(std::vector<tcp::acceptor> as, asio::any_io_executor io, Options opt) {
  init(std::move(as), std::move(io), std::move(opt));
}

void TcpListener::init(std::vector<tcp::acceptor> as, asio::any_io_executor io, Options opt) {
  error_code ec;
  ep_ = as.front().local_endpoint(ec);
  addr_ = {"tcp", ec ? std::string() : JoinHostPort(IPString(ep_.address()), ep_.port())};
  const bool stay = as.size() > 1;
  for (auto& a : as) {
    auto st = std::make_shared<State>(std::move(a), io, opt);
    st->where = "accept tcp " + addr_.address;
    st->stay = stay;
    if (!ec) {
      st->proto = ep_.protocol();
      if (!ep_.address().is_unspecified()) st->local = ep_;
    }
    shards_.push_back(std::move(st));
  }
  st_ = shards_.front();
}

TcpListener::~TcpListener() { (void)Close(); }

asio::awaitable<pf::Result<TcpListener::Accepted>> TcpListener::AcceptSocket() {
  auto here = co_await asio::this_coro::executor;
  if (here == st_->acc.get_executor()) {
    auto a = co_await AcceptHere(st_);
    co_return a;
  }
  auto a = co_await asio::co_spawn(st_->acc.get_executor(), AcceptOn(st_), asio::use_awaitable);
  co_return std::move(*a);
}

asio::awaitable<pf::Result<ConnPtr>> TcpListener::Accept() {
  // The listening task runs on the acceptor's strand: accept right here,
  // without a hop to the strand and back for every connection.
  auto here = co_await asio::this_coro::executor;
  if (here == st_->acc.get_executor()) {
    auto a = co_await AcceptHere(st_);
    co_return ToConn(std::move(a));
  }
  auto a = co_await asio::co_spawn(st_->acc.get_executor(), AcceptOn(st_), asio::use_awaitable);
  co_return ToConn(std::move(*a));
}

asio::awaitable<pf::Error> TcpListener::AcceptEach(AcceptOptions o, AcceptFn each) {
  auto loop = [&](const std::shared_ptr<State>& st) {
    return asio::co_spawn(st->acc.get_executor(), AcceptLoop(this, st, o, each), asio::deferred);
  };
  std::vector<decltype(loop(st_))> ops;
  for (const auto& st : shards_) ops.push_back(loop(st));
  // The caller holds the listener until every loop has ended.
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, exs, errs] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (size_t i : order) {
    if (exs[i]) std::rethrow_exception(exs[i]);
    if (!errs[i].Is(pf::ErrKind::Closed)) co_return errs[i];
  }
  co_return errs[order.front()];
}

pf::Status TcpListener::Close() {
  if (st_->closed.exchange(true)) return pf::Fail(pf::Error::Closed());
  for (const auto& st : shards_) {
    st->closed = true;
    // The descriptor is still open: only the dispatch below closes it.
    ::shutdown(st->fd, SHUT_RDWR);
    asio::dispatch(st->acc.get_executor(), [st] {
      st->pause.cancel();
      error_code ec;
      st->acc.close(ec);
    });
  }
  return {};
}

}  // namespace kelpwire::spec
