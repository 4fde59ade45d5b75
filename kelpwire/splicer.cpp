#include "kelpwire/splicer.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/fd.h"
#include "kelpwire/forward.h"
#include "kelpwire/session_policy.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/io_pool.h"

namespace kelpwire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Reactor = asio::detail::reactor;

namespace detail {

// One direction of a session: from fd[d] to fd[1 - d].
struct SpliceDir {
  // Bytes the destination could not take at once.
  std::unique_ptr<uint8_t[]> pend;
  uint32_t pendOff = 0, pendLen = 0;
  std::unique_ptr<pf::Error> err;  // what ended it, when not its clean end
  uint64_t moved = 0;              // bytes the destination took
};

struct SpliceSession {
  enum Phase : uint8_t { kDialing, kOpen, kDead };
  // The engine's list of live sessions (next also chains the graveyard).
  SpliceSession* prev = nullptr;
  SpliceSession* next = nullptr;
  // The engine's list of sessions that wait on the half-close limit.
  SpliceSession* iprev = nullptr;
  SpliceSession* inext = nullptr;
  bool idleListed = false;
  Phase phase = kDialing;
  int fd[2] = {-1, -1};  // the client, the target
  // Readiness as the last events and calls left it.
  bool rd[2] = {false, false};
  bool wr[2] = {false, false};
  // The peer has ended its side: the end is still to be read after the
  // bytes, whatever their count.
  bool hup[2] = {false, false};
  // The socket reported an error, or a hang-up of both its directions.
  bool err[2] = {false, false};
  bool hungUp[2] = {false, false};
  // Urgent data was signalled: a read may stop short at its mark with
  // bytes behind it.
  bool urg[2] = {false, false};
  SessionPolicy policy;
  int targetReset = 0;  // the error a reset left, already taken from the socket
  Clock::time_point checkAt{};
  bool hasLocal = false, hasClient = false;
  uint32_t slot = 0;  // in the engine's table, which its events name
  uint32_t nextTarget = 0;
  std::shared_ptr<SpliceGroup> group;
  std::shared_ptr<void> hold;
  std::shared_ptr<const std::vector<tcp::endpoint>> targets;
  tcp::endpoint local, client, target;
  Clock::time_point lastMoved{};
  SpliceDir dir[2];
  std::unique_ptr<pf::Error> dialErr;  // the first failed address
};

}  // namespace detail

using detail::SpliceDir;
using detail::SpliceSession;

class Splicer;

namespace {

// An intrusive doubly linked list through one pair of a session's links.
template <SpliceSession* SpliceSession::*Prev, SpliceSession* SpliceSession::*Next>
struct SessionList {
  SpliceSession* head = nullptr;
  void Push(SpliceSession* s) {
    s->*Next = head;
    if (head) head->*Prev = s;
    head = s;
  }
  void Erase(SpliceSession* s) {
    if (s->*Prev)
      (s->*Prev)->*Next = s->*Next;
    else
      head = s->*Next;
    if (s->*Next) (s->*Next)->*Prev = s->*Prev;
    s->*Prev = s->*Next = nullptr;
  }
};

pf::Error SysErr(int err, std::string_view op) {
  return pf::Error::FromCode(std::error_code(err, std::system_category()), op);
}

// A read goes into the thread's buffer and straight out, 32 KiB at most.
// One send of that size is one TCP segment (loopback and GSO packets carry
// up to 64 KiB less headers): a larger one ends in a short segment of its
// own, which TCP_NODELAY pushes at once, at the cost of a packet for every
// send (64 KiB and 128 KiB reads cost twice and half again the CPU per
// byte). Measured ahead of splice(2) through a pipe, whose moves of pages
// lost to these copies on one stream and on eight (bench/README.md).
constexpr size_t kBuf = 32 * 1024;
constexpr int kEvents = 128;
constexpr uint32_t kWatch = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

// The next close sends a reset: what the peer still expects was cut.
void ResetOnClose(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int SockError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// The wait on the thread's set in its context's reactor. The library's own
// wait on a descriptor re-registers it with epoll_ctl each time it starts:
// one system call a batch of events. This one starts without a call: the
// reactor notes every edge of the set (registered edge-triggered) that no
// operation waited for, and an operation started after such an edge
// completes at once (its "speculative" attempt, which here always
// succeeds and marks the edge taken). Kept for the engine's life, never
// freed by the reactor.
struct SetWait final : asio::detail::reactor_op {
  explicit SetWait(Splicer& s) : reactor_op(boost::system::error_code(), &Perform, &Complete), splicer(s) {}
  static status Perform(reactor_op*) { return done_and_exhausted; }
  static void Complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t);
  Splicer& splicer;
};

}  // namespace

