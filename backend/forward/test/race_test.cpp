/*
 * Checks that a task raced against a context gives its value either to the waiter or to the late
 * handler. A gate context decides when the task delivers, and a second context decides when the
 * waiter gives up, so each case fixes the order of the two. The coroutines run on the fixture's
 * one thread while the test body blocks on futures.
 */
#include "backend/forward/race.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/test/wait.h"

namespace pf::forward {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A task that delivers value once gate has ended.
asio::awaitable<int> After(Context gate, int value) {
  co_await gate.Wait();
  co_return value;
}

Context Ended() {
  auto c = Context::WithCancel(Context::Background());
  c.Cancel();
  return c;
}

class Race : public ::testing::Test {
 protected:
  Race() : work_(asio::make_work_guard(io_)), th_([this] { io_.run(); }) {}
  ~Race() override {
    // Without the guard run() returns once the remaining work is done; the join then keeps late
    // alive for any handler still to run.
    work_.reset();
    th_.join();
  }
  // The waiter's answer to come, waiting on a strand as the forwarders do;
  // a late result goes to late.
  std::future<std::optional<int>> Start(const Context& ctx, const Context& gate, int value) {
    auto strand = asio::make_strand(io_);
    auto task = After(gate, value);
    auto handler = [this](int& v) { late.set_value(v); };
    return asio::co_spawn(strand, RaceContext(strand, ctx, std::move(task), handler, log::GetLogger("test"), "failed"),
                          asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread th_;
  // The late result, once it has come.
  std::optional<int> Late() {
    // A promise gives out its future once, so a test calls this at most once.
    auto f = late.get_future();
    if (f.wait_for(pf::test::kPatience) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  std::promise<int> late;
};

TEST_F(Race, AResultBeforeTheEndIsTheAnswer) {
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_EQ(Start(ctx, Ended(), 7).get(), 7);
  EXPECT_FALSE(ctx.Done()) << "the context stays the caller's";
  EXPECT_EQ(late.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(Race, AtTheEndTheWaiterGivesUpAndALaterResultGoesToLate) {
  auto ctx = Context::WithCancel(Context::Background());
  auto gate = Context::WithCancel(Context::Background());
  auto answer = Start(ctx, gate, 8);
  ctx.Cancel();
  EXPECT_EQ(answer.get(), std::nullopt);
  // The gate opens only after the waiter has its nullopt, so 8 can't win the race.
  gate.Cancel();
  EXPECT_EQ(Late(), 8);
}

TEST_F(Race, ARaceAgainstAnEndedContextKeepsNothing) {
  // With both ended beforehand, the context's end wins over the ready 9.
  EXPECT_EQ(Start(Ended(), Ended(), 9).get(), std::nullopt);
  EXPECT_EQ(Late(), 9);
}

}  // namespace
}  // namespace pf::forward
