// How a thread that works for others (an SSH connection's owner, say) hands
// each result back to whoever waits for it. Await suspends a coroutine until
// the completion fires and resumes it on the coroutine's own executor;
// AwaitSync waits the same way on a thread that may block (one of the
// blocking pool). RunBlocking (base/blocking.h) is the converse: a task
// handing blocking work to that pool.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace pf {

// Posts fn to an executor from a thread that may be outside its context, and
// lets go of every copy of that executor this thread made before fn may run.
// A copy left over could be the last hold of a strand, and end it after its
// context, which the owner may destroy as soon as fn is done. Takes the
// executor, or a work guard on it, by rvalue so the caller keeps no copy.
template <class ExecutorOrGuard, class Fn>
void PostFromAfar(ExecutorOrGuard&& target, Fn&& fn) {
  static_assert(!std::is_lvalue_reference_v<ExecutorOrGuard>, "pass the executor or guard as an rvalue");
  auto gate = std::make_shared<std::mutex>();
  std::lock_guard held(*gate);
  ExecutorOrGuard own(std::move(target));
  auto run = [fn = std::forward<Fn>(fn), gate]() mutable {
    { std::lock_guard passed(*gate); }
    std::move(fn)();
  };
  if constexpr (requires { own.owns_work(); })
    boost::asio::post(own.get_executor(), std::move(run));
  else
    boost::asio::post(own, std::move(run));
}

// A one-shot, type-erased completion for a Result R. Dropping one unfired
// completes it with the closed error, so no waiter is ever left hanging when
// the thread that was to complete it goes away.
template <class R>
class Completion {
 public:
  Completion() = default;
  template <class H>
  explicit Completion(H h) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(h));
    fn_ = [h = std::move(h), work = std::move(work)](R r) mutable {
      PostFromAfar(std::move(work), [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    };
  }
  // Runs fn on the thread that completes, for waiters that block.
  static Completion Inline(std::move_only_function<void(R)> fn) {
    Completion c;
    c.fn_ = std::move(fn);
    return c;
  }
  Completion(Completion&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Completion& operator=(Completion&& o) noexcept {
    if (this != &o) {
      Drop();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  ~Completion() { Drop(); }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(R r) {
    auto f = std::exchange(fn_, nullptr);
    if (f) f(std::move(r));
  }

 private:
  void Drop() {
    if (fn_) (*this)(R(std::unexpect, Error::Closed()));
  }
  std::move_only_function<void(R)> fn_;
};

// Calls init with the completion of R, then suspends the calling coroutine
// until that fires.
template <class R, class Init>
boost::asio::awaitable<R> Await(Init init) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, Init init) { init(Completion<R>(std::move(handler))); }, boost::asio::use_awaitable,
      std::move(init));
}

// The same for a thread that may block: waits on it.
template <class R, class Init>
R AwaitSync(Init init) {
  std::promise<R> p;
  auto f = p.get_future();
  init(Completion<R>::Inline([&p](R r) { p.set_value(std::move(r)); }));
  return f.get();
}

}  // namespace pf
