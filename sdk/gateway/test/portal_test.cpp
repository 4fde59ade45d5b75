#include "sdk/gateway/portal.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/test/wait.h"
#include "sdk/gateway/gateway.h"
#include "tests/fakes/fake_portal.h"
#include "tests/fakes/pki.h"
#include "tests/relaydouble/relay_double.h"

namespace pf::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakePortal;
using ::testing::HasSubstr;

class IoPool {
 public:
  IoPool() {
    for (int i = 0; i < 2; ++i) th_.emplace_back([this] { ioc_.run(); });
  }
  ~IoPool() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : th_) t.join();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return Spawn(std::move(a)).get();
  }
  template <class T>
  std::future<T> Spawn(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(ioc_), std::move(a), asio::use_future);
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> th_;
};

// Open descriptors of this process; with sockets, only sockets.
size_t OpenFds(bool sockets = false) {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (sockets) {
        char link[64] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(path.c_str(), link, sizeof link - 1) <= 0 || std::string_view(link).rfind("socket:", 0) != 0)
          continue;
      }
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.portalSocketPath = "unix://" + (dir_ / "portal-server.socket");
    auto p = FakePortal::Start(dir_ / "portal-server.socket");
    ASSERT_TRUE(p) << p.error().Text();
    portal_ = std::move(*p);
  }
  void TearDown() override { portal_.reset(); }

  Result<std::string> LookUp(const std::string& target, Context limit = Context::Background()) {
    return pool_.Run(NewRelayAddrFactory(settings_.portalSocketPath, limit, target)());
  }
  Result<kelpwire::spec::ConnPtr> Dial(const kelpwire::spec::NetstackPtr& ns, const std::string& addr) {
    return pool_.Run(ns->DialContext(Context::WithTimeout(Context::Background(), 10s), "tcp", addr));
  }

  fakes::TempDir dir_;
  Settings settings_;
  std::unique_ptr<FakePortal> portal_;
  IoPool pool_;
};

TEST_F(PortalTest, RequestFollowsTheTarget) {
  struct Case {
    std::string target;
    portal::KelpwireRequest::LocationType type;
    std::string wire;  // the request as sent
  };
  const Case cases[] = {
      {"", portal::KelpwireRequest::Local, std::string("\x08\x01", 2)},
      {"peer-7f3a", portal::KelpwireRequest::Remote, std::string("\x08\x02\x12\x09peer-7f3a", 13)},
      {"  ", portal::KelpwireRequest::Remote, std::string("\x08\x02\x12\x02  ", 6)},
  };
  portal_->Set(FakePortal::Answer::Relay("socks5h://relay.box.example:1080"));
  for (const auto& c : cases) {
    SCOPED_TRACE("target '" + c.target + "'");
    size_t before = portal_->Requests().size();
    auto url = LookUp(c.target);
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, "socks5h://relay.box.example:1080");
    auto reqs = portal_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().location_type(), c.type);
    EXPECT_EQ(reqs.back().target(), c.target);
    EXPECT_EQ(reqs.back().SerializeAsString(), c.wire);
  }
}

