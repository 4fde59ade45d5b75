/*
 * Runs one coroutine through three blocking calls in a row, giving a value, nothing and an
 * exception, and notes the thread it is on after each. The test's own thread runs the io_context,
 * so that is the thread each note must name. The checks wait until the pool is joined.
 */
#include "base/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;

namespace pf {

// The work runs on the blocking pool; the task resumes on its own thread
// with the value, nothing (void), or the exception the work threw.
TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto io_thread = std::this_thread::get_id();
  struct Seen {
    std::thread::id work, value, nothing, thrown;
    int result = 0;
    bool ran_void = false;
    std::string error;
  } seen;

  auto task = [&]() -> asio::awaitable<void> {
    auto make = [&] {
      seen.work = std::this_thread::get_id();
      return std::make_unique<int>(7);  // move-only results are fine
    };
    auto p = co_await RunBlocking(pool.get_executor(), make);
    seen.value = std::this_thread::get_id();
    seen.result = *p;

    auto side = [&] { seen.ran_void = true; };
    co_await RunBlocking(pool.get_executor(), side);
    seen.nothing = std::this_thread::get_id();

    auto fail = [&]() -> int { throw std::runtime_error("broken"); };
    try {
      co_await RunBlocking(pool.get_executor(), fail);
    } catch (const std::runtime_error& e) {
      seen.error = e.what();
    }
    // Noted after the catch, so it shows where the coroutine goes on once the exception has been
    // handled.
    seen.thrown = std::this_thread::get_id();
  };
  auto done = asio::co_spawn(io, task, asio::use_future);
  io.run();
  // Comes after run(), since this same thread drives the task and would otherwise wait forever. It
  // also rethrows what escaped the task.
  done.get();
  pool.join();

  EXPECT_NE(seen.work, io_thread);
  EXPECT_EQ(seen.result, 7);
  EXPECT_TRUE(seen.ran_void);
  EXPECT_EQ(seen.error, "broken");
  for (auto id : {seen.value, seen.nothing, seen.thrown}) EXPECT_EQ(id, io_thread);
}

}  // namespace pf
