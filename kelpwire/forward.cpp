#include "kelpwire/forward.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kelpwire/pipe_pool.h"
#include "kelpwire/spec/system.h"

namespace kelpwire {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::kBulkPipe;
using detail::kPipeChunk;
using detail::PooledPipe;
using spec::Conn;
using spec::TcpConn;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kDefaultBuf = 2048;

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// What the two directions, the close and the idle watch of one splice
// share; the watch may outlive the splice by a wake-up. Direction 0 copies
// c1 -> c2, direction 1 c2 -> c1.
struct SpliceState {
  SharedSessionPolicy policy;
  // A write under way toward the direction's destination, or bytes in its
  // pipe.
  std::atomic<bool> busy[2] = {false, false};
  std::atomic<uint64_t> moved[2] = {0, 0};
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  // A stream's watch told of a cut: the error of the direction it feeds.
  std::mutex cutMu;
  std::optional<pf::Error> cut[2];

  void Cut(int d, const pf::Error& e) {
    {
      std::lock_guard lk(cutMu);
      if (!cut[d]) cut[d] = e;
    }
    policy.Fail(d);
  }
  std::optional<pf::Error> CutOf(int d) {
    std::lock_guard lk(cutMu);
    return cut[d];
  }
};

// Bytes a kernel socket holds on their way (SocketOwes); run on the
// socket's strand.
asio::awaitable<bool> Unsent(spec::ConnPtr c) {
  TcpConn* t = c->KernelTcp();
  if (!t) co_return c->Owed();
  co_return co_await asio::co_spawn(
      t->Executor(),
      [t]() -> asio::awaitable<bool> {
        auto& s = t->Socket();
        co_return s.is_open() && SocketOwes(s.native_handle());
      },
      asio::use_awaitable);
}

// Ends a splice whose remaining direction stays silent for the limit.
// Bytes still owed are not silence: the watch looks again a quarter of the
// limit later, and silence starts at the first look that finds none.
struct IdleWatch : std::enable_shared_from_this<IdleWatch> {
  IdleWatch(asio::any_io_executor ex, pf::Context c, std::chrono::nanoseconds l, std::shared_ptr<SpliceState> s,
            spec::ConnPtr a, spec::ConnPtr b)
      : strand(asio::make_strand(ex)), timer(strand), child(std::move(c)), limit(l), st(std::move(s)), c1(a), c2(b) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // on strand
  pf::Context child;
  std::chrono::nanoseconds limit;
  std::shared_ptr<SpliceState> st;
  spec::ConnPtr c1, c2;
  bool stopped = false;  // on strand

