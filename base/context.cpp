/*
 * Ends waits in a tree of contexts by cancellation or deadline. A child registers a callback with
 * its parent; Finish records the reason once, unhooks the state from its parent and timer, and
 * then runs the callbacks, which end the children in turn. Deadlines are timers on one shared
 * thread, while a waiting coroutine has a timer on its own executor, which a callback cancels to
 * wake it.
 */
#include "base/context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "base/completion.h"

namespace asio = boost::asio;

namespace pf {

namespace {
// One thread fires every context deadline of the process.
struct DeadlineService {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  // Declared last, so ioc and guard exist before the thread runs; the guard keeps run() from
  // returning while no timer is pending.
  std::thread th{[this] { ioc.run(); }};
  ~DeadlineService() {
    guard.reset();
    ioc.stop();
    th.join();
  }
  static DeadlineService& Get() {
    static DeadlineService s;
    return s;
  }
};
}  // namespace

struct Context::State {
  std::mutex mu;
  bool background = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1 because 0 means that nothing is registered.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;
  uint64_t parent_reg = 0;
  std::shared_ptr<asio::steady_timer> timer;

  ~State() {
    // The timer lives on the deadline thread; let that thread drop it.
    if (timer) asio::post(DeadlineService::Get().ioc, [t = std::move(timer)] { t->cancel(); });
  }

  void Finish(Error e) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<State> p;
    uint64_t reg = 0;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      // The first reason stays: a Cancel after the deadline, or the reverse, changes nothing and
      // runs no callback again.
      if (err) return;
      err = std::move(e);
      cbs.swap(callbacks);
      p = std::move(parent);
      reg = parent_reg;
      t = std::move(timer);
    }
    if (t) asio::post(DeadlineService::Get().ioc, [t] { t->cancel(); });
    if (p && reg) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(reg);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  if (!parent.s_->background) {
    // Weak handles keep the parent's callback from holding the child, or the parent itself, alive.
    std::weak_ptr<State> w = s;
    std::weak_ptr<State> pw = parent.s_;
    uint64_t id = parent.OnDone([w, pw] {
      auto c = w.lock();
      auto p = pw.lock();
      if (!c) return;
      std::optional<Error> e;
      if (p) {
        std::lock_guard lk(p->mu);
        // Finish sets err before it runs callbacks, so the child takes over the parent's reason, a
        // timeout for instance, rather than a plain cancel.
        e = p->err;
      }
      c->Finish(e ? *e : Error::Canceled());
    });
    if (id != 0) {
      std::lock_guard lk(s->mu);
      s->parent = parent.s_;
      s->parent_reg = id;
    }
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  if (c.Done()) return c;
  // With a parent due in 2 s and 5 s asked for, no timer is needed: the parent's end reaches this
  // context through its callback.
  if (c.s_->deadline && *c.s_->deadline <= deadline) return c;
  if (deadline <= Clock::now()) {
    c.s_->deadline = deadline;
    c.s_->Finish(Error::DeadlineExceeded());
    return c;
  }
  auto& svc = DeadlineService::Get();
  auto t = std::make_shared<asio::steady_timer>(svc.ioc, deadline);
  {
    std::lock_guard lk(c.s_->mu);
    c.s_->deadline = deadline;
    c.s_->timer = t;
  }
  // The state owns the timer, so a strong handle in the timer's handler would keep both alive
  // until it fires.
  std::weak_ptr<State> w = c.s_;
  t->async_wait([w](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = w.lock()) s->Finish(Error::DeadlineExceeded());
  });
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (!s_->background) s_->Finish(Error::Canceled());
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->background) return 0;  // never runs; nothing to keep
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called after the lock is released, as in Finish: fn may call back into this context, and mu is
  // not recursive.
  fn();
  return 0;
}

void Context::Unregister(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  // Does not wait for a callback that Finish has already taken out of the map: that one may still
  // run after this returns.
  s_->callbacks.erase(id);
}

size_t Context::Callbacks() const {
  std::lock_guard lk(s_->mu);
  return s_->callbacks.size();
}

uint64_t Context::CancelOnDone(std::shared_ptr<asio::steady_timer> t) const {
  // The thread that ends the context keeps neither the timer nor its
  // executor once the waiter may go on.
  return OnDone([t = std::move(t)]() mutable {
    auto ex = t->get_executor();
    PostFromAfar(std::move(ex), [t = std::move(t)] { t->cancel(); });
  });
}

asio::awaitable<void> Context::Wait() const {
  if (s_->background) {
    // Background never ends: wait until the awaiting operation is cancelled.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  uint64_t id = CancelOnDone(t);
  if (id == 0) co_return;
  // The context may have ended since the registration, and its cancel, if run before the wait
  // begins, would wake nothing. On a strand, a cancel posted after this check runs only once the
  // coroutine is suspended, so it is not lost.
  if (!Done()) {
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Unregister(id);
}

asio::awaitable<void> SleepUnlessDone(Context quit, std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, d);
  // No registration: quit has ended already, or never ends (Background),
  // and then the whole wait is due.
  uint64_t id = quit.CancelOnDone(t);
  if (id == 0 && quit.Done()) co_return;
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Drops the callback, which holds t; otherwise each sleep would leave one behind in a long-lived
  // quit. For id 0 this does nothing.
  quit.Unregister(id);
}

}  // namespace pf