// What the portal says goes to the relay operation unchanged: its error, or
// a URL that the relay client then judges.
TEST_F(PortalTest, AnswersReachTheRelayOperation) {
  portal_->Set(FakePortal::Answer::Fails(grpc::Status(grpc::StatusCode::NOT_FOUND, "device peer-1 has no relay")));
  auto c = Dial(GetNetstack(settings_, Context::Background(), "peer-1"), "10.0.0.2:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "rpc error: code = NotFound desc = device peer-1 has no relay");

  portal_->Set(FakePortal::Answer::Relay("https://relay.box.example"));
  c = Dial(GetNetstack(settings_, Context::Background(), "peer-1"), "10.0.0.2:80");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("unsupported protocol 'https'"));

  // The named relay is the one dialled.
  relaydouble::RelayDouble relay;
  portal_->Set(FakePortal::Answer::Relay(relay.Url()));
  asio::io_context ioc;
  asio::ip::tcp::acceptor target(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(target.local_endpoint().port());
  c = Dial(GetNetstack(settings_, Context::Background(), "peer-1"), addr);
  ASSERT_TRUE(c) << c.error().Text();
  (void)(*c)->Close();
  ASSERT_EQ(relay.Requests().size(), 1u);
  EXPECT_EQ(relay.Requests()[0].port, target.local_endpoint().port());
}

// The call does not wait for the socket to appear: it fails with the failed
// connection attempt, long before its limit.
TEST_F(PortalTest, MissingPortalFailsFast) {
  settings_.portalSocketPath = "unix://" + (dir_ / "nobody-here.socket");
  auto c = Dial(GetNetstack(settings_, Context::WithTimeout(Context::Background(), 60s), "peer-1"), "10.0.0.2:80");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("code = Unavailable"));
}

TEST_F(PortalTest, EachRelayClientLooksUpOnItsOwn) {
  portal_->Set(FakePortal::Answer::Relay("socks5://127.0.0.1:1"));
  auto a = GetNetstack(settings_, Context::Background(), "peer-1");
  auto b = GetNetstack(settings_, Context::Background(), "peer-1");
  EXPECT_TRUE(portal_->Requests().empty()) << "building a relay client must contact nothing";
  // Port 1 refuses; each client asks once, and once more after the failed
  // dial (same answer, so no second dial).
  EXPECT_FALSE(Dial(a, "10.0.0.2:80"));
  EXPECT_FALSE(Dial(b, "10.0.0.2:80"));
  EXPECT_EQ(portal_->Requests().size(), 4u);
}

// A portal that takes the call and never answers holds the caller only as
// long as the caller's limit: its deadline, or its cancel.
TEST_F(PortalTest, SilentPortalIsBoundedByTheLimit) {
  portal_->Set(FakePortal::Answer::Silent());
  // The limit must end while the portal holds the call: on a slow build the
  // lookup's own start can outlast a short limit, which then asks nothing.
  Result<std::string> url;
  for (auto limit = 300ms;; limit *= 2) {
    const size_t before = portal_->Requests().size();
    url = LookUp("peer-1", Context::WithTimeout(Context::Background(), limit));
    if (portal_->Requests().size() > before || limit > 10s) break;
  }
  ASSERT_FALSE(url);
  EXPECT_THAT(url.error().Text(), HasSubstr("code = DeadlineExceeded"));
  EXPECT_TRUE(url.error().Is(ErrKind::Timeout));

  // The cancel comes once the portal holds the call.
  auto stop = Context::WithCancel(Context::Background());
  const size_t asked = portal_->Requests().size();
  std::thread canceller([&] {
    (void)test::WaitUntil([&] { return portal_->Requests().size() > asked; });
    stop.Cancel();
  });
  url = LookUp("peer-1", stop);
  canceller.join();
  ASSERT_FALSE(url);
  EXPECT_THAT(url.error().Text(), HasSubstr("code = Canceled"));

  EXPECT_TRUE(test::WaitUntil([&] { return portal_->OpenSilentCalls() == 0; }))
      << "the portal still holds an abandoned call";

  url = LookUp("peer-1", stop);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "context canceled") << "an ended limit asks nothing";
}

// A lookup's answer resumes its task from the portal's queue thread; that
// thread must be done with the task's executor by then, or its last hold of
// the strand would outlive a context that ends right after the answer.
TEST_F(PortalTest, ContextsMayEndRightAfterTheirLookup) {
  portal_->Set(FakePortal::Answer::Relay("socks5://127.0.0.1:1"));
  for (int i = 0; i < 200; ++i) {
    IoPool own;
    auto url = own.Run(NewRelayAddrFactory(settings_.portalSocketPath, Context::Background(), "peer-1")());
    ASSERT_TRUE(url) << "lookup " << i << ": " << url.error().Text();
  }
}

