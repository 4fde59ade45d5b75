#include "kelpwire/forward.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/test/wait.h"
#include "kelpwire/spec/system.h"
#include "kelpwire/test/util.h"

namespace kelpwire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Hides the kernel socket so the splice takes its copying path.
class Opaque final : public spec::Conn {
 public:
  explicit Opaque(spec::ConnPtr c, std::string failRead = "") : c_(std::move(c)), failRead_(std::move(failRead)) {}
  asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> b) override {
    auto r = co_await c_->Read(b);
    // Stands in for a multiplexed stream whose peer reset it.
    if (!r && !failRead_.empty()) co_return pf::Fail(pf::Error(failRead_, pf::ErrKind::StreamReset));
    co_return r;
  }
  asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  bool CloseWrite() override { return c_->CloseWrite(); }
  pf::Status Close() override { return c_->Close(); }
  spec::Addr LocalAddr() const override { return c_->LocalAddr(); }
  spec::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  spec::ConnPtr c_;
  std::string failRead_;
};

// One leg: the forwarder's end (a TcpConn on the given strand) and the test's
// blocking peer socket.
struct Leg {
  spec::ConnPtr conn;
  tcp::socket peer;
};

Leg MakeLeg(test::IoPool& pool, asio::any_io_executor strand, asio::io_context& sync) {
  tcp::acceptor acc(sync, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acc.local_endpoint().port();
  auto conn = asio::co_spawn(strand,
                             spec::SystemNetstack().DialContext(pf::Context::Background(), "tcp",
                                                                "127.0.0.1:" + std::to_string(port)),
                             asio::use_future)
                  .get();
  EXPECT_TRUE(conn) << conn.error().Text();
  (void)pool;
  return {*conn, acc.accept()};
}

std::string ReadToEnd(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  char buf[1024];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return out;
    out.append(buf, n);
  }
}

std::string ReadN(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  asio::read(s, asio::buffer(out));
  return out;
}

// Bytes waiting in a socket's receive (FIONREAD) or send (TIOCOUTQ) queue.
int Queued(tcp::socket& s, unsigned long which) {
  int n = 0;
  return ::ioctl(s.native_handle(), which, &n) == 0 ? n : -1;
}

void Reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

enum class Mode { Splice, Copy };

class ForwardConnTest : public ::testing::TestWithParam<Mode> {};

