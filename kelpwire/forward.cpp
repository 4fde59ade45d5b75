#include "kelpwire/forward.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

std::optional<pf::Error> StripEndError(std::optional<pf::Error> err) {
  if (!err || err->Is(pf::ErrKind::StreamReset)) return std::nullopt;
  return err;
}

namespace {

constexpr size_t kDefaultBuf = 2048;

using Clock = std::chrono::steady_clock;

// Ends a splice whose remaining direction stops moving bytes. Shared with
// its task, which may outlive the splice by a wake-up.
struct IdleWatch : std::enable_shared_from_this<IdleWatch> {
  IdleWatch(asio::any_io_executor ex, pf::Context c, std::chrono::nanoseconds l)
      : strand(asio::make_strand(ex)), timer(strand), child(std::move(c)), limit(l) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // on strand
  pf::Context child;
  std::chrono::nanoseconds limit;
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  bool stopped = false;  // on strand

  void Start() { asio::co_spawn(strand, Run(shared_from_this()), asio::detached); }
  void Stop() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      self->timer.cancel();
    });
  }
  static asio::awaitable<void> Run(std::shared_ptr<IdleWatch> self) {
    while (!self->stopped) {
      Clock::time_point at{Clock::duration(self->last.load(std::memory_order_relaxed))};
      if (Clock::now() - at >= self->limit) {
        self->child.Cancel();
        co_return;
      }
      self->timer.expires_at(at + self->limit);
      boost::system::error_code ec;
      co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// What the two directions of one splice share.
struct Splice {
  pf::Context child;
  asio::any_io_executor ex;  // where the idle watch runs
  std::chrono::milliseconds halfCloseIdle;
  std::atomic<int> halfClosed{0};
  // Set once, by the first direction to end cleanly: the owner before the
  // pointer that the other direction reads.
  std::shared_ptr<IdleWatch> idleOwner{};
  std::atomic<IdleWatch*> idle{nullptr};

  // The source ended cleanly: pass the end on, and tear down once both
  // directions have ended. Until then the other direction runs on only
  // while it moves bytes.
  void EndOfSource(Conn& dst) {
    if (!dst.CloseWrite()) {
      child.Cancel();
      return;
    }
    if (halfClosed.fetch_add(1) + 1 == 2) {
      child.Cancel();
      return;
    }
    idleOwner = std::make_shared<IdleWatch>(ex, child, halfCloseIdle);
    idleOwner->Start();
    idle.store(idleOwner.get(), std::memory_order_release);
  }
  // Bytes moved: only counted once a direction has ended, so a session in
  // full swing pays one relaxed load per read or write.
  void Moved() {
    if (halfClosed.load(std::memory_order_relaxed) == 0) return;
    if (auto* w = idle.load(std::memory_order_acquire))
      w->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Abort() { child.Cancel(); }
  ~Splice() {
    if (idleOwner) idleOwner->Stop();
  }
};

pf::Status Failed(Splice& sp, pf::Error e) {
  sp.Abort();
  return pf::Fail(std::move(e));
}

// Relays until src ends or a side fails: the outcome. With untilFull it
// stops after relaying a read that filled the buffer: nullopt.
asio::awaitable<std::optional<pf::Status>> CopyLoop(Splice& sp, Conn& src, Conn& dst, size_t bufsize, bool untilFull) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(bufsize);
  for (;;) {
    auto n = co_await src.Read(std::span<uint8_t>(buf.get(), bufsize));
    if (!n) {
      if (n.error().Kind() == pf::ErrKind::Eof) {
        sp.EndOfSource(dst);
        co_return pf::Status{};
      }
      co_return Failed(sp, n.error());
    }
    sp.Moved();
    auto w = co_await dst.Write(std::span<const uint8_t>(buf.get(), *n));
    if (!w) co_return Failed(sp, w.error());
    sp.Moved();
    if (untilFull && *n == bufsize) co_return std::nullopt;
  }
}

asio::awaitable<pf::Status> Copy(Splice& sp, Conn& src, Conn& dst, size_t bufsize) {
  std::optional<pf::Status> r = co_await CopyLoop(sp, src, dst, bufsize, false);
  co_return std::move(*r);
}

boost::system::error_code Errno() { return {errno, boost::system::system_category()}; }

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

// CopyLoop for two kernel sockets on the strand that runs it: reads and
// writes go straight to the sockets without a trip through the scheduler,
// and only bytes the destination cannot take at once wait in a buffer of
// their own. Both sockets are non-blocking (accepted or dialed so).
asio::awaitable<std::optional<pf::Status>> DirectCopyLoop(Splice& sp, TcpConn& src, TcpConn& dst, size_t bufsize,
                                                          bool untilFull) {
  for (;;) {
    tcp::socket& s = src.Socket();
    if (!s.is_open()) co_return Failed(sp, pf::Error::Closed());
    uint8_t* buf = ThreadBuf(bufsize);
    ssize_t n = ::recv(s.native_handle(), buf, bufsize, MSG_DONTWAIT);
    if (n == 0) {
      sp.EndOfSource(dst);
      co_return pf::Status{};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Failed(sp, src.ErrorFor(Errno(), false));
      if (auto ec = co_await src.Wait(tcp::socket::wait_read)) co_return Failed(sp, src.ErrorFor(ec, false));
      continue;
    }
    tcp::socket& d = dst.Socket();
    if (!d.is_open()) co_return Failed(sp, pf::Error::Closed());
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
        co_return Failed(sp, dst.ErrorFor(m < 0 ? Errno() : asio::error::broken_pipe, true));
      }
    }
    if (done < got) {
      // The thread's buffer serves the next read of any session: the rest
      // waits in one of its own until the destination takes it.
      std::vector<uint8_t> rest(buf + done, buf + got);
      auto w = co_await dst.Write(std::span<const uint8_t>(rest));
      if (!w) co_return Failed(sp, w.error());
    }
    if (untilFull && got == bufsize) co_return std::nullopt;
  }
}

