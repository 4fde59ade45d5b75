// The process's I/O threads: strands spread over them, each strand's work
// stays on one thread, and the spread ends with the pool.
#include "kelpwire/spec/io_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/test/wait.h"
#include "kelpwire/spec/net.h"

namespace kelpwire::spec {
namespace {

// The thread that runs a handler posted to ex.
std::thread::id ThreadOf(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> p;
  asio::post(ex, [&p] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

TEST(IoPool, StrandsSpreadOverThreadsAndStayOnOne) {
  IoPool pool(3);
  ASSERT_EQ(pool.Size(), 3u);
  std::map<std::thread::id, int> perThread;
  // Also from a strand of the pool: a session's strand made from its rule's
  // strand goes on the next thread too.
  const asio::any_io_executor rule = NewStrand(pool.Executor());
  for (int i = 0; i < 9; ++i) {
    auto s = NewStrand(i % 2 ? rule : asio::any_io_executor(pool.Executor()));
    std::thread::id first = ThreadOf(s);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(ThreadOf(s), first);
    ++perThread[first];
  }
  EXPECT_EQ(perThread.size(), 3u);
  EXPECT_EQ(perThread.count(std::this_thread::get_id()), 0u);
}

TEST(IoPool, OtherContextsAndEndedPoolsAreNotSpread) {
  asio::io_context other;
  {
    IoPool pool(2);
    EXPECT_EQ(&asio::query(NewStrand(other.get_executor()), asio::execution::context), &other);
  }
  IoPool next(2);  // a later pool spreads its own contexts again
  std::set<const asio::execution_context*> seen;
  for (int i = 0; i < 4; ++i) seen.insert(&asio::query(NewStrand(next.Executor()), asio::execution::context));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(&asio::query(NewStrand(other.get_executor()), asio::execution::context), &other);
}

TEST(IoPool, SessionsGoWhereFewestAreOpen) {
  IoPool pool(3);
  using Ctx = const asio::execution_context*;
  auto open = [&] {
    std::shared_ptr<void> hold;
    auto s = NewSessionStrand(pool.Executor(), hold);
    EXPECT_TRUE(hold);
    return std::pair<Ctx, std::shared_ptr<void>>{&asio::query(s, asio::execution::context), hold};
  };
  std::vector<std::pair<Ctx, std::shared_ptr<void>>> sessions;
  std::map<Ctx, int> per;
  for (int i = 0; i < 6; ++i) {
    sessions.push_back(open());
    ++per[sessions.back().first];
  }
  ASSERT_EQ(per.size(), 3u);
  for (const auto& [c, k] : per) EXPECT_EQ(k, 2);
  // The sessions of one context end: the next two new ones go there.
  const Ctx freed = sessions.front().first;
  for (auto& [c, h] : sessions)
    if (c == freed) h.reset();
  EXPECT_EQ(open().first, freed);
  auto second = open();
  EXPECT_EQ(second.first, freed);

  // An accepting thread keeps its sessions until it holds more than the
  // slack over the least loaded one.
  auto ctxs = IoPool::Contexts(&asio::query(pool.Executor(), asio::execution::context));
  sessions.clear();
  second.second.reset();
  std::vector<std::shared_ptr<void>> kept;
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<void> h;
    EXPECT_EQ(IoPool::KeepOrSpreadSession(ctxs[0], h, 2), ctxs[0]) << i;
    EXPECT_TRUE(h);
    kept.push_back(std::move(h));
  }
  std::shared_ptr<void> spread;
  EXPECT_NE(IoPool::KeepOrSpreadSession(ctxs[0], spread, 2), ctxs[0]);
  EXPECT_TRUE(spread);

  // Not a pool's context: a strand there and nothing counted.
  asio::io_context other;
  std::shared_ptr<void> hold;
  auto s = NewSessionStrand(other.get_executor(), hold);
  EXPECT_FALSE(hold);
  EXPECT_EQ(&asio::query(s, asio::execution::context), &other);
}

// After a burst of sessions has ended and the pool is quiet, the freed
// memory goes back to the system once.
TEST(IoPool, FreedMemoryGoesBackOnceQuiet) {
  IoPool pool(2);
  std::vector<std::shared_ptr<void>> holds;
  for (uint64_t i = 0; i < IoPool::kTrimAfterEnded; ++i) {
    holds.emplace_back();
    NewSessionStrand(pool.Executor(), holds.back());
  }
  EXPECT_EQ(pool.Trims(), 0u);
  holds.clear();
  (void)pf::test::WaitUntil([&] { return !(pool.Trims() == 0); });
  EXPECT_EQ(pool.Trims(), 1u);
  pool.Shutdown(std::chrono::seconds(5));
}

TEST(IoPool, ShutdownLetsQueuedWorkFinish) {
  IoPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) asio::post(NewStrand(pool.Executor()), [&ran] { ++ran; });
  pool.Shutdown(std::chrono::seconds(5));
  EXPECT_EQ(ran.load(), 100);
}

// A thread per CPU the process may run on, no more than a quarter of the
// descriptor limit has reactors for, and never none.
TEST(IoPool, DefaultThreadsFollowTheCpusAndTheDescriptorLimit) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(IoPool::kReactorDescriptors, 3u);  // the limits below are four times three per thread
  struct Case {
    size_t cpus;
    rlim_t files;  // 0: as the process has it
    unsigned want;
  } cases[] = {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {3, 24, 2}, {2, 23, 1}, {2, 11, 1}};
  for (const auto& c : cases) {
    if (c.cpus > cpus.size()) continue;
    SCOPED_TRACE(::testing::Message() << c.cpus << " CPUs, " << c.files << " descriptors");
    if (c.files != 0) {
      rlimit low{c.files, saved.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    // The CPUs are the calling thread's: a thread of its own runs on c.cpus.
    unsigned got = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < c.cpus; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) got = IoPool::DefaultThreads();
    }).join();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(got, c.want);
  }
}

