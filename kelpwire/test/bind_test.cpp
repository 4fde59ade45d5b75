// The bind rule and the resolve rule, the same for TCP and UDP sockets.
#include "kelpwire/spec/bind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "base/test/wait.h"
#include "kelpwire/spec/io_pool.h"
#include "kelpwire/spec/tcp_listener.h"
#include "kelpwire/test/util.h"

namespace kelpwire {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Where a socket bound at address ended up: "<ip>" plus " v6only" for an
// IPv6 socket that takes no IPv4 peers, or the error text.
template <class Socket>
std::string Where(const Socket& s) {
  auto ep = s.local_endpoint();
  std::string out = ep.address().to_string();
  if (ep.address().is_v6()) {
    asio::ip::v6_only only;
    s.get_option(only);
    if (only.value()) out += " v6only";
  }
  return out;
}

std::string BoundTcp(test::IoPool& pool, const std::string& network, const std::string& address) {
  return pool.Run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await spec::ListenTcp(ex, network, address);
    co_return a ? Where(*a) : a.error().Text();
  }());
}

std::string BoundUdp(test::IoPool& pool, const std::string& network, const std::string& address) {
  return pool.Run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await spec::BindUdp(ex, network, address);
    co_return s ? Where(*s) : s.error().Text();
  }());
}

