#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/test/wait.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace pf {

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);
  int fired = 0;
  grandchild.OnDone([&] { ++fired; });
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_EQ(fired, 1);
  child.Cancel();  // second cancel is harmless
  EXPECT_EQ(fired, 1);
  // Registering on an ended context runs at once.
  EXPECT_EQ(child.OnDone([&] { ++fired; }), 0u);
  EXPECT_EQ(fired, 2);
}

TEST(Context, DeadlineEndsWithTimeoutAndChildInheritsEarlierDeadline) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  Context later = Context::WithTimeout(ctx, 1h);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  std::atomic<bool> done{false};
  ctx.OnDone([&] { done = true; });
  (void)pf::test::WaitUntil([&] { return !(!done); });
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrKind::Timeout));
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), -1s).Done());
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
}

// A sleep ends early only by its context: one that never ends sleeps the
// whole time (a retry loop on it must not spin), one that has ended not at all.
TEST(Context, SleepUnlessDoneEndsOnlyByItsContext) {
  asio::io_context ioc;
  auto t0 = std::chrono::steady_clock::now();
  auto slept = asio::co_spawn(ioc, SleepUnlessDone(Context::Background(), 30ms), asio::use_future);
  ioc.run();
  slept.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  // A day's sleep on an ended context is none: run() returns once it is over.
  auto f = asio::co_spawn(ioc, SleepUnlessDone(ended, 24h), asio::use_future);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
}

TEST(Context, WaitResumesCoroutineOnCancelAndCanBeRaced) {
  asio::io_context ioc;
  Context ctx = Context::WithCancel(Context::Background());
  bool woke = false, raced = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await ctx.Wait();
        woke = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(ioc, 10ms);
        // The timer wins; the Wait branch is cancelled and must unwind cleanly.
        co_await (Context::WithCancel(Context::Background()).Wait() || t.async_wait(asio::use_awaitable));
        raced = true;
        ctx.Cancel();
      },
      asio::detached);
  ioc.run_for(5s);
  EXPECT_TRUE(raced);
  EXPECT_TRUE(woke);
}

// A deadline ends on the deadline thread, which wakes the waiter; that thread
// must be done with the waiter's strand and timer by then, for the waiter's
// owner may end its context right after.
TEST(Context, WaiterMayEndItsContextRightAfterTheDeadline) {
  for (int i = 0; i < 300; ++i) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto task = []() -> asio::awaitable<bool> {
      Context c = Context::WithTimeout(Context::Background(), 1ms);
      co_await c.Wait();
      co_return c.Done();
    };
    EXPECT_TRUE(asio::co_spawn(asio::make_strand(io), task, asio::use_future).get());
    guard.reset();
    io.stop();
    runner.join();
  }
}

}  // namespace pf