TEST_P(ForwardConnTest, Cases) {
  struct Case {
    std::string name;
    // Drives the two peers while the splice runs; cancel ends the caller's context.
    std::function<void(tcp::socket& client, tcp::socket& target, const std::function<void()>& cancel)> drive;
    std::string want;                // "" for no error
    std::string targetReadErr = "";  // c2's reads fail with this once the stream ends
    std::chrono::milliseconds halfCloseIdle = kHalfCloseIdle;
  };
  std::vector<Case> cases = {
      {"clean close",
       [](tcp::socket& client, tcp::socket& target, auto&) {
         asio::write(client, asio::buffer(std::string("ping")));
         EXPECT_EQ(ReadN(target, 4), "ping");
         asio::write(target, asio::buffer(std::string("pong")));
         EXPECT_EQ(ReadN(client, 4), "pong");
         client.close();
         EXPECT_EQ(ReadToEnd(target), "");
         target.close();
       },
       ""},
      {"half-close delivers the reply",
       [](tcp::socket& client, tcp::socket& target, auto&) {
         asio::write(client, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
         client.shutdown(tcp::socket::shutdown_send);
         EXPECT_EQ(ReadToEnd(target), "GET / HTTP/1.0\r\n\r\n");
         std::string big(300000, 'r');  // more than one pipe and one buffer
         asio::write(target, asio::buffer(big));
         target.close();
         EXPECT_EQ(ReadToEnd(client), big);
       },
       ""},
      {"reset in one direction",
       [](tcp::socket& client, tcp::socket& target, auto&) {
         asio::write(client, asio::buffer(std::string("x")));
         EXPECT_EQ(ReadN(target, 1), "x");
         Reset(target);
         EXPECT_EQ(ReadToEnd(client), "");
       },
       "read: connection reset by peer\nuse of closed network connection"},
      {"context cancel",
       [](tcp::socket& client, tcp::socket& target, auto& cancel) {
         asio::write(client, asio::buffer(std::string("data")));
         EXPECT_EQ(ReadN(target, 4), "data");
         cancel();
         EXPECT_EQ(ReadToEnd(client), "");
         EXPECT_EQ(ReadToEnd(target), "");
       },
       "use of closed network connection\nuse of closed network connection"},
      {"stream reset counts as clean",
       [](tcp::socket& client, tcp::socket& target, auto&) {
         asio::write(target, asio::buffer(std::string("bye")));
         EXPECT_EQ(ReadN(client, 3), "bye");
         target.close();
         EXPECT_EQ(ReadToEnd(client), "");
       },
       "", "stream reset by peer"},
      // Once one side has ended, the other runs on only while it moves bytes.
      {"client silent after the target ended",
       [](tcp::socket& client, tcp::socket& target, auto&) {
         asio::write(target, asio::buffer(std::string("bye")));
         target.shutdown(tcp::socket::shutdown_send);
         EXPECT_EQ(ReadToEnd(client), "bye");
         // The client never closes: the idle limit ends the session.
         EXPECT_EQ(ReadToEnd(target), "");
       },
       "", "", 300ms},
      {"target that never reads after it ended",
       [](tcp::socket& client, tcp::socket& target, auto&) {
         asio::write(target, asio::buffer(std::string("bye")));
         target.shutdown(tcp::socket::shutdown_send);
         EXPECT_EQ(ReadN(client, 3), "bye");
         // Sends until the buffers on the way are full and nothing moves.
         std::string chunk(64 * 1024, 'x');
         boost::system::error_code ec;
         while (!ec) asio::write(client, asio::buffer(chunk), ec);
       },
       "", "", 300ms},
  };

  test::IoPool pool;
  asio::io_context sync;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto strand = pool.strand();
    Leg l1 = MakeLeg(pool, strand, sync);
    Leg l2 = MakeLeg(pool, strand, sync);
    spec::ConnPtr c1 = l1.conn, c2 = l2.conn;
    if (GetParam() == Mode::Copy || !c.targetReadErr.empty()) {
      c1 = std::make_shared<Opaque>(c1);
      c2 = std::make_shared<Opaque>(c2, c.targetReadErr);
    }
    pf::Context ctx = pf::Context::WithCancel(pf::Context::Background());
    auto done = asio::co_spawn(pool.strand(), ForwardConn(ctx, 0, c1, c2, c.halfCloseIdle), asio::use_future);
    c.drive(l1.peer, l2.peer, [&] { ctx.Cancel(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto r = done.get();
    EXPECT_EQ(r ? "" : r.error().Text(), c.want);
    // Both streams are closed when the call returns.
    EXPECT_FALSE(l1.conn->Close());
    EXPECT_FALSE(l2.conn->Close());
  }
}

// The forwarder's way: the splice runs on the strand of both sockets. Bulk
// data in both directions at once arrives whole and in order, also once the
// pipes have grown.
TEST(ForwardConnOwnStrand, BulkBothWays) {
  test::IoPool pool;
  asio::io_context sync;
  auto strand = pool.strand();
  Leg l1 = MakeLeg(pool, strand, sync);
  Leg l2 = MakeLeg(pool, strand, sync);
  auto pattern = [](size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto& ch : s) {
      seed = seed * 1664525u + 1013904223u;
      ch = static_cast<char>(seed >> 24);
    }
    return s;
  };
  const std::string up = pattern(3 << 20, 1), down = pattern(3 << 20, 2);
  auto done = asio::co_spawn(strand, ForwardConn(pf::Context::Background(), 0, l1.conn, l2.conn), asio::use_future);
  auto send = [](tcp::socket& s, const std::string& data) {
    asio::write(s, asio::buffer(data));
    s.shutdown(tcp::socket::shutdown_send);
  };
  std::thread t1(send, std::ref(l1.peer), std::cref(up));
  std::thread t2(send, std::ref(l2.peer), std::cref(down));
  auto gotUp = std::async(std::launch::async, [&] { return ReadToEnd(l2.peer); });
  std::string gotDown = ReadToEnd(l1.peer);
  t1.join();
  t2.join();
  EXPECT_TRUE(gotUp.get() == up);
  EXPECT_TRUE(gotDown == down);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(l1.conn->Close());
  EXPECT_FALSE(l2.conn->Close());
}

// Small writes toward a target that reads nothing at first: what it cannot
// take at once waits for it, and every byte arrives once and in order, also
// across the move from copying to the splice.
TEST(ForwardConnOwnStrand, SlowTargetGetsEveryByteInOrder) {
  test::IoPool pool;
  asio::io_context sync;
  auto strand = pool.strand();
  Leg l1 = MakeLeg(pool, strand, sync);
  Leg l2 = MakeLeg(pool, strand, sync);
  auto done = asio::co_spawn(strand, ForwardConn(pf::Context::Background(), 0, l1.conn, l2.conn), asio::use_future);
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += std::to_string(100000 + i) + std::string(994, static_cast<char>('a' + i % 26));
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size(); off += 1000) {
      asio::write(l1.peer, asio::buffer(sent.data() + off, 1000));
      written += 1000;
    }
    l1.peer.shutdown(tcp::socket::shutdown_send);
  });
  // Less than the sockets between them hold, so the writer never waits on
  // this reader.
  while (written < 128 * 1024 && written < sent.size()) std::this_thread::yield();
  std::string got = ReadToEnd(l2.peer);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  l2.peer.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// Sessions one after another on one thread share its pipes: a pipe that a