// The engine of one I/O context: its epoll set, its sessions and the wait
// on the half-close limit. Touched on that context's thread only.
class Splicer final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Splicer(asio::execution_context& c)
      : service(c),
        io_(static_cast<asio::io_context&>(c)),
        reactor_(asio::use_service<Reactor>(c)),
        idleTimer_(io_),
        wait_(*this) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ >= 0 && reactor_.register_descriptor(ep_, epData_) != 0) {
      reactor_.cleanup_descriptor_data(epData_);
      ::close(std::exchange(ep_, -1));
    }
  }
  ~Splicer() override { shutdown(); }

  void shutdown() override {
    // The context is going: its sessions end without a word.
    while (live_.head) {
      SpliceSession* s = live_.head;
      unlink(s);
      resetAsDue(s);
      closeFds(s);
      delete s;
    }
    reap();
    idleTimer_.cancel();
    if (ep_ >= 0) {
      // A wait still started completes as aborted, or is destroyed with the
      // context's queue.
      reactor_.deregister_descriptor(ep_, epData_, true);
      ::close(std::exchange(ep_, -1));
      reactor_.cleanup_descriptor_data(epData_);
    }
  }

  // The set's wait completed.
  void Woken(const boost::system::error_code& ec) {
    armed_ = false;
    if (!ec) poll();
    arm();
  }

  void Start(std::shared_ptr<SpliceGroup> g, pf::UniqueFd client, std::optional<tcp::endpoint> local,
             std::optional<tcp::endpoint> remote, std::shared_ptr<const std::vector<tcp::endpoint>> targets,
             std::shared_ptr<void> hold) {
    if (g->Closed()) return;  // the client closes with its owner
    auto* s = new SpliceSession;
    s->group = std::move(g);
    s->hold = std::move(hold);
    s->targets = std::move(targets);
    if (local) s->local = *local, s->hasLocal = true;
    if (remote) s->client = *remote, s->hasClient = true;
    s->fd[0] = client.Release();
    KeepUrgentInline(s->fd[0]);
    link(s);
    if (ep_ < 0) {
      dialFailed(s, pf::Wrap(SysErr(EMFILE, "epoll_create1"), "dial tcp"));
    } else if (!add(s, 0)) {
      dialFailed(s, pf::Wrap(SysErr(errno, "epoll_ctl"), "dial tcp"));
    } else {
      dial(s);
    }
    reap();
    arm();
  }

  void CloseGroup(const SpliceGroup* g) {
    for (SpliceSession* s = live_.head; s;) {
      // An ended session leaves the list for the graveyard.
      SpliceSession* after = s->next;
      if (s->group.get() == g && s->phase != SpliceSession::kDead) {
        g->Owner().Closing(SpliceView(*s));
        end(s);
      }
      s = after;
    }
    reap();
    arm();
  }

 private:
  // ---- lists

  // A session's events name its slot and the slot's generation, never its
  // address: a socket stays in the set after its close while a forked
  // child still holds it, and its events must then name no one.
  void link(SpliceSession* s) {
    live_.Push(s);
    if (freeSlots_.empty()) {
      s->slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back(s);
      gens_.push_back(0);
    } else {
      s->slot = freeSlots_.back();
      freeSlots_.pop_back();
      slots_[s->slot] = s;
    }
  }
  void unlink(SpliceSession* s) {
    live_.Erase(s);
    unlistIdle(s);
    if (slots_[s->slot] != s) return;
    slots_[s->slot] = nullptr;
    gens_[s->slot] = (gens_[s->slot] + 1) & kGenMask;
    freeSlots_.push_back(s->slot);
  }
  void listIdle(SpliceSession* s) {
    if (s->idleListed) return;
    s->idleListed = true;
    idle_.Push(s);
    armIdle(s->lastMoved + s->group->HalfCloseIdle());
  }
  void unlistIdle(SpliceSession* s) {
    if (!s->idleListed) return;
    idle_.Erase(s);
    s->idleListed = false;
  }

  // ---- the epoll set and its wait

  // Tells the target sockets of successive addresses apart.
  static uint64_t attemptBit(const SpliceSession* s, int i) { return i == 1 ? (s->nextTarget & 1u) << 1 : 0; }
  static constexpr uint32_t kGenMask = (1u << 30) - 1;

  bool add(SpliceSession* s, int i) {
    epoll_event ev{};
    ev.events = kWatch;
    ev.data.u64 = uint64_t{gens_[s->slot]} << 34 | uint64_t{s->slot} << 2 | attemptBit(s, i) | static_cast<uint64_t>(i);
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, s->fd[i], &ev) == 0;
  }

  // One wait on the set in the context's reactor while sessions live; with
  // none left it is ended, so the context can run out of work.
  void arm() {
    if (ep_ < 0) return;
    if (!live_.head) {
      if (armed_) reactor_.cancel_ops(ep_, epData_);
      // Kept armed while sessions come and go: a timer change is a system
      // call.
      if (idleArmed_) {
        idleArmed_ = false;
        idleTimer_.cancel();
      }
      return;
    }
    if (armed_) return;
    armed_ = true;
    wait_.ec_ = {};
    reactor_.start_op(Reactor::read_op, ep_, epData_, &wait_, true, true);
  }

  void poll() {
    epoll_event evs[kEvents];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, kEvents, 0);
      if (n < 0 && errno == EINTR) continue;
      for (int k = 0; k < n; ++k) {
        const uint64_t tag = evs[k].data.u64;
        const auto slot = static_cast<uint32_t>(tag >> 2);
        if (slot >= slots_.size() || gens_[slot] != (tag >> 34)) continue;
        SpliceSession* s = slots_[slot];
        const int i = static_cast<int>(tag & 1);
        // A session ended earlier in this batch has left its slot; an event
        // of a target address given up earlier is not the current socket's.
        if (s && s->phase != SpliceSession::kDead && (tag & 2) == attemptBit(s, i)) onEvent(s, i, evs[k].events);
      }
      if (n < kEvents) break;
    }
    reap();
  }

  void onEvent(SpliceSession* s, int i, uint32_t ev) {
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) s->rd[i] = true;
    if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->hup[i] = true;
    if (ev & EPOLLERR) s->err[i] = true;
    if (ev & EPOLLHUP) s->hungUp[i] = true;
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s->wr[i] = true;
    if (ev & EPOLLPRI) s->urg[i] = true;
    if (s->phase == SpliceSession::kDialing) {
      if (i == 1) {
        if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connected(s, ev);
      } else {
        clientWhileDialing(s, ev);
      }
      return;
    }
    // A reset ends the session now, whatever either direction still waits
    // on; of what the reset side sent before it, only what its destination
    // takes at once is passed on.
    if (ev & EPOLLERR) {
      step(s, i);
      if (s->phase != SpliceSession::kOpen) return;
      if (int err = SockError(s->fd[i]); err != 0) return fail(s, i, SysErr(err, "read"));
    }
    pump(s);
  }

  // The client's socket during the dial: a reset ends the dial; its end
  // leaves the dial the half-close limit.
  void clientWhileDialing(SpliceSession* s, uint32_t ev) {
    if (ev & (EPOLLERR | EPOLLHUP)) {
      const int err = SockError(s->fd[0]);
      return fail(s, 0, SysErr(err != 0 ? err : ECONNRESET, "read"));
    }
    if (ev & EPOLLRDHUP) {
      s->lastMoved = Clock::now();
      listIdle(s);
    }
  }

  // ---- dialling

  void dial(SpliceSession* s) {
    const auto& ts = *s->targets;
    while (s->nextTarget < ts.size()) {
      const tcp::endpoint& ep = ts[s->nextTarget++];
      s->target = ep;
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        dialFailedOne(s, errno);
        continue;
      }
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      KeepUrgentInline(fd);
      int r = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
      if (r != 0 && errno != EINPROGRESS) {
        const int err = errno;
        ::close(fd);
        dialFailedOne(s, err);
        continue;
      }
      s->fd[1] = fd;
      s->rd[1] = s->wr[1] = s->hup[1] = s->err[1] = s->hungUp[1] = false;
      if (!add(s, 1)) {
        const int err = errno;
        ::close(fd);
        s->fd[1] = -1;
        dialFailedOne(s, err);
        continue;
      }
      s->phase = SpliceSession::kDialing;
      if (r == 0) open(s);
      return;
    }
    dialFailed(s, s->dialErr ? std::move(*s->dialErr) : pf::Error("dial tcp: no address"));
  }

  void dialFailedOne(SpliceSession* s, int err) {
    if (!s->dialErr)
      s->dialErr =
          std::make_unique<pf::Error>(pf::Wrap(SysErr(err, "connect"), "dial tcp " + spec::EndpointString(s->target)));
  }

  void connected(SpliceSession* s, uint32_t ev) {
    if (ev & (EPOLLERR | EPOLLHUP)) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s->fd[1], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == ECONNRESET || err == EPIPE) {
        // The target took the connection and reset it before its connect
        // was seen here: it was reached. What it sent goes on to the
        // client, then its reset.
        s->targetReset = err;
      } else if (err != 0 || (ev & EPOLLHUP)) {
        drop(s->fd[1]);
        dialFailedOne(s, err != 0 ? err : ECONNREFUSED);
        dial(s);
        return;
      }
    }
    open(s);
  }

  void open(SpliceSession* s) {
    s->phase = SpliceSession::kOpen;
    // Connected sockets take bytes until a send says otherwise.
    s->wr[0] = s->wr[1] = true;
    s->dialErr.reset();
    s->group->Owner().Established(SpliceView(*s));
    if (s->phase == SpliceSession::kOpen && s->targetReset) step(s, 1);
    if (s->phase == SpliceSession::kOpen) pump(s);
  }

  void dialFailed(SpliceSession* s, pf::Error err) {
    s->phase = SpliceSession::kDead;
    s->group->Owner().DialFailed(SpliceView(*s), err);
    bury(s);
  }

  // ---- relaying

  void pump(SpliceSession* s) {
    step(s, 0);
    if (s->phase == SpliceSession::kOpen) step(s, 1);
  }

  void moved(SpliceSession* s, SpliceDir& D, size_t n) {
    D.moved += n;
    if (s->idleListed) s->lastMoved = Clock::now();
  }

  // Moves what direction d can move now; returns when it would block or
  // has ended.
  void step(SpliceSession* s, int d) {
    SpliceDir& D = s->dir[d];
    const int src = s->fd[d], dst = s->fd[1 - d];
    while (s->policy.Running(d) && s->phase == SpliceSession::kOpen) {
      if (D.pendLen > 0) {
        if (!s->wr[1 - d]) return;
        ssize_t m = ::send(dst, D.pend.get() + D.pendOff, D.pendLen, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (m > 0) {
          D.pendOff += static_cast<uint32_t>(m);
          D.pendLen -= static_cast<uint32_t>(m);
          if (D.pendLen == 0) D.pend.reset(), D.pendOff = 0;
          moved(s, D, static_cast<size_t>(m));
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          s->wr[1 - d] = false;
          return;
        }
        return fail(s, d, writeErr(m));
      }
      if (!s->rd[d]) return;
      ssize_t n = ::recv(src, buf_, kBuf, MSG_DONTWAIT);
      if (n == 0) return endOfSource(s, d);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          s->rd[d] = false;
          s->urg[d] = false;
          return;
        }
        return fail(s, d, SysErr(errno, "read"));
      }
      if (s->idleListed) s->lastMoved = Clock::now();
      const size_t got = static_cast<size_t>(n);
      // Less than asked for: the socket has nothing more for now, and the
      // next byte is an event of its own; an end already signalled is not,
      // nor the bytes behind an urgent mark, where a read stops short.
      if (got < kBuf && !s->hup[d] && !s->urg[d]) s->rd[d] = false;
      // Nothing but the source's clean end follows these bytes: they wait
      // in the destination's queue (MSG_MORE) for the end, which the next
      // read finds and passes on, a shutdown or a close that sends them
      // with the FIN in one segment, one wake-up of the peer fewer. A
      // hang-up is clean only where this side had ended too; on an error
      // the bytes go at once, ahead of the reset.
      const bool endNext = got < kBuf && s->hup[d] && !s->urg[d] && !s->err[d] &&
                           (!s->hungUp[d] || s->policy.State(1 - d) == DirEnd::kDone);
      const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (endNext ? MSG_MORE : 0);
      size_t done = 0;
      while (done < got && s->wr[1 - d]) {
        ssize_t m = ::send(dst, buf_ + done, got - done, flags);
        if (m > 0) {
          done += static_cast<size_t>(m);
        } else if (m < 0 && errno == EINTR) {
          continue;
        } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          s->wr[1 - d] = false;
        } else {
          return fail(s, d, writeErr(m));
        }
      }
      if (done > 0) moved(s, D, done);
      if (done < got) {
        // The thread's buffer serves the next read of any session.
        D.pendLen = static_cast<uint32_t>(got - done);
        D.pend = std::make_unique_for_overwrite<uint8_t[]>(D.pendLen);
        std::memcpy(D.pend.get(), buf_ + done, D.pendLen);
      }
    }
  }

  static pf::Error writeErr(ssize_t m) { return SysErr(m < 0 ? errno : EPIPE, "write"); }

  void endOfSource(SpliceSession* s, int d) {
    if (d == 1 && s->targetReset) return fail(s, 1, SysErr(s->targetReset, "read"));
    if (s->policy.EndOfSource(d) != SourceEnd::kPassOn) return finish(s);
    (void)::shutdown(s->fd[1 - d], SHUT_WR);
    s->lastMoved = Clock::now();
    listIdle(s);
  }

  void fail(SpliceSession* s, int d, pf::Error e) {
    s->policy.Fail(d);
    s->dir[d].err = std::make_unique<pf::Error>(std::move(e));
    end(s);
  }

  // The owner's stop, or the half-close limit.
  void end(SpliceSession* s) {
    for (int d = 0; d < 2; ++d)
      if (s->policy.Close(d)) s->dir[d].err = std::make_unique<pf::Error>(pf::Error::Closed());
    finish(s);
  }

  void resetAsDue(SpliceSession* s) {
    for (int d = 0; d < 2; ++d)
      if (s->policy.ResetInto(d)) ResetOnClose(s->fd[1 - d]);
  }

  void finish(SpliceSession* s) {
    s->phase = SpliceSession::kDead;
    resetAsDue(s);
    auto errOf = [](const SpliceDir& D) -> std::optional<pf::Error> {
      if (!D.err) return std::nullopt;
      return *D.err;
    };
    s->group->Owner().Ended(SpliceView(*s), SessionOutcome(errOf(s->dir[0]), errOf(s->dir[1])));
    bury(s);
  }

  void closeFds(SpliceSession* s) {
    for (int& f : s->fd)
      if (f >= 0) ::close(std::exchange(f, -1));
  }

  // A target socket given up while its session goes on leaves the set
  // first: a close leaves it only with the last reference to the socket,
  // and a child forked meanwhile holds one until it runs its program.
  void drop(int& fd) {
    if (fd < 0) return;
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(std::exchange(fd, -1));
  }

  // Out of the lists and closed; freed once the batch that may still name
  // it is done.
  void bury(SpliceSession* s) {
    s->phase = SpliceSession::kDead;
    unlink(s);
    closeFds(s);
    s->next = grave_;
    grave_ = s;
  }

  void reap() {
    while (grave_) {
      SpliceSession* s = grave_;
      grave_ = s->next;
      delete s;
    }
  }

  // ---- the half-close limit

  void armIdle(Clock::time_point at) {
    if (idleArmed_ && idleAt_ <= at) return;
    idleArmed_ = true;
    idleAt_ = at;
    idleTimer_.expires_at(at);
    idleTimer_.async_wait([this, at](const boost::system::error_code& ec) {
      if (ec || !idleArmed_ || idleAt_ != at) return;
      idleArmed_ = false;
      checkIdle();
    });
  }

  // Bytes still on their way: in the session's buffers, or in a
  // socket's queue, not yet taken by its peer (a slow reader's window).
  static bool owes(const SpliceSession* s) {
    if (s->phase != SpliceSession::kOpen) return false;
    for (const auto& D : s->dir)
      if (D.pendLen > 0) return true;
    return SocketOwes(s->fd[0]) || SocketOwes(s->fd[1]);
  }

  void checkIdle() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (SpliceSession* s = idle_.head; s;) {
      SpliceSession* after = s->inext;
      const auto limit = s->group->HalfCloseIdle();
      auto due = s->policy.IdleDue(s->lastMoved, limit, s->checkAt);
      if (due <= now) {
        if (s->policy.LookIdle(now, limit, owes(s), s->lastMoved, s->checkAt)) {
          s->policy.EndIdle();
          // A dial that outlived the client's end: that end was clean.
          if (s->phase == SpliceSession::kDialing) (void)s->policy.EndOfSource(0);
          end(s);
          s = after;
          continue;
        }
        due = s->policy.IdleDue(s->lastMoved, limit, s->checkAt);
      }
      if (!next || due < *next) next = due;
      s = after;
    }
    if (next) armIdle(*next);
    reap();
    arm();
  }

  asio::io_context& io_;
  Reactor& reactor_;
  int ep_ = -1;
  Reactor::per_descriptor_data epData_ = nullptr;
  std::vector<SpliceSession*> slots_;
  std::vector<uint32_t> gens_;
  std::vector<uint32_t> freeSlots_;
  bool armed_ = false;
  SessionList<&SpliceSession::prev, &SpliceSession::next> live_;
  SpliceSession* grave_ = nullptr;
  SessionList<&SpliceSession::iprev, &SpliceSession::inext> idle_;
  asio::steady_timer idleTimer_;
  bool idleArmed_ = false;
  Clock::time_point idleAt_{};
  SetWait wait_;
  uint8_t buf_[kBuf];
};