  void Start() { asio::co_spawn(strand, Run(shared_from_this()), asio::detached); }
  void Stop() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      self->timer.cancel();
      self->c1.reset();
      self->c2.reset();
    });
  }
  static asio::awaitable<void> Run(std::shared_ptr<IdleWatch> self) {
    SessionPolicy::Clock::time_point checkAt{};
    auto& policy = self->st->policy;
    auto lastMoved = [&] { return Clock::time_point{Clock::duration(self->st->last.load(std::memory_order_relaxed))}; };
    while (!self->stopped) {
      Clock::time_point at = policy.IdleDue(lastMoved(), self->limit, checkAt);
      if (Clock::now() >= at) {
        bool owes = self->st->busy[0].load() || self->st->busy[1].load();
        if (!owes && self->c1) owes = co_await Unsent(self->c1);
        if (!owes && self->c2 && !self->stopped) owes = co_await Unsent(self->c2);
        if (self->stopped) co_return;
        Clock::time_point last = lastMoved();
        if (policy.LookIdle(Clock::now(), self->limit, owes, last, checkAt)) {
          policy.EndIdle();
          self->child.Cancel();
          co_return;
        }
        self->st->last.store(last.time_since_epoch().count(), std::memory_order_relaxed);
        at = policy.IdleDue(last, self->limit, checkAt);
      }
      self->timer.expires_at(at);
      error_code ec;
      co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// What the two directions of one splice share.
struct Splice {
  pf::Context child;
  asio::any_io_executor ex;  // where the idle watch runs
  std::chrono::milliseconds halfCloseIdle;
  spec::ConnPtr c1, c2;
  std::shared_ptr<SpliceState> st = std::make_shared<SpliceState>();
  // Set once, by the first direction to end cleanly.
  std::shared_ptr<IdleWatch> idleOwner{};

  // The source of direction d ended cleanly: pass the end on, and tear
  // down once both directions have ended. Until then the other direction
  // runs on until the idle watch finds it silent.
  void EndOfSource(int d, Conn& dst) {
    const auto end = st->policy.EndOfSource(d);
    // Once the session is over (failed, stopped or at its limit), its
    // closes are on their way, each with the end or reset decided then:
    // an end passed on now would overtake a reset.
    if (end == SourceEnd::kOver || child.Done()) {
      child.Cancel();
      return;
    }
    // The end is passed on first, also when the other direction has ended
    // already: closing a stream (an SSH channel) does not wait for what it
    // still holds to go out, its end of writing does.
    if (!dst.CloseWrite() || end == SourceEnd::kBothEnded) {
      child.Cancel();
      return;
    }
    st->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    idleOwner = std::make_shared<IdleWatch>(ex, child, halfCloseIdle, st, c1, c2);
    idleOwner->Start();
  }
  // Bytes moved: the clock is only read once a direction has ended, so a
  // session in full swing pays two loads of the states per read or write.
  void Moved() {
    if (st->policy.Running(0) && st->policy.Running(1)) return;
    st->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Count(int d, size_t n) { st->moved[d].fetch_add(n, std::memory_order_relaxed); }
  void Busy(int d, bool b) { st->busy[d].store(b, std::memory_order_relaxed); }
  // A failed direction: neither stream can be whole.
  void Fail(int d) {
    st->policy.Fail(d);
    child.Cancel();
  }
  ~Splice() {
    if (idleOwner) idleOwner->Stop();
  }
};

// Closes both streams, each with a reset or its end as the policy has it.
void CloseBoth(const SpliceState& st, const spec::ConnPtr& c1, const spec::ConnPtr& c2) {
  auto close = [&](const spec::ConnPtr& c, int into) {
    if (st.policy.ResetInto(into))
      (void)c->Abort();
    else
      (void)c->Close();
  };
  close(c2, 0);
  close(c1, 1);
}

pf::Status Failed(Splice& sp, int d, pf::Error e) {
  sp.Fail(d);
  return pf::Fail(std::move(e));
}

// Relays until src ends or a side fails: the outcome. With untilFull it
// stops after relaying a read that filled the buffer: nullopt.
asio::awaitable<std::optional<pf::Status>> CopyLoop(Splice& sp, int d, Conn& src, Conn& dst, size_t bufsize,
                                                    bool untilFull) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(bufsize);
  for (;;) {
    auto n = co_await src.Read(std::span<uint8_t>(buf.get(), bufsize));
    if (!n) {
      if (n.error().Kind() == pf::ErrKind::Eof) {
        sp.EndOfSource(d, dst);
        co_return pf::Status{};
      }
      co_return Failed(sp, d, n.error());
    }
    sp.Moved();
    sp.Busy(d, true);
    auto w = co_await dst.Write(std::span<const uint8_t>(buf.get(), *n));
    sp.Busy(d, false);
    if (!w) co_return Failed(sp, d, w.error());
    sp.Count(d, *n);
    sp.Moved();
    if (untilFull && *n == bufsize) co_return std::nullopt;
  }
}

asio::awaitable<pf::Status> Copy(Splice& sp, int d, Conn& src, Conn& dst, size_t bufsize) {
  std::optional<pf::Status> r = co_await CopyLoop(sp, d, src, dst, bufsize, false);
  co_return std::move(*r);
}

error_code Errno() { return {errno, boost::system::system_category()}; }

// The calling thread's copy buffer: a direction reads into it and writes
// from it without a wait in between, so a session holds no buffer while it
// waits for bytes.
uint8_t* ThreadBuf(size_t n) {
  thread_local std::unique_ptr<uint8_t[]> buf;
  thread_local size_t cap = 0;
  if (cap < n) {
    buf = std::make_unique_for_overwrite<uint8_t[]>(n);
    cap = n;
  }
  return buf.get();
}

// Waits until dst takes bytes again. Meanwhile a reset of src ends the
// wait with src's error: nothing else would read src to hear of it.
asio::awaitable<std::optional<pf::Error>> WaitWritable(TcpConn& src, TcpConn& dst) {
  auto& d = dst.Socket();
  auto& s = src.Socket();
  for (;;) {
    if (!d.is_open() || !s.is_open()) co_return pf::Error::Closed();
    auto r = co_await (d.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                       s.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      auto [ec] = std::get<0>(r);
      if (ec) co_return dst.ErrorFor(ec, true);
      co_return std::nullopt;
    }
    auto [ec] = std::get<1>(r);
    if (ec) co_return src.ErrorFor(ec, false);
    // Urgent data or the source's end wake this wait too.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
      co_return src.ErrorFor(error_code(err, boost::system::system_category()), false);
  }
}

// Sends all of b to dst, waiting as WaitWritable does.
asio::awaitable<std::optional<pf::Error>> SendAll(TcpConn& src, TcpConn& dst, std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    tcp::socket& d = dst.Socket();
    if (!d.is_open()) co_return pf::Error::Closed();
    ssize_t m = ::send(d.native_handle(), b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m > 0) {
      done += static_cast<size_t>(m);
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto e = co_await WaitWritable(src, dst)) co_return e;
    } else {
      co_return dst.ErrorFor(m < 0 ? Errno() : asio::error::broken_pipe, true);
    }
  }
  co_return std::nullopt;
}

