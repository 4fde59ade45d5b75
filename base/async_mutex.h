// A mutex for coroutines: Lock suspends the awaiting coroutine instead of
// blocking its thread. Fair (first come, first served); lockable from any
// executor. Not recursive.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace pf {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<void> Lock() {
    if (TryLock()) co_return;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            boost::asio::post(std::move(handler));
            return;
          }
          auto ex = boost::asio::get_associated_executor(handler);
          waiters_.push_back({ex, std::move(handler)});
        },
        boost::asio::use_awaitable);
  }

  bool TryLock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the lock to the longest waiter, if any.
  void Unlock() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    boost::asio::post(w.ex, [h = std::move(w.h)]() mutable { std::move(h)(); });
  }

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // co_await m.Scoped() holds the lock until the guard goes.
  boost::asio::awaitable<Guard> Scoped() {
    co_await Lock();
    co_return Guard(this);
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> h;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace pf
