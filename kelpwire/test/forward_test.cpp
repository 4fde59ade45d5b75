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
#include "kelpwire/spec/io_pool.h"
#include "kelpwire/spec/system.h"
#include "kelpwire/splicer.h"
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

// The relays under test: ForwardConn on kernel sockets (the splice), on
// streams it cannot see through (copying), and the I/O threads' splicer.
enum class Mode { Splice, Copy, Splicer };

std::string ModeName(Mode m) { return m == Mode::Splice ? "Splice" : m == Mode::Copy ? "Copy" : "Splicer"; }

// What the splicer tells of its sessions; done gives the first outcome.
struct Outcome final : SpliceOwner {
  std::promise<pf::Status> done;
  std::atomic<int> closing{0}, established{0}, ended{0}, closedOutcomes{0};
  void DialFailed(const SpliceView&, const pf::Error& e) override { End(pf::Fail(e)); }
  void Established(const SpliceView&) override { ++established; }
  void Closing(const SpliceView&) override { ++closing; }
  void Ended(const SpliceView&, const pf::Status& st) override { End(st); }
  void End(const pf::Status& st) {
    if (!st && st.error().Is(pf::ErrKind::Closed)) ++closedOutcomes;
    if (ended++ == 0) done.set_value(st);
  }
};

// One relay between two test peers: the client's and the target's sockets
// and the relay's outcome.
struct Session {
  tcp::socket client, target;
  std::future<pf::Status> done;
  std::function<void()> cancel;
  spec::ConnPtr c1, c2;  // ForwardConn's streams (none for the splicer)
  std::shared_ptr<Outcome> outcome;
};

// Runs relays of every mode. The splicer's sessions need the product's I/O
// pool, one context a thread.
class Relays {
 public:
  explicit Relays(int threads = 4) : pool_(threads), io_(threads) {}

  // ownStrand: ForwardConn runs on its sockets' strand, as the forwarders
  // run it (else on a strand of its own).
  Session Start(Mode m, std::chrono::milliseconds idle = kHalfCloseIdle, const std::string& targetReadErr = "",
                bool ownStrand = false) {
    if (m == Mode::Splicer) return StartSplicer(idle);
    auto strand = ownStrand ? strand_ : pool_.strand();
    Leg l1 = MakeLeg(pool_, strand_, sync_);
    Leg l2 = MakeLeg(pool_, strand_, sync_);
    spec::ConnPtr c1 = l1.conn, c2 = l2.conn;
    if (m == Mode::Copy || !targetReadErr.empty()) {
      c1 = std::make_shared<Opaque>(c1);
      c2 = std::make_shared<Opaque>(c2, targetReadErr);
    }
    pf::Context ctx = pf::Context::WithCancel(pf::Context::Background());
    auto done = asio::co_spawn(strand, ForwardConn(ctx, 0, c1, c2, idle), asio::use_future);
    return {
        std::move(l1.peer), std::move(l2.peer), std::move(done), [ctx] { ctx.Cancel(); }, l1.conn, l2.conn, nullptr};
  }

  // Splicer sessions take their targets from here.
  std::vector<tcp::endpoint> targets;

 private:
  Session StartSplicer(std::chrono::milliseconds idle) {
    tcp::acceptor front(sync_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor back(sync_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(sync_);
    client.connect(front.local_endpoint());
    tcp::socket accepted = front.accept();
    accepted.native_non_blocking(true);
    auto remote = accepted.remote_endpoint();
    auto local = accepted.local_endpoint();
    auto outcome = std::make_shared<Outcome>();
    auto group = std::make_shared<SpliceGroup>(io_.Executor(), outcome, idle);
    auto ts = std::make_shared<std::vector<tcp::endpoint>>(targets);
    if (ts->empty()) ts->push_back(back.local_endpoint());
    group->Start(NextContext(), accepted.release(), local, remote, ts, nullptr);
    tcp::socket target(sync_);
    if (targets.empty()) target = back.accept();
    return {std::move(client),
            std::move(target),
            outcome->done.get_future(),
            [group] { group->Close(); },
            nullptr,
            nullptr,
            outcome};
  }
  asio::io_context& NextContext() {
    auto ctxs = spec::IoPool::Contexts(&asio::query(io_.Executor(), asio::execution::context));
    return *ctxs[next_++ % ctxs.size()];
  }

  test::IoPool pool_;
  spec::IoPool io_;
  asio::io_context sync_;
  asio::any_io_executor strand_ = pool_.strand();
  size_t next_ = 0;
};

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

  Relays relays;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a relayed stream can be reset as a stream.
    if (GetParam() == Mode::Splicer && !c.targetReadErr.empty()) continue;
    Session s = relays.Start(GetParam(), c.halfCloseIdle, c.targetReadErr);
    c.drive(s.client, s.target, s.cancel);
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    auto r = s.done.get();
    EXPECT_EQ(r ? "" : r.error().Text(), c.want);
    // Both streams are closed when the call returns.
    if (s.c1) {
      EXPECT_FALSE(s.c1->Close());
      EXPECT_FALSE(s.c2->Close());
    }
  }
}