void SetWait::Complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
  // No owner: the context is being destroyed with the wait in its queue.
  if (owner) static_cast<SetWait*>(base)->splicer.Woken(static_cast<SetWait*>(base)->ec_);
}

namespace {
// The service registry's lookup takes a lock: each pool thread runs one
// context for its whole life, so it keeps that context's splicer at hand.
Splicer& SplicerOf(asio::io_context& ctx) {
  thread_local asio::io_context* at = nullptr;
  thread_local Splicer* splicer = nullptr;
  if (at != &ctx) {
    splicer = &asio::use_service<Splicer>(ctx);
    at = &ctx;
  }
  return *splicer;
}
}  // namespace

// ---- SpliceView

std::string SpliceView::ClientAddr() const {
  return s_.hasClient ? spec::EndpointString(s_.client) : spec::SocketAddrString(s_.fd[0], true);
}

std::string SpliceView::LocalAddr() const {
  return s_.hasLocal ? spec::EndpointString(s_.local) : spec::SocketAddrString(s_.fd[0], false);
}

std::string SpliceView::TargetAddr() const { return spec::EndpointString(s_.target); }
uint64_t SpliceView::BytesUp() const { return s_.dir[0].moved; }
uint64_t SpliceView::BytesDown() const { return s_.dir[1].moved; }
bool SpliceView::EndedIdle() const { return s_.policy.EndedIdle(); }