// A service that tells when its context is destroyed.
struct Gone : asio::execution_context::service {
  using key_type = Gone;
  static inline asio::execution_context::id id;
  explicit Gone(asio::execution_context& c) : service(c) {}
  ~Gone() override {
    if (gone) *gone = true;
  }
  void shutdown() override {}
  std::atomic<bool>* gone = nullptr;
};

// Work still pending when the pool ends may hold objects of another of its
// contexts; they are destroyed with it while every context still stands.
TEST(IoPool, PendingWorkEndsWhileEveryContextStands) {
  std::optional<IoPool> pool(std::in_place, 2);
  auto ctxs = IoPool::Contexts(&asio::query(pool->Executor(), asio::execution::context));
  ASSERT_EQ(ctxs.size(), 2u);
  // A wait on the second context that never ends, holding a timer of the
  // first, and what tells whether the first still stood when the wait was
  // destroyed.
  std::atomic<bool> firstGone{false};
  asio::use_service<Gone>(*ctxs[0]).gone = &firstGone;
  auto held = std::make_shared<asio::steady_timer>(*ctxs[0]);
  auto wait = std::make_shared<asio::steady_timer>(*ctxs[1], std::chrono::hours(1));
  std::optional<bool> firstStoodAtTheEnd;
  auto end = std::shared_ptr<void>(nullptr, [&](void*) { firstStoodAtTheEnd = !firstGone.load(); });
  std::promise<void> armed;
  asio::post(*ctxs[1], [&] {
    wait->async_wait([held, wait, end](const boost::system::error_code&) {});
    armed.set_value();
  });
  armed.get_future().wait();
  held.reset();
  wait.reset();
  end.reset();
  pool.reset();  // AddressSanitizer also tells a timer destroyed after its context
  ASSERT_TRUE(firstGone.load());
  ASSERT_TRUE(firstStoodAtTheEnd.has_value()) << "the pending wait was never destroyed";
  EXPECT_TRUE(*firstStoodAtTheEnd) << "the pending wait was destroyed after the first context";
}

}  // namespace
}  // namespace kelpwire::spec