// The forwarders' ways: ForwardConn on the strand of both sockets, and the
// splicer.
class OwnThread : public ::testing::TestWithParam<Mode> {};

// Bulk data in both directions at once arrives whole and in order, also
// once the pipes have grown.
TEST_P(OwnThread, BulkBothWays) {
  Relays relays;
  Session s = relays.Start(GetParam(), kHalfCloseIdle, "", true);
  auto pattern = [](size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto& ch : s) {
      seed = seed * 1664525u + 1013904223u;
      ch = static_cast<char>(seed >> 24);
    }
    return s;
  };
  const std::string up = pattern(3 << 20, 1), down = pattern(3 << 20, 2);
  auto send = [](tcp::socket& s, const std::string& data) {
    asio::write(s, asio::buffer(data));
    s.shutdown(tcp::socket::shutdown_send);
  };
  std::thread t1(send, std::ref(s.client), std::cref(up));
  std::thread t2(send, std::ref(s.target), std::cref(down));
  auto gotUp = std::async(std::launch::async, [&] { return ReadToEnd(s.target); });
  std::string gotDown = ReadToEnd(s.client);
  t1.join();
  t2.join();
  EXPECT_TRUE(gotUp.get() == up);
  EXPECT_TRUE(gotDown == down);
  ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
  auto r = s.done.get();
  EXPECT_TRUE(r) << r.error().Text();
  if (s.c1) {
    EXPECT_FALSE(s.c1->Close());
    EXPECT_FALSE(s.c2->Close());
  }
}

// Small writes toward a target that reads nothing at first: what it cannot
// take at once waits for it, and every byte arrives once and in order, also
// across the move from copying to the splice.
TEST_P(OwnThread, SlowTargetGetsEveryByteInOrder) {
  Relays relays;
  Session s = relays.Start(GetParam(), kHalfCloseIdle, "", true);
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += std::to_string(100000 + i) + std::string(994, static_cast<char>('a' + i % 26));
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size(); off += 1000) {
      asio::write(s.client, asio::buffer(sent.data() + off, 1000));
      written += 1000;
    }
    s.client.shutdown(tcp::socket::shutdown_send);
  });
  // Less than the sockets between them hold, so the writer never waits on
  // this reader.
  while (written < 128 * 1024 && written < sent.size()) std::this_thread::yield();
  std::string got = ReadToEnd(s.target);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  s.target.close();
  ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
}

// Sessions one after another on one thread share its pipes: a pipe that a
// failed session left holding data must never reach the next one.
TEST_P(OwnThread, SessionsInTurnKeepOnlyTheirOwnBytes) {
  // As the program does: a splice into a reset socket raises SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  Relays relays(1);
  auto session = [&](const std::function<void(tcp::socket & client, tcp::socket & target)>& drive) {
    Session s = relays.Start(GetParam(), kHalfCloseIdle, "", true);
    drive(s.client, s.target);
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    (void)s.done.get();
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
  bool shrunk = pf::test::WaitUntil([&] { return PipeDescriptors() <= before + 16; });
  EXPECT_TRUE(shrunk) << PipeDescriptors() << " pipe descriptors open, " << before << " before";
}

uint16_t RefusedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // nobody listens once a closes
}