// ---- SpliceGroup

SpliceGroup::SpliceGroup(const asio::any_io_executor& io, std::shared_ptr<SpliceOwner> owner,
                         std::chrono::milliseconds halfCloseIdle)
    : owner_(std::move(owner)),
      halfCloseIdle_(halfCloseIdle),
      ctxs_(spec::IoPool::Contexts(&asio::query(io, asio::execution::context))) {}

bool SpliceGroup::Usable(const asio::any_io_executor& io) {
  return !spec::IoPool::Contexts(&asio::query(io, asio::execution::context)).empty();
}

void SpliceGroup::Start(asio::io_context& ctx, int client, std::optional<tcp::endpoint> local,
                        std::optional<tcp::endpoint> remote, std::shared_ptr<const std::vector<tcp::endpoint>> targets,
                        std::shared_ptr<void> hold) {
  pf::UniqueFd fd(client);
  if (ctx.get_executor().running_in_this_thread()) {
    SplicerOf(ctx).Start(shared_from_this(), std::move(fd), local, remote, std::move(targets), std::move(hold));
    return;
  }
  asio::post(ctx, [self = shared_from_this(), c = &ctx, fd = std::move(fd), local, remote, targets = std::move(targets),
                   hold = std::move(hold)]() mutable {
    SplicerOf(*c).Start(std::move(self), std::move(fd), local, remote, std::move(targets), std::move(hold));
  });
}

void SpliceGroup::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto* c : ctxs_) {
    if (!asio::has_service<Splicer>(*c)) continue;
    asio::post(*c, [self = shared_from_this(), c] { SplicerOf(*c).CloseGroup(self.get()); });
  }
}

}  // namespace kelpwire