// CopyLoop for two kernel sockets on the strand that runs it: reads and
// writes go straight to the sockets without a trip through the scheduler,
// and only bytes the destination cannot take at once wait in a buffer of
// their own. Both sockets are non-blocking (accepted or dialed so). A read
// stops short at an urgent mark; the next one goes on past it.
asio::awaitable<std::optional<pf::Status>> DirectCopyLoop(Splice& sp, int dir, TcpConn& src, TcpConn& dst,
                                                          size_t bufsize, bool untilFull) {
  for (;;) {
    tcp::socket& s = src.Socket();
    if (!s.is_open()) co_return Failed(sp, dir, pf::Error::Closed());
    uint8_t* buf = ThreadBuf(bufsize);
    ssize_t n = ::recv(s.native_handle(), buf, bufsize, MSG_DONTWAIT);
    if (n == 0) {
      sp.EndOfSource(dir, dst);
      co_return pf::Status{};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Failed(sp, dir, src.ErrorFor(Errno(), false));
      if (auto ec = co_await src.Wait(tcp::socket::wait_read)) co_return Failed(sp, dir, src.ErrorFor(ec, false));
      continue;
    }
    sp.Moved();
    tcp::socket& d = dst.Socket();
    if (!d.is_open()) co_return Failed(sp, dir, pf::Error::Closed());
    size_t done = 0;
    const size_t got = static_cast<size_t>(n);
    while (done < got) {
      ssize_t m = ::send(d.native_handle(), buf + done, got - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m > 0) {
        done += static_cast<size_t>(m);
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        co_return Failed(sp, dir, dst.ErrorFor(m < 0 ? Errno() : asio::error::broken_pipe, true));
      }
    }
    if (done < got) {
      // The thread's buffer serves the next read of any session: the rest
      // waits in one of its own until the destination takes it.
      std::vector<uint8_t> rest(buf + done, buf + got);
      sp.Busy(dir, true);
      auto e = co_await SendAll(src, dst, rest);
      sp.Busy(dir, false);
      if (e) co_return Failed(sp, dir, std::move(*e));
    }
    sp.Count(dir, got);
    sp.Moved();
    if (untilFull && got == bufsize) co_return std::nullopt;
  }
}

// Kernel-to-kernel copy through a pipe. Runs on the strand both sockets
// share, so neither can be closed under a system call.
// Both sockets must already be non-blocking: an asynchronous operation on
// each has made them so.
asio::awaitable<pf::Status> SpliceDir(Splice& sp, int dir, TcpConn& src, TcpConn& dst, size_t bufsize) {
  PooledPipe pipe(src.Executor());
  if (!pipe.Take()) co_return co_await Copy(sp, dir, src, dst, bufsize);
  const int* fd = pipe.p.fd;
  size_t chunk = kPipeChunk;
  bool grown = false;
  for (;;) {
    tcp::socket& s = src.Socket();
    if (!s.is_open()) co_return Failed(sp, dir, pf::Error::Closed());
    ssize_t n = ::splice(s.native_handle(), nullptr, fd[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0 && !grown && static_cast<size_t>(n) == chunk) {
      grown = true;
      int got = ::fcntl(fd[1], F_SETPIPE_SZ, kBulkPipe);
      if (got > 0 && static_cast<size_t>(got) > chunk) chunk = static_cast<size_t>(got);
    }
    if (n == 0 && !AtUrgentMark(s.native_handle())) {
      sp.EndOfSource(dir, dst);
      co_return pf::Status{};
    }
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) co_return Failed(sp, dir, src.ErrorFor(Errno(), false));
      if (n == 0 || AtUrgentMark(s.native_handle())) {
        // A splice never passes an urgent mark (where a FIN follows, it
        // reads as the end there), and the bytes behind it raise no new
        // event: reads carry on until a full one.
        std::optional<pf::Status> r = co_await DirectCopyLoop(sp, dir, src, dst, bufsize, true);
        if (r) co_return std::move(*r);
        continue;
      }
      if (auto ec = co_await src.Wait(tcp::socket::wait_read)) co_return Failed(sp, dir, src.ErrorFor(ec, false));
      continue;
    }
    pipe.held = static_cast<size_t>(n);
    sp.Busy(dir, true);
    sp.Moved();
    while (pipe.held > 0) {
      tcp::socket& d = dst.Socket();
      if (!d.is_open()) co_return Failed(sp, dir, pf::Error::Closed());
      ssize_t m = ::splice(fd[0], nullptr, d.native_handle(), nullptr, pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pipe.held -= static_cast<size_t>(m);
        sp.Count(dir, static_cast<size_t>(m));
        sp.Moved();
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        if (auto e = co_await WaitWritable(src, dst)) co_return Failed(sp, dir, std::move(*e));
      } else {
        co_return Failed(sp, dir, dst.ErrorFor(m < 0 ? Errno() : asio::error::broken_pipe, true));
      }
    }
    sp.Busy(dir, false);
  }
}

