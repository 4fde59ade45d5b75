// Bounds on work that clients can start in numbers, and lanes of threads of
// their own for blocking work that waits on the outside, so that no kind of
// wait can hold the threads another kind needs. Past a bound a request is
// refused at once with Busy(); it never joins an unbounded queue.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/blocking.h"

namespace pf {

// At most max pieces of work of one kind in flight.
class Bound {
 public:
  // kind names the work in the plural ("target probes").
  Bound(std::string kind, size_t max) : kind_(std::move(kind)), max_(max) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  // A place, held until the pass is dropped.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (b_) b_->n_.fetch_sub(1);
    }

   private:
    friend class Bound;
    explicit Pass(Bound* b) : b_(b) {}
    Bound* b_;
  };

  // A place, or nullopt when max are in flight.
  std::optional<Pass> Enter() {
    if (n_.fetch_add(1) >= max_) {
      n_.fetch_sub(1);
      return std::nullopt;
    }
    return Pass(this);
  }
  // What a refused request is told.
  std::string Busy() const {
    return "busy: " + std::to_string(max_) + " " + kind_ + " are already running; try again later";
  }
  size_t InFlight() const { return n_.load(); }
  size_t Max() const { return max_; }

 private:
  std::string kind_;
  size_t max_;
  std::atomic<size_t> n_{0};
};

// Threads of its own for one kind of blocking work, and a bound on the work
// admitted to them (running and queued).
class Lane {
 public:
  Lane(std::string kind, size_t threads, size_t admitted) : bound_(std::move(kind), admitted), pool_(threads) {}

  Bound& Admission() { return bound_; }
  const Bound& Admission() const { return bound_; }
  boost::asio::any_io_executor Executor() { return pool_.get_executor(); }
  // Waits for the work in flight; main calls it only when none is left to
  // wait on the outside (otherwise the process ends without it).
  void Join() { pool_.join(); }

 private:
  Bound bound_;
  boost::asio::thread_pool pool_;
};

namespace lane_detail {

template <class R>
boost::asio::awaitable<std::optional<R>> Refused() {
  co_return std::nullopt;
}

template <class R>
boost::asio::awaitable<std::optional<R>> Holding(Bound::Pass, boost::asio::awaitable<R> work) {
  co_return co_await std::move(work);
}

}  // namespace lane_detail

// Runs fn on the lane when it admits it, holding the place until fn is
// done; nullopt at once when the lane is full. fn as for RunBlocking (no
// coroutine either, for the same reason).
template <class F>
auto RunOnLane(Lane& lane, const F& fn) -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "lane work returns its result");
  auto pass = lane.Admission().Enter();
  if (!pass) return lane_detail::Refused<R>();
  return lane_detail::Holding<R>(std::move(*pass), RunBlocking(lane.Executor(), fn));
}

}  // namespace pf
