// The process's I/O threads: one single-threaded context per thread. While a
// pool lives, NewStrand on an executor of one of its contexts hands out
// strands on its contexts in turn, so sessions and rules spread over the
// threads and each runs on one thread, with no hand-offs between threads
// and no lock contention in the scheduler.
//
// Freed memory goes back to the system at quiet moments: once many sessions
// have ended and a second passes in which few end, the allocator returns
// the free pages of every thread's heap (a burst of thousands of
// connections would otherwise leave its memory with the process).
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kelpwire::spec {

namespace asio = boost::asio;

class IoPool {
 public:
  // Starts the threads, each context with its reactor made; fewer when the
  // descriptors for all of them cannot be had (none: throws). One pool at a
  // time per process.
  explicit IoPool(unsigned threads);
  // Stops the contexts at once and joins the threads.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Of the first context: for work that has no session of its own.
  asio::io_context::executor_type Executor() { return ctxs_.front()->get_executor(); }
  size_t Size() const { return ctxs_.size(); }

  // Lets the contexts run out of work, waiting at most wait, then stops
  // them and joins the threads.
  void Shutdown(std::chrono::milliseconds wait);

  // The CPUs this process may run on, at most as many as a quarter of the
  // descriptor limit has reactors for, and at least 1.
  static unsigned DefaultThreads();
  // What each context's reactor holds open: epoll, its wake-up and timer.
  static constexpr unsigned kReactorDescriptors = 3;

  // The context a new strand goes on when ctx is one of the live pool's
  // contexts; null otherwise.
  static asio::io_context* Spread(const asio::execution_context* ctx);
  // Spread for a session: the context with the fewest sessions held open
  // (ties in turn), and the hold that counts the session there until it is
  // released. Null context and hold when ctx is not the live pool's.
  static asio::io_context* SpreadSession(const asio::execution_context* ctx, std::shared_ptr<void>& hold);
  // The same hold for a session on ctx itself; ctx when it is one of the
  // live pool's contexts, else null and an empty hold.
  static asio::io_context* HoldSession(const asio::execution_context* ctx, std::shared_ptr<void>& hold);
  // HoldSession on ctx unless another context holds fewer sessions by more
  // than slack: then SpreadSession. A thread that accepts keeps its
  // connections while the threads are about even.
  static asio::io_context* KeepOrSpreadSession(const asio::execution_context* ctx, std::shared_ptr<void>& hold,
                                               int slack);
  // Every context of the live pool when ctx is one of them; else none.
  static std::vector<asio::io_context*> Contexts(const asio::execution_context* ctx);

  // Sessions ended that make a trim worth it, and the most that may end in
  // the second before it for the moment to count as quiet.
  static constexpr uint64_t kTrimAfterEnded = 1024;
  static constexpr uint64_t kQuietEnded = 64;
  // Trims done, for tests.
  uint64_t Trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  // Counts a session on context i until hold is released.
  std::shared_ptr<void> holdOn(size_t i);
  void sessionEnded();
  // On the first context.
  void armTrim();
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // A context whose pending work can be destroyed while every context of
  // the pool still stands: that work may hold objects of another context
  // (a listener's timer on another thread's context).
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void DestroyPending() { shutdown(); }
  };
  // Sessions per context. First, so it goes last: the contexts' pending
  // work, sessions among it, is destroyed with them.
  std::unique_ptr<std::atomic<int>[]> sessions_;
  std::vector<std::unique_ptr<Context>> ctxs_;
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> ended_{0};
  std::atomic<bool> trimArmed_{false};
  std::atomic<uint64_t> trims_{0};
  // On the first context: the wait before a trim, and the ended count at
  // the last trim and at the start of the wait.
  std::unique_ptr<asio::steady_timer> trimTimer_;
  uint64_t endedAtTrim_ = 0, endedAtArm_ = 0;
};

}  // namespace kelpwire::spec