// Kernel-to-kernel copy through a pipe. Runs on the strand both sockets
// share, so neither can be closed under a system call.
// Both sockets must already be non-blocking: an asynchronous operation on
// each has made them so.
asio::awaitable<pf::Status> SpliceDir(Splice& sp, TcpConn& src, TcpConn& dst, size_t bufsize) {
  PooledPipe pipe(src.Executor());
  if (!pipe.Take()) co_return co_await Copy(sp, src, dst, bufsize);
  const int* fd = pipe.p.fd;
  size_t chunk = kPipeChunk;
  bool grown = false;
  for (;;) {
    tcp::socket& s = src.Socket();
    if (!s.is_open()) co_return Failed(sp, pf::Error::Closed());
    ssize_t n = ::splice(s.native_handle(), nullptr, fd[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0 && !grown && static_cast<size_t>(n) == chunk) {
      grown = true;
      int got = ::fcntl(fd[1], F_SETPIPE_SZ, kBulkPipe);
      if (got > 0 && static_cast<size_t>(got) > chunk) chunk = static_cast<size_t>(got);
    }
    if (n == 0) {
      sp.EndOfSource(dst);
      co_return pf::Status{};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Failed(sp, src.ErrorFor(Errno(), false));
      if (auto ec = co_await src.Wait(tcp::socket::wait_read)) co_return Failed(sp, src.ErrorFor(ec, false));
      continue;
    }
    pipe.held = static_cast<size_t>(n);
    sp.Moved();
    while (pipe.held > 0) {
      tcp::socket& d = dst.Socket();
      if (!d.is_open()) co_return Failed(sp, pf::Error::Closed());
      ssize_t m = ::splice(fd[0], nullptr, d.native_handle(), nullptr, pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pipe.held -= static_cast<size_t>(m);
        sp.Moved();
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        if (auto ec = co_await dst.Wait(tcp::socket::wait_write)) co_return Failed(sp, dst.ErrorFor(ec, true));
      } else {
        co_return Failed(sp, dst.ErrorFor(m < 0 ? Errno() : asio::error::broken_pipe, true));
      }
    }
  }
}

// Copies while the exchanges are small, where a read and a write cost less
// than two splices and a readiness wait; a read that fills the buffer
// means bulk data, and the direction moves to the splice.
asio::awaitable<pf::Status> CopyThenSplice(Splice& sp, TcpConn& src, TcpConn& dst, size_t bufsize) {
  std::optional<pf::Status> r = co_await DirectCopyLoop(sp, src, dst, bufsize, true);
  if (r) co_return std::move(*r);
  co_return co_await SpliceDir(sp, src, dst, bufsize);
}

std::optional<pf::Error> ErrOf(const pf::Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

asio::awaitable<pf::Status> ForwardConn(pf::Context ctx, size_t bufsize, spec::ConnPtr c1, spec::ConnPtr c2,
                                        std::chrono::milliseconds halfCloseIdle) {
  if (bufsize == 0) bufsize = kDefaultBuf;
  auto here = co_await asio::this_coro::executor;
  Splice sp{pf::Context::WithCancel(ctx), here, halfCloseIdle};
  uint64_t reg = sp.child.OnDone([c1, c2] {
    (void)c2->Close();
    (void)c1->Close();
  });

  pf::Status r1, r2;
  TcpConn* t1 = c1->KernelTcp();
  TcpConn* t2 = c2->KernelTcp();
  if (t1 && t2 && t1->Executor() == t2->Executor()) {
    if (here == t1->Executor()) {
      // Already on the sockets' strand: no hop there and back.
      std::tie(r1, r2) = co_await (CopyThenSplice(sp, *t2, *t1, bufsize) && CopyThenSplice(sp, *t1, *t2, bufsize));
    } else {
      std::tie(r1, r2) = co_await asio::co_spawn(
          t1->Executor(),
          [&]() -> asio::awaitable<std::tuple<pf::Status, pf::Status>> {
            co_return co_await (CopyThenSplice(sp, *t2, *t1, bufsize) && CopyThenSplice(sp, *t1, *t2, bufsize));
          },
          asio::use_awaitable);
    }
  } else {
    std::tie(r1, r2) = co_await (Copy(sp, *c2, *c1, bufsize) && Copy(sp, *c1, *c2, bufsize));
  }

  (void)c2->Close();
  (void)c1->Close();
  sp.child.Cancel();
  sp.child.Unregister(reg);

  auto e1 = StripEndError(ErrOf(r1));
  auto e2 = StripEndError(ErrOf(r2));
  if (e1 && e2) co_return pf::Fail(pf::Error::Join(*e1, *e2));
  co_return pf::Status{};
}

}  // namespace kelpwire
