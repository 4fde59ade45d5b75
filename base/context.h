// Cancellation with an optional deadline, shared by every operation that waits
// on the network. A Context is a cheap handle; copies refer to one state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace pf {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends.
  static Context Background();
  // Ends when Cancel() is called or the parent ends.
  static Context WithCancel(const Context& parent);
  // Also ends when the deadline passes (the earlier of it and the parent's).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  Context() : Context(Background()) {}

  // Ends this context and its children with "context canceled". Harmless when
  // already ended; a no-op on Background().
  void Cancel() const;

  bool Done() const;
  // Why it ended: "context canceled" or "context deadline exceeded" (a timeout).
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends, on the thread that ends it (at once,
  // here, when it already has). Returns an id for Unregister; 0 when fn ran.
  uint64_t OnDone(std::function<void()> fn) const;
  void Unregister(uint64_t id) const;
  // The callbacks waiting for the end: for tests that check none is left
  // behind.
  size_t Callbacks() const;
  // Cancels t on its own executor when the context ends, waking whoever
  // waits on it. Returns an id for Unregister; 0 when it has ended already.
  uint64_t CancelOnDone(std::shared_ptr<boost::asio::steady_timer> t) const;

  // Suspends the calling coroutine until the context ends. Await it from a
  // strand (or a single-threaded executor); it honours per-operation
  // cancellation, so it can be raced with other operations.
  boost::asio::awaitable<void> Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits d on the calling task's executor; quit's end ends the wait early
// (at once when it has ended already); Background's never does.
boost::asio::awaitable<void> SleepUnlessDone(Context quit, std::chrono::milliseconds d);

}  // namespace pf