// The first address that takes the connection carries the session; with
// none, the owner hears of the first failure and the client's connection
// ends.
TEST(Splicer, DialsAddressesInTurn) {
  Relays relays;
  asio::io_context io;
  const auto lo = asio::ip::make_address("127.0.0.1");
  const uint16_t dead = RefusedPort();
  tcp::acceptor live(io, tcp::endpoint(lo, 0));
  relays.targets = {tcp::endpoint(lo, dead), live.local_endpoint()};
  Session s = relays.Start(Mode::Splicer);
  tcp::socket target = live.accept();
  asio::write(s.client, asio::buffer(std::string("hi")));
  EXPECT_EQ(ReadN(target, 2), "hi");
  s.client.close();
  EXPECT_EQ(ReadToEnd(target), "");
  target.close();
  ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
  EXPECT_EQ(s.outcome->established, 1);

  relays.targets = {tcp::endpoint(lo, dead), tcp::endpoint(lo, RefusedPort())};
  Session f = relays.Start(Mode::Splicer);
  ASSERT_EQ(f.done.wait_for(10s), std::future_status::ready);
  auto r = f.done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(dead) + ": connect: connection refused");
  EXPECT_EQ(ReadToEnd(f.client), "");
  EXPECT_EQ(f.outcome->established, 0);
}

// Close ends every open session of the group, each heard of once, and a
// session started after it ends at once without a word.
TEST(Splicer, CloseEndsTheGroup) {
  spec::IoPool io(2);
  asio::io_context sync;
  const auto lo = asio::ip::make_address("127.0.0.1");
  tcp::acceptor front(sync, tcp::endpoint(lo, 0)), back(sync, tcp::endpoint(lo, 0));
  auto outcome = std::make_shared<Outcome>();
  auto group = std::make_shared<SpliceGroup>(io.Executor(), outcome, kHalfCloseIdle);
  auto targets = std::make_shared<const std::vector<tcp::endpoint>>(1, back.local_endpoint());
  auto ctxs = spec::IoPool::Contexts(&asio::query(io.Executor(), asio::execution::context));
  auto start = [&](asio::io_context& ctx) {
    tcp::socket client(sync);
    client.connect(front.local_endpoint());
    tcp::socket a = front.accept();
    a.native_non_blocking(true);
    group->Start(ctx, a.release(), std::nullopt, std::nullopt, targets, nullptr);
    return client;
  };
  // Several sessions on each thread, among sessions of another group.
  auto other = std::make_shared<Outcome>();
  auto otherGroup = std::make_shared<SpliceGroup>(io.Executor(), other, kHalfCloseIdle);
  std::vector<tcp::socket> clients, peers;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(start(*ctxs[i % 2]));
    peers.push_back(back.accept());
    asio::write(clients.back(), asio::buffer(std::string("x")));
    EXPECT_EQ(ReadN(peers.back(), 1), "x");
  }
  tcp::socket bystander(sync);
  bystander.connect(front.local_endpoint());
  {
    tcp::socket a = front.accept();
    a.native_non_blocking(true);
    otherGroup->Start(*ctxs[0], a.release(), std::nullopt, std::nullopt, targets, nullptr);
  }
  tcp::socket bystanderPeer = back.accept();
  group->Close();
  ASSERT_TRUE(pf::test::WaitUntil([&] { return outcome->ended == 6; })) << outcome->ended << " of 6 ended";
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(ReadToEnd(clients[i]), "") << i;
    EXPECT_EQ(ReadToEnd(peers[i]), "") << i;
  }
  EXPECT_EQ(outcome->closedOutcomes, 6);
  group->Close();
  EXPECT_EQ(outcome->closing, 6);
  // The other group's session goes on.
  asio::write(bystander, asio::buffer(std::string("still")));
  EXPECT_EQ(ReadN(bystanderPeer, 5), "still");
  EXPECT_EQ(other->closing, 0);

  tcp::socket late = start(*ctxs[1]);
  EXPECT_EQ(ReadToEnd(late), "");
  EXPECT_EQ(outcome->established, 6);
  otherGroup->Close();
  EXPECT_EQ(ReadToEnd(bystander), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, ForwardConnTest, ::testing::Values(Mode::Splice, Mode::Copy, Mode::Splicer),
                         [](const auto& info) { return ModeName(info.param); });
INSTANTIATE_TEST_SUITE_P(Paths, OwnThread, ::testing::Values(Mode::Splice, Mode::Splicer),
                         [](const auto& info) { return ModeName(info.param); });

}  // namespace
}  // namespace kelpwire
