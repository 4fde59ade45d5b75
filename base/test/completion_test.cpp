#include "base/completion.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace pf {

// A completion fired on another thread reaches the waiter; one that is
// dropped unfired ends the wait with the closed error instead of hanging it.
TEST(Completion, FiredOrDroppedEveryWaiterHearsBack) {
  using R = Result<int>;
  std::vector<std::thread> threads;
  auto fire_on_a_thread = [&threads](int v) {
    return
        [&threads, v](Completion<R> done) { threads.emplace_back([v, done = std::move(done)]() mutable { done(v); }); };
  };
  auto drop_on_a_thread = [&threads](Completion<R> done) { threads.emplace_back([done = std::move(done)] {}); };

  EXPECT_EQ(AwaitSync<R>(fire_on_a_thread(3)).value_or(0), 3);
  R dropped = AwaitSync<R>(drop_on_a_thread);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().Is(ErrKind::Closed));

  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  std::thread::id resumed;
  auto task = [&]() -> asio::awaitable<std::pair<R, R>> {
    R a = co_await Await<R>(fire_on_a_thread(5));
    R b = co_await Await<R>(drop_on_a_thread);
    resumed = std::this_thread::get_id();
    co_return std::pair{a, b};
  };
  auto f = asio::co_spawn(io, task, asio::use_future);
  io.run();
  auto [a, b] = f.get();
  EXPECT_EQ(a.value_or(0), 5);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrKind::Closed));
  EXPECT_EQ(resumed, io_thread);
  for (auto& t : threads) t.join();
}

// The thread that fires must be done with the waiter's strand once the waiter
// has resumed: the waiter's owner may end its context right after.
TEST(Completion, WaiterMayEndItsContextRightAfterItResumes) {
  using R = Result<int>;
  for (int i = 0; i < 300; ++i) {
    std::thread firer;
    {
      asio::io_context io;
      auto guard = asio::make_work_guard(io);
      std::thread runner([&io] { io.run(); });
      auto task = [&firer]() -> asio::awaitable<int> {
        R r = co_await Await<R>(
            [&firer](Completion<R> done) { firer = std::thread([d = std::move(done)]() mutable { d(1); }); });
        co_return r.value_or(0);
      };
      EXPECT_EQ(asio::co_spawn(asio::make_strand(io), task, asio::use_future).get(), 1);
      guard.reset();
      io.stop();
      runner.join();
    }
    firer.join();
  }
}

}  // namespace pf