// Copies while the exchanges are small, where a read and a write cost less
// than two splices and a readiness wait; a read that fills the buffer
// means bulk data, and the direction moves to the splice.
asio::awaitable<pf::Status> CopyThenSplice(Splice& sp, int d, TcpConn& src, TcpConn& dst, size_t bufsize) {
  std::optional<pf::Status> r = co_await DirectCopyLoop(sp, d, src, dst, bufsize, true);
  if (r) co_return std::move(*r);
  co_return co_await SpliceDir(sp, d, src, dst, bufsize);
}

std::optional<pf::Error> ErrOf(const pf::Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

asio::awaitable<pf::Status> ForwardConn(pf::Context ctx, size_t bufsize, spec::ConnPtr c1, spec::ConnPtr c2,
                                        std::chrono::milliseconds halfCloseIdle, ForwardStats* stats) {
  if (bufsize == 0) bufsize = kDefaultBuf;
  auto here = co_await asio::this_coro::executor;
  Splice sp{pf::Context::WithCancel(ctx), here, halfCloseIdle, c1, c2};
  uint64_t reg = sp.child.OnDone([st = sp.st, c1, c2] { CloseBoth(*st, c1, c2); });

  pf::Status r1, r2;
  TcpConn* t1 = c1->KernelTcp();
  TcpConn* t2 = c2->KernelTcp();
  if (t1 && t2 && t1->Executor() == t2->Executor()) {
    if (here == t1->Executor()) {
      // Already on the sockets' strand: no hop there and back.
      std::tie(r1, r2) =
          co_await (CopyThenSplice(sp, 1, *t2, *t1, bufsize) && CopyThenSplice(sp, 0, *t1, *t2, bufsize));
    } else {
      std::tie(r1, r2) = co_await asio::co_spawn(
          t1->Executor(),
          [&]() -> asio::awaitable<std::tuple<pf::Status, pf::Status>> {
            co_return co_await (CopyThenSplice(sp, 1, *t2, *t1, bufsize) && CopyThenSplice(sp, 0, *t1, *t2, bufsize));
          },
          asio::use_awaitable);
    }
  } else {
    // A direction that waits to write does not read its source: the
    // streams' own watches tell of a cut at once. Direction d reads c1 for
    // 0, c2 for 1.
    auto onCut = [st = sp.st, child = sp.child](int d) {
      return [st, child, d](std::optional<pf::Error> e) {
        if (!e) return;
        st->Cut(d, *e);
        child.Cancel();
      };
    };
    spec::Conn::Watching w1 = c1->Watch(onCut(0), false);
    spec::Conn::Watching w2 = c2->Watch(onCut(1), false);
    std::tie(r1, r2) = co_await (Copy(sp, 1, *c2, *c1, bufsize) && Copy(sp, 0, *c1, *c2, bufsize));
    if (auto e = sp.st->CutOf(1)) r1 = pf::Fail(std::move(*e));
    if (auto e = sp.st->CutOf(0)) r2 = pf::Fail(std::move(*e));
  }

  sp.child.Cancel();
  sp.child.Unregister(reg);
  CloseBoth(*sp.st, c1, c2);
  if (stats) {
    stats->up = sp.st->moved[0].load();
    stats->down = sp.st->moved[1].load();
    stats->idleEnd = sp.st->policy.EndedIdle();
  }
  // r1 is direction 1's outcome, r2 direction 0's.
  co_return SessionOutcome(ErrOf(r2), ErrOf(r1));
}

}  // namespace kelpwire