// gRPC would let channels to one target share a connection; a lookup's
// connection must be its own, or closing it would close nothing.
TEST_F(PortalTest, ConcurrentLookupsUseConnectionsOfTheirOwn) {
  const size_t before = OpenFds(true);
  ASSERT_TRUE(LookUp("warm-up"));
  // The portal closes its end of the warm-up's connection when it sees it end.
  ASSERT_TRUE(test::WaitUntil([&] { return OpenFds(true) == before; })) << OpenFds(true) << " sockets, not " << before;
  portal_->Set(FakePortal::Answer::Silent());
  constexpr size_t kLookups = 3;
  std::vector<std::future<Result<std::string>>> pending;
  for (size_t i = 0; i < kLookups; ++i)
    pending.push_back(pool_.Spawn(
        NewRelayAddrFactory(settings_.portalSocketPath, Context::WithTimeout(Context::Background(), 5s), "peer-1")()));
  auto deadline = std::chrono::steady_clock::now() + pf::test::kPatience;
  while (portal_->OpenSilentCalls() < kLookups && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(portal_->OpenSilentCalls(), kLookups);
  // Both ends of every connection are sockets of this process.
  EXPECT_EQ(OpenFds(true), before + 2 * kLookups);
  portal_->Shutdown();
  for (auto& f : pending) EXPECT_FALSE(f.get());
}

TEST_F(PortalTest, LookupsLeaveNoDescriptorsOpen) {
  portal_->Set(FakePortal::Answer::Relay("socks5://127.0.0.1:1"));
  // The warm-up starts gRPC's own threads and pollers; its connection's
  // sockets close once the portal sees it end.
  const size_t sockets = OpenFds(true);
  ASSERT_TRUE(LookUp("warm-up"));
  ASSERT_TRUE(test::WaitUntil([&] { return OpenFds(true) == sockets; }))
      << OpenFds(true) << " sockets, not " << sockets;
  const size_t before = OpenFds();
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 1) portal_->Set(FakePortal::Answer::Fails(grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
    if (i % 3 == 2) portal_->Set(FakePortal::Answer::Relay("socks5://127.0.0.1:1"));
    (void)LookUp("peer-" + std::to_string(i));
  }
  // Closing hands the transport to gRPC's threads; give them a moment.
  auto deadline = std::chrono::steady_clock::now() + pf::test::kPatience;
  while ((OpenFds(true) > sockets || OpenFds() > before) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(OpenFds(true), sockets);
  EXPECT_LE(OpenFds(), before);
  EXPECT_EQ(portal_->Requests().size(), 61u);
}

// With the portal in another process, no server here keeps gRPC's shared
// machinery alive between lookups: each lookup's channel is the only user of
// it, and must be able to start and end it on every lookup (ending it on one
// of gRPC's own threads crashed or hung).
TEST(PortalOutOfProcessTest, LookupsEndOnTheirOwnThread) {
  fakes::TempDir root;
  std::string bin = PF_FAKE_PLATFORM, rootPath = root.Path().string();
  char* argv[] = {bin.data(), rootPath.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  const std::string socket = root / "run/sys/portal-server.socket";
  // The stand-in makes its certificates first, which under a loaded
  // sanitizer build can take long: wait while it lives, not by the clock.
  bool exited = false;
  for (auto until = std::chrono::steady_clock::now() + 300s;
       !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      reaper.pid = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(exited) << "the platform stand-in ended before it served";
  ASSERT_TRUE(std::filesystem::exists(socket));

  {
    IoPool pool;
    for (int i = 0; i < 150; ++i) {
      auto url = pool.Run(
          NewRelayAddrFactory("unix://" + socket, Context::WithTimeout(Context::Background(), 10s), "peer-1")());
      ASSERT_TRUE(url) << "lookup " << i << ": " << url.error().Text();
      ASSERT_THAT(*url, ::testing::StartsWith("socks5"));
    }
  }
}

}  // namespace
}  // namespace pf::gateway