TEST(BindRule, TcpAndUdpBindAlike) {
  test::IoPool pool(1);
  struct Case {
    const char* network;  // of TCP; UDP takes "udp" for "tcp"
    const char* address;
    const char* want;
  } cases[] = {
      {"tcp", ":0", "::"},  // both families
      {"tcp4", ":0", "0.0.0.0"},
      {"tcp6", ":0", ":: v6only"},
      {"tcp", "[::]:0", ":: v6only"},  // an IPv6 host is IPv6 only
      {"tcp", "[::1]:0", "::1 v6only"},
      {"tcp", "127.0.0.1:0", "127.0.0.1"},
      {"tcp", "localhost:0", "127.0.0.1"},  // a name: its IPv4 address first
      {"tcp4", "[::1]:0", "listen tcp4: address ::1: no suitable address found"},
      {"tcp", "nohost", "listen tcp: address nohost: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    std::string udp = std::string("udp") + (c.network + 3);
    std::string want = c.want;
    if (auto at = want.find("tcp"); at != std::string::npos) want.replace(at, 3, "udp");
    EXPECT_EQ(BoundTcp(pool, c.network, c.address), c.want);
    EXPECT_EQ(BoundUdp(pool, udp, c.address), want);
  }
}

TEST(BindRule, ATakenPortFailsOnlyWhereItIsTaken) {
  test::IoPool pool(1);
  std::optional<asio::ip::udp::socket> taken;
  const uint16_t held = pool.Run([&]() -> asio::awaitable<uint16_t> {
    auto ex = co_await asio::this_coro::executor;
    const std::string network = "udp", address = "127.0.0.1:0";
    auto s = co_await spec::BindUdp(ex, network, address);
    if (!s) co_return 0;
    taken.emplace(std::move(*s));
    co_return taken->local_endpoint().port();
  }());
  ASSERT_NE(held, 0);
  const std::string port = std::to_string(held);
  // UDP sockets never share a port, so an owner elsewhere shows.
  EXPECT_EQ(BoundUdp(pool, "udp", "127.0.0.1:" + port),
            "listen udp 127.0.0.1:" + port + ": bind: address already in use");
  EXPECT_EQ(BoundUdp(pool, "udp", "[::1]:" + port), "::1 v6only");
}

// A socket of another owner at ep with SO_REUSEPORT, as a process of the
// same user may open one: listening, or -1.
int ReusePortListener(const asio::ip::tcp::endpoint& ep, bool v6only) {
  int fd = ::socket(ep.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1, only = v6only ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (ep.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections waiting on a listening descriptor, taken and closed.
int TakeAll(int fd) {
  int n = 0;
  for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
  return n;
}

// a's result, in a form a future can carry.
template <class T>
asio::awaitable<std::optional<pf::Result<T>>> Held(asio::awaitable<pf::Result<T>> a) {
  co_return co_await std::move(a);
}

pf::Result<std::vector<asio::ip::tcp::acceptor>> Shared(test::IoPool& pool, size_t n, const std::string& address) {
  std::vector<asio::any_io_executor> exs;
  for (size_t i = 0; i < n; ++i) exs.push_back(pool.strand());
  return *pool.Run(Held(spec::ListenTcpShared(exs, "tcp", address)));
}

// Every connection goes to one of the group's own sockets, spread over all
// of them, also once a socket of another owner has joined the port; the
// port is free again once they close.
TEST(SharedListen, ConnectionsGoToOurSocketsOnly) {
  test::IoPool pool(1);
  struct Case {
    const char* address;
    std::vector<const char*> clients;
  } cases[] = {{"127.0.0.1:0", {"127.0.0.1"}}, {"[::1]:0", {"::1"}}, {":0", {"127.0.0.1", "::1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto accs = Shared(pool, 4, c.address);
    ASSERT_TRUE(accs) << accs.error().Text();
    ASSERT_EQ(accs->size(), 4u);
    const auto ep = accs->front().local_endpoint();
    asio::ip::v6_only only(false);
    if (ep.address().is_v6()) accs->front().get_option(only);
    for (auto& a : *accs) {
      EXPECT_EQ(a.local_endpoint(), ep);
      a.native_non_blocking(true);
    }
    // The system lets it in: the same user may join the group.
    int outsider = ReusePortListener(ep, only.value());
    ASSERT_GE(outsider, 0);
    asio::io_context sync;
    std::vector<asio::ip::tcp::socket> clients;
    for (int i = 0; i < 400; ++i) {
      auto& s = clients.emplace_back(sync);
      s.connect({asio::ip::make_address(c.clients[i % c.clients.size()]), ep.port()});
    }
    int total = 0;
    for (auto& a : *accs) {
      int n = TakeAll(a.native_handle());
      EXPECT_GT(n, 0);
      total += n;
    }
    EXPECT_EQ(total, 400);
    EXPECT_EQ(TakeAll(outsider), 0);
    ::close(outsider);
    for (auto& a : *accs) a.close();
    auto again =
        *pool.Run(Held(spec::ListenTcp(pool.ex(), "tcp", spec::JoinHostPort(ep.address().to_string(), ep.port()))));
    EXPECT_TRUE(again) << again.error().Text();
  }
}

// A port where another owner's group listens is taken, as for a plain
// listener, and free once that owner has gone.
TEST(SharedListen, APortOfAnotherGroupIsTaken) {
  test::IoPool pool(1);
  auto probe = Shared(pool, 1, "127.0.0.1:0");
  ASSERT_TRUE(probe);
  const auto ep = probe->front().local_endpoint();
  probe->front().close();
  const std::string address = "127.0.0.1:" + std::to_string(ep.port());
  int other = ReusePortListener(ep, false);
  ASSERT_GE(other, 0);
  for (size_t n : {1, 4}) {
    auto taken = Shared(pool, n, address);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Text(), "listen tcp " + address + ": bind: address already in use");
  }
  ::close(other);
  auto free = Shared(pool, 4, address);
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_EQ(free->size(), 4u);
}

// Each socket accepts on its own thread, and each connection stays on the
// thread that accepted it; closing ends every socket's accepts.
TEST(SharedListen, SessionsStayOnTheAcceptingThread) {
  spec::IoPool io(3);
  test::IoPool pool(1);
  auto exs = spec::StrandPerThread(io.Executor());
  ASSERT_EQ(exs.size(), 3u);
  auto accs = *pool.Run(Held(spec::ListenTcpShared(exs, "tcp", "127.0.0.1:0")));
  ASSERT_TRUE(accs) << accs.error().Text();
  const auto ep = accs->front().local_endpoint();
  auto l = std::make_shared<spec::TcpListener>(std::move(*accs), io.Executor(), spec::TcpListener::Options{});
  using Ctx = const asio::execution_context*;
  std::mutex mu;
  std::map<Ctx, int> perCtx;
  int wrong = 0;
  std::vector<spec::ConnPtr> conns;
  auto done = asio::co_spawn(
      io.Executor(),
      l->AcceptEach({},
                    [&](spec::Incoming& in) {
                      spec::ConnPtr c = in.TakeConn().conn;
                      // Called on the accepting strand, whose context runs on this thread.
                      Ctx here = nullptr;
                      for (const auto& ex : exs)
                        if (ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread())
                          here = &asio::query(ex, asio::execution::context);
                      std::lock_guard lk(mu);
                      if (here == nullptr || &asio::query(c->Executor(), asio::execution::context) != here) ++wrong;
                      ++perCtx[here];
                      conns.push_back(std::move(c));
                    }),
      asio::use_future);
  asio::io_context sync;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 300; ++i) clients.emplace_back(sync).connect(ep);
  ASSERT_TRUE(pf::test::WaitUntil([&] {
    std::lock_guard lk(mu);
    return conns.size() == 300;
  })) << "not every connection was accepted";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(perCtx.size(), 3u);
  ASSERT_TRUE(l->Close());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().Is(pf::ErrKind::Closed));
  for (auto& c : conns) (void)c->Close();
  conns.clear();
}

// Descriptors handed out raw: non-blocking, TCP_NODELAY from the listening
// socket, and for the context that holds the session: the accepting one
// with a socket per thread, one of the pool's with a single socket.
TEST(SharedListen, RawAcceptsNameTheirContext) {
  spec::IoPool io(3);
  test::IoPool pool(1);
  for (size_t sockets : {3u, 1u}) {
    SCOPED_TRACE(sockets);
    auto exs = spec::StrandPerThread(io.Executor());
    exs.resize(sockets);
    auto accs = *pool.Run(Held(spec::ListenTcpShared(exs, "tcp", "127.0.0.1:0")));
    ASSERT_TRUE(accs) << accs.error().Text();
    const auto ep = accs->front().local_endpoint();
    auto l = std::make_shared<spec::TcpListener>(std::move(*accs), io.Executor(), spec::TcpListener::Options{});
    auto pooled = spec::IoPool::Contexts(&asio::query(io.Executor(), asio::execution::context));
    std::mutex mu;
    int wrong = 0, taken = 0;
    auto done = asio::co_spawn(
        io.Executor(),
        l->AcceptEach({},
                      [&](spec::Incoming& in) {
                        spec::RawAccepted r = *in.TakeRaw();
                        bool ok = r.ctx && r.hold && r.remote && r.local == ep && (::fcntl(r.fd, F_GETFL) & O_NONBLOCK);
                        int nodelay = 0;
                        socklen_t len = sizeof nodelay;
                        ok = ok && ::getsockopt(r.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0 && nodelay == 1;
                        ok = ok && std::find(pooled.begin(), pooled.end(), r.ctx) != pooled.end();
                        if (sockets > 1) ok = ok && r.ctx->get_executor().running_in_this_thread();
                        ::close(r.fd);
                        std::lock_guard lk(mu);
                        wrong += !ok;
                        ++taken;
                      }),
        asio::use_future);
    asio::io_context sync;
    std::vector<asio::ip::tcp::socket> clients;
    for (int i = 0; i < 60; ++i) clients.emplace_back(sync).connect(ep);
    EXPECT_TRUE(pf::test::WaitUntil([&] {
      std::lock_guard lk(mu);
      return taken == 60;
    }));
    EXPECT_EQ(wrong, 0);
    ASSERT_TRUE(l->Close());
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get().Is(pf::ErrKind::Closed));
  }
}

}  // namespace
}  // namespace kelpwire
