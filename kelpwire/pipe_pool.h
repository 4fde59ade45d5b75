// Pipes for splice(2), kept per I/O thread: the stream splice and the
// splicer share them. Internal to kelpwire.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace kelpwire::detail {

namespace asio = boost::asio;

inline constexpr size_t kPipeChunk = 64 * 1024;
// A direction that fills the default pipe in one go carries bulk data: a
// larger pipe then moves more per system call. Small exchanges keep the
// default, so idle sessions cost no more kernel memory.
inline constexpr int kBulkPipe = 512 * 1024;

struct Pipe {
  int fd[2] = {-1, -1};
  pf::DescriptorBudget::Hold fds;  // what fd takes of the process's budget
  Pipe() = default;
  Pipe(Pipe&& o) noexcept : fd{std::exchange(o.fd[0], -1), std::exchange(o.fd[1], -1)}, fds(std::move(o.fds)) {}
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// Empty pipes kept by each I/O thread: a short session would otherwise pay
// for two pipe2 and four close calls. After a load the pool shrinks back:
// once no pipe was taken or given back for a second, all but kIdleKeep are
// closed.
class PipePool {
 public:
  static constexpr size_t kKeep = 64;
  static constexpr size_t kIdleKeep = 8;
  static constexpr auto kQuiet = std::chrono::seconds(1);

  static bool Take(Pipe& p) {
    auto& st = State();
    {
      std::lock_guard lk(st.mu);
      ++st.uses;
      if (!st.free.empty()) {
        p.fd[0] = std::exchange(st.free.back().fd[0], -1);
        p.fd[1] = std::exchange(st.free.back().fd[1], -1);
        p.fds = std::move(st.free.back().fds);
        st.free.pop_back();
        return true;
      }
    }
    // A direction without a pipe copies instead: no pipe is made past the
    // process's budget.
    p.fds = pf::DescriptorBudget::TakeProcess(2);
    if (!p.fds) return false;
    if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) == 0) return true;
    p.fds.Reset();
    return false;
  }
  // ex: an executor of the calling thread's context, for the trim.
  static void Give(Pipe& p, const asio::any_io_executor& ex) {
    if (p.fd[0] < 0) return;
    auto& st = State();
    std::lock_guard lk(st.mu);
    ++st.uses;
    if (st.free.size() >= kKeep) return;  // p closes itself
    st.free.push_back(std::move(p));
    if (st.free.size() > kIdleKeep && !st.armed) {
      if (!st.timer) st.timer.emplace(ex);
      st.armed = true;
      Arm(st);
    }
  }

 private:
  struct PoolState {
    std::mutex mu;  // the trim may run on another thread of a shared context
    std::vector<Pipe> free;
    uint64_t uses = 0;
    uint64_t usesAtArm = 0;
    bool armed = false;
    std::optional<asio::steady_timer> timer;
  };
  static PoolState& State() {
    thread_local PoolState st;
    return st;
  }
  // mu held.
  static void Arm(PoolState& st) {
    st.usesAtArm = st.uses;
    st.timer->expires_after(kQuiet);
    // A timer ended with its thread's pool completes with an error, before
    // the pool is touched.
    st.timer->async_wait([s = &st](const boost::system::error_code& ec) {
      if (ec) return;
      std::vector<Pipe> extra;
      std::lock_guard lk(s->mu);
      if (s->uses != s->usesAtArm) {
        Arm(*s);
        return;
      }
      s->armed = false;
      while (s->free.size() > kIdleKeep) {
        extra.push_back(std::move(s->free.back()));
        s->free.pop_back();
      }
    });
  }
};

// A direction's pipe: back to the pool when it ends empty, closed when
// bytes are still in it (they must not reach another session).
struct PooledPipe {
  explicit PooledPipe(asio::any_io_executor e) : ex(std::move(e)) {}
  Pipe p;
  asio::any_io_executor ex;
  size_t held = 0;  // bytes in the pipe
  bool Take() { return PipePool::Take(p); }
  ~PooledPipe() {
    if (held == 0) PipePool::Give(p, ex);
  }
};

}  // namespace kelpwire::detail