// failed session left holding data must never reach the next one.
TEST(ForwardConnOwnStrand, SessionsInTurnKeepOnlyTheirOwnBytes) {
  // As the program does: a splice into a reset socket raises SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  test::IoPool pool(1);
  asio::io_context sync;
  auto strand = pool.strand();
  auto session = [&](const std::function<void(tcp::socket & client, tcp::socket & target)>& drive) {
    Leg l1 = MakeLeg(pool, strand, sync);
    Leg l2 = MakeLeg(pool, strand, sync);
    auto done = asio::co_spawn(strand, ForwardConn(pf::Context::Background(), 0, l1.conn, l2.conn), asio::use_future);
    drive(l1.peer, l2.peer);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    (void)done.get();
  };
  const std::string bulk(1 << 20, 'b');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Small exchanges, then bulk one way (the splice), then small again.
    session([&](tcp::socket& client, tcp::socket& target) {
      asio::write(client, asio::buffer(std::string("hello")));
      EXPECT_EQ(ReadN(target, 5), "hello");
      auto up = std::async(std::launch::async, [&] { return ReadN(target, bulk.size()); });
      asio::write(client, asio::buffer(bulk));
      EXPECT_TRUE(up.get() == bulk);
      asio::write(target, asio::buffer(std::string("ok")));
      EXPECT_EQ(ReadN(client, 2), "ok");
      client.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(ReadToEnd(target), "");
      target.close();
      EXPECT_EQ(ReadToEnd(client), "");
    });
    // Bulk toward a target that stops reading and resets: the pipe of that
    // direction is left holding data.
    session([&](tcp::socket& client, tcp::socket& target) {
      asio::write(client, asio::buffer(std::string(4096, 'x')));
      EXPECT_EQ(ReadN(target, 4096), std::string(4096, 'x'));
      std::thread flood([&] {
        const std::string other(1 << 20, 'f');  // would show up in a later session's bytes
        boost::system::error_code ec;
        for (int i = 0; i < 64 && !ec; ++i) asio::write(client, asio::buffer(other), ec);
      });
      // Held up: the target's queue has data and the client's has more.
      EXPECT_TRUE(pf::test::WaitUntil([&] { return Queued(target, FIONREAD) > 0 && Queued(client, TIOCOUTQ) > 0; }));
      Reset(target);
      flood.join();
      EXPECT_EQ(ReadToEnd(client), "");
    });
  }
}

// Pipe descriptors the process holds (standard streams may be pipes too).
size_t PipeDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:")) ++n;
  }
  return n;
}

// After a load, a thread's pool gives back all but a few pipes once it has
// been quiet for a second: descriptors are not kept for a load that is gone.
TEST(ForwardConnOwnStrand, PipePoolShrinksWhenQuiet) {
  test::IoPool pool(1);
  asio::io_context sync;
  auto strand = pool.strand();
  const size_t before = PipeDescriptors();
  constexpr int kSessions = 20;
  const std::string bulk(256 << 10, 'b');
  std::vector<Leg> legs;
  std::vector<std::future<pf::Status>> done;
  for (int i = 0; i < kSessions; ++i) {
    legs.push_back(MakeLeg(pool, strand, sync));
    legs.push_back(MakeLeg(pool, strand, sync));
    auto& c = legs[legs.size() - 2];
    auto& t = legs.back();
    done.push_back(asio::co_spawn(strand, ForwardConn(pf::Context::Background(), 0, c.conn, t.conn), asio::use_future));
    // Bulk both ways: each direction holds a pipe while the session lives.
    auto up = std::async(std::launch::async, [&] { return ReadN(t.peer, bulk.size()); });
    asio::write(c.peer, asio::buffer(bulk));
    EXPECT_TRUE(up.get() == bulk);
    auto down = std::async(std::launch::async, [&] { return ReadN(c.peer, bulk.size()); });
    asio::write(t.peer, asio::buffer(bulk));
    EXPECT_TRUE(down.get() == bulk);
  }
  for (auto& l : legs) l.peer.close();
  for (auto& d : done) ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
  legs.clear();
  // Two descriptors a pipe; at most 8 pipes stay.
  bool shrunk = false;
  for (int i = 0; i < 200 && !shrunk; ++i) {
    shrunk = PipeDescriptors() <= before + 16;
    if (!shrunk) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shrunk) << PipeDescriptors() << " pipe descriptors open, " << before << " before";
}

INSTANTIATE_TEST_SUITE_P(Paths, ForwardConnTest, ::testing::Values(Mode::Splice, Mode::Copy),
                         [](const auto& info) { return info.param == Mode::Splice ? "Splice" : "Copy"; });

}  // namespace
}  // namespace kelpwire
