#include "kelpwire/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/fd.h"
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
  pf::Status Abort() override { return c_->Abort(); }
  // A stream that tells of its cuts, as an SSH channel does.
  Watching Watch(std::function<void(std::optional<pf::Error>)> seen, bool inputEnd) override {
    return c_->Watch(std::move(seen), inputEnd);
  }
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
  std::atomic<int> closing{0}, established{0}, ended{0}, closedOutcomes{0}, idleEnds{0};
  void DialFailed(const SpliceView&, const pf::Error& e) override { End(pf::Fail(e)); }
  void Established(const SpliceView&) override { ++established; }
  void Closing(const SpliceView&) override { ++closing; }
  void Ended(const SpliceView& v, const pf::Status& st) override {
    if (v.EndedIdle()) ++idleEnds;
    End(st);
  }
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

// How a session closes, from what its directions saw in turn: 'e' d's
// source ended, 'f' d failed, 'i' the half-close limit passed. A source
// that reads as ended once the session failed may be a reset the other
// direction's write took, and is no end to pass on.
TEST(SessionPolicyTest, EndsAndResets) {
  using End = SourceEnd;
  struct Case {
    const char* steps;      // pairs: event, direction
    std::vector<End> ends;  // what each 'e' led to, in turn
    bool reset0, reset1;    // ResetInto(0), ResetInto(1) at the close
  };
  const Case cases[] = {
      {"e0e1", {End::kPassOn, End::kBothEnded}, false, false},
      {"e1", {End::kPassOn}, true, false},
      {"e0f1", {End::kPassOn}, true, true},
      {"f0e1", {End::kOver}, true, true},
      {"e0f1e1", {End::kPassOn, End::kOver}, true, true},
      {"e0i0", {End::kPassOn}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    SessionPolicy p;
    std::vector<End> ends;
    for (const char* s = c.steps; *s; s += 2) {
      const int d = s[1] - '0';
      if (*s == 'e') ends.push_back(p.EndOfSource(d));
      if (*s == 'f') p.Fail(d);
      if (*s == 'i') p.EndIdle();
    }
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(p.ResetInto(0), c.reset0);
    EXPECT_EQ(p.ResetInto(1), c.reset1);
  }
}

// Bytes on their way keep a half-closed session alive: those its peer has
// not taken and those it has not read.
TEST(SessionPolicyTest, SocketOwesBothQueues) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  EXPECT_FALSE(SocketOwes(a.native_handle()));
  EXPECT_FALSE(SocketOwes(b.native_handle()));
  asio::write(a, asio::buffer(std::string("xyz")));
  // Sent bytes leave a's queue once b's kernel has them: then only b owes.
  ASSERT_TRUE(pf::test::WaitUntil([&] { return Queued(b, FIONREAD) == 3; }));
  ASSERT_TRUE(pf::test::WaitUntil([&] { return !SocketOwes(a.native_handle()); }));
  EXPECT_TRUE(SocketOwes(b.native_handle()));
  EXPECT_EQ(ReadN(b, 3), "xyz");
  EXPECT_FALSE(SocketOwes(b.native_handle()));
}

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
      // Bytes a reader has yet to take are owed, not silence.
      {"target that reads late after it ended",
       [](tcp::socket& client, tcp::socket& target, auto&) {
         const std::string up(8 << 20, 'x');
         asio::write(target, asio::buffer(std::string("bye")));
         target.shutdown(tcp::socket::shutdown_send);
         EXPECT_EQ(ReadN(client, 3), "bye");
         std::thread writer([&] {
           boost::system::error_code ec;
           asio::write(client, asio::buffer(up), ec);
           EXPECT_FALSE(ec) << ec.message();
           client.shutdown(tcp::socket::shutdown_send, ec);
         });
         // Longer than the limit: the case itself.
         std::this_thread::sleep_for(2500ms);
         EXPECT_TRUE(ReadToEnd(target) == up);
         writer.join();
       },
       "", "", 1000ms},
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

// Reads until the end: the bytes and how the stream ended (0 for a clean
// end, else the error's number).
std::pair<std::string, int> ReadEnd(tcp::socket& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return {out, n == 0 ? 0 : errno};
  }
}

// A client that half-closes and then reads nothing for longer than the
// limit still gets every byte of a large answer: a direction the reader's
// flow control holds back is owed bytes, not silent.
TEST_P(OwnThread, HalfClosedSlowReaderGetsTheWholeAnswer) {
  std::string answer(32 << 20, '\0');
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>((i * 2654435761u) >> 13);
  Relays relays;
  Session s = relays.Start(GetParam(), 1000ms, "", true);
  asio::write(s.client, asio::buffer(std::string("GET /big\r\n")));
  s.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(s.target), "GET /big\r\n");
  std::thread target([&] {
    boost::system::error_code ec;
    size_t n = asio::write(s.target, asio::buffer(answer), ec);
    EXPECT_FALSE(ec) << ec.message() << " after " << n;
    s.target.close();
  });
  // The reader's pause, longer than the limit, is what the case is about.
  std::this_thread::sleep_for(2500ms);
  auto [got, end] = ReadEnd(s.client);
  target.join();
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_EQ(end, 0) << std::strerror(end);
  ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
}

// Once the answer has all been handed to the client's socket and the target
// stays open and silent, the limit ends the session with a clean end for
// both, after the client got every byte: the reader's pause keeps those
// bytes owed, and the limit counts only the silence after.
TEST_P(OwnThread, LimitEndsOnlyTheSilence) {
  Relays relays;
  const std::string answer(4 << 20, 'a');
  Session s = relays.Start(GetParam(), 1000ms, "", true);
  s.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(s.target), "");
  std::thread target([&] { asio::write(s.target, asio::buffer(answer)); });
  std::this_thread::sleep_for(2500ms);
  auto [got, end] = ReadEnd(s.client);
  target.join();
  EXPECT_TRUE(got == answer) << got.size();
  EXPECT_EQ(end, 0) << std::strerror(end);
  EXPECT_EQ(ReadEnd(s.target).second, 0);
  ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
  if (s.outcome) {
    EXPECT_EQ(s.outcome->idleEnds, 1);
  }
}

// "AAAA", one urgent byte, "BBBB" to an echo target: every byte comes back,
// the urgent one in line, also once the direction has gone over to the
// splice; and so for an urgent byte of the target's.
TEST_P(OwnThread, UrgentByteNeverStallsTheStream) {
  Relays relays;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Session s = relays.Start(GetParam(), kHalfCloseIdle, "", true);
    const bool bulk = round % 2 == 1;
    std::thread echo([&] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(s.target.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        boost::system::error_code ec;
        asio::write(s.target, asio::buffer(buf, static_cast<size_t>(n)), ec);
        if (ec) break;
      }
      s.target.shutdown(tcp::socket::shutdown_send);
    });
    const std::string head = bulk ? std::string(256 << 10, 'h') : std::string();
    int fd = s.client.native_handle();
    auto sendAll = [&](const std::string& b, int flags) {
      for (size_t off = 0; off < b.size();) {
        ssize_t m = ::send(fd, b.data() + off, b.size() - off, flags | MSG_NOSIGNAL);
        ASSERT_GT(m, 0) << std::strerror(errno);
        off += static_cast<size_t>(m);
      }
    };
    auto back = std::async(std::launch::async, [&] { return ReadEnd(s.client); });
    sendAll(head + "AAAA", 0);
    sendAll("!", MSG_OOB);
    sendAll("BBBB", 0);
    s.client.shutdown(tcp::socket::shutdown_send);
    const bool whole = back.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(whole) << "the stream stalled at the urgent byte";
    if (!whole) {
      // Lets the peers' threads go before the case fails.
      boost::system::error_code ec;
      s.client.shutdown(tcp::socket::shutdown_both, ec);
      s.target.shutdown(tcp::socket::shutdown_both, ec);
      s.cancel();
    }
    auto [got, end] = back.get();
    echo.join();
    if (!whole) return;
    EXPECT_TRUE(got == head + "AAAA!BBBB")
        << got.size() << " bytes: " << got.substr(got.size() > 16 ? got.size() - 16 : 0);
    EXPECT_EQ(end, 0);
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(s.done.get());
  }
  {
    Session s = relays.Start(GetParam(), kHalfCloseIdle, "", true);
    int fd = s.target.native_handle();
    ASSERT_EQ(::send(fd, "CCCC", 4, 0), 4);
    ASSERT_EQ(::send(fd, "?", 1, MSG_OOB), 1);
    ASSERT_EQ(::send(fd, "DDDD", 4, 0), 4);
    EXPECT_EQ(ReadN(s.client, 9), "CCCC?DDDD");
  }
}

// Either side's reset reaches the other at once, while the bytes queued
// for that other side (which reads nothing) keep the direction toward it
// waiting to write, so nothing reads the side that resets.
TEST_P(ForwardConnTest, ResetSeenWhileThePeerDrains) {
  ::signal(SIGPIPE, SIG_IGN);
  Relays relays;
  for (bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "the client resets" : "the target resets");
    Session s = relays.Start(GetParam(), kHalfCloseIdle, "", true);
    tcp::socket& resets = clientResets ? s.client : s.target;
    tcp::socket& drains = clientResets ? s.target : s.client;
    asio::write(s.client, asio::buffer(std::string("x")));
    EXPECT_EQ(ReadN(s.target, 1), "x");
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread flood([&] {
      const std::string chunk(64 << 10, 'f');
      while (!stop) {
        ssize_t m = ::send(resets.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (m < 0 && errno != EAGAIN) break;
        if (m > 0) sent += static_cast<size_t>(m);
        if (m < 0) std::this_thread::sleep_for(1ms);
      }
    });
    // The relay has stopped reading the side that floods: nothing more
    // leaves it, nor reaches the other side, for a while.
    size_t lastSent = 0;
    int lastQueued = -1;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(pf::test::WaitUntil([&] {
      const size_t n = sent;
      const int q = Queued(drains, FIONREAD);
      const auto now = std::chrono::steady_clock::now();
      if (n != lastSent || q != lastQueued) {
        lastSent = n;
        lastQueued = q;
        since = now;
        return false;
      }
      return q > 0 && now - since > 300ms;
    }));
    stop = true;
    flood.join();
    Reset(resets);
    ASSERT_TRUE(pf::test::WaitUntil([&] { return s.done.wait_for(0s) == std::future_status::ready; }))
        << "the session waits for its peer to drain";
    (void)s.done.get();
    auto [got, end] = ReadEnd(drains);
    EXPECT_EQ(end, ECONNRESET) << "after " << got.size() << " bytes: " << (end ? std::strerror(end) : "a clean end");
  }
}

// Urgent bytes that reach the forwarder's sockets before the relay starts
// stay in line: a second urgent byte that arrives while the first waits
// unread would otherwise drop the first.
TEST(ForwardConnOwnStrand, UrgentBytesBeforeTheRelayStarts) {
  ::signal(SIGPIPE, SIG_IGN);
  test::IoPool pool;
  asio::io_context sync;
  auto strand = pool.strand();
  Leg l1 = MakeLeg(pool, strand, sync);
  Leg l2 = MakeLeg(pool, strand, sync);
  for (const char* b : {"a", "b"}) ASSERT_EQ(::send(l2.peer.native_handle(), b, 1, MSG_OOB), 1);
  asio::write(l2.peer, asio::buffer(std::string("c")));
  // All three have reached the forwarder's socket before it relays.
  ASSERT_TRUE(pf::test::WaitUntil([&] { return Queued(l2.peer, TIOCOUTQ) == 0; }));
  pf::Context ctx = pf::Context::WithCancel(pf::Context::Background());
  auto done = asio::co_spawn(strand, ForwardConn(ctx, 0, l1.conn, l2.conn), asio::use_future);
  l2.peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(l1.peer), "abc");
  l1.peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(l2.peer), "");
  ASSERT_TRUE(pf::test::WaitUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(done.get());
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

// A target that answers and resets before the splicer has seen its connect
// complete was reached all the same: the client gets the answer, then the
// reset, and the session is not taken for a failed dial (whose close would
// drop the client's bytes and reset its socket unexplained).
TEST(Splicer, TargetResetBeforeItsConnectIsSeen) {
  spec::IoPool io(1);
  asio::io_context sync;
  const auto lo = asio::ip::make_address("127.0.0.1");
  tcp::acceptor front(sync, tcp::endpoint(lo, 0)), back(sync, tcp::endpoint(lo, 0));
  auto outcome = std::make_shared<Outcome>();
  auto group = std::make_shared<SpliceGroup>(io.Executor(), outcome, kHalfCloseIdle);
  auto targets = std::make_shared<const std::vector<tcp::endpoint>>(1, back.local_endpoint());
  auto& ctx = *spec::IoPool::Contexts(&asio::query(io.Executor(), asio::execution::context))[0];
  tcp::socket client(sync);
  client.connect(front.local_endpoint());
  asio::write(client, asio::buffer(std::string(14702, 'c')));
  tcp::socket a = front.accept();
  a.native_non_blocking(true);
  std::promise<void> go;
  auto held = go.get_future().share();
  // The dial starts, then the splicer's thread is held until the target
  // has answered and reset.
  asio::post(ctx, [&, fd = a.release(), held] {
    group->Start(ctx, fd, std::nullopt, std::nullopt, targets, nullptr);
    held.wait();
  });
  tcp::socket target = back.accept();
  asio::write(target, asio::buffer(std::string("answer")));
  Reset(target);
  go.set_value();
  auto [got, end] = ReadEnd(client);
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(end, ECONNRESET) << (end ? std::strerror(end) : "a clean end");
  ASSERT_TRUE(pf::test::WaitUntil([&] { return outcome->ended == 1; }));
  EXPECT_EQ(outcome->established, 1) << "taken for a failed dial";
}

// A listener whose accept queue is full: a dial to it hangs, its SYNs
// dropped.
struct FullBacklog {
  pf::UniqueFd listener, queued;
  tcp::endpoint at;
  FullBacklog() {
    listener = pf::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener.Get(), 0), 0);
    EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
    // The one connection a backlog of 0 queues.
    queued = pf::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(queued.Get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  }
};

// A client that leaves while the dial hangs ends the dial: at once when it
// resets, after the half-close limit when it only ends its side.
TEST(Splicer, ClientLeavingEndsAHangingDial) {
  FullBacklog full;
  Relays relays;
  relays.targets = {full.at};
  {
    Session s = relays.Start(Mode::Splicer);
    Reset(s.client);
    ASSERT_TRUE(pf::test::WaitUntil([&] { return s.done.wait_for(0s) == std::future_status::ready; }))
        << "the dial outlives its client";
    EXPECT_EQ(s.outcome->established, 0);
  }
  {
    Session s = relays.Start(Mode::Splicer, 300ms);
    s.client.close();
    ASSERT_TRUE(pf::test::WaitUntil([&] { return s.done.wait_for(0s) == std::future_status::ready; }))
        << "the dial outlives its client";
    EXPECT_TRUE(s.done.get());
    EXPECT_EQ(s.outcome->idleEnds, 1);
  }
}

// A session that ends while a forked child still holds its sockets (as
// every child does between its fork and its program) leaves nothing of
// itself in the splicer's set: resets that reach those sockets later name
// no freed session.
TEST(Splicer, EndsWhileAChildHoldsItsSockets) {
  Relays relays;
  Session s = relays.Start(Mode::Splicer);
  asio::write(s.client, asio::buffer(std::string("x")));
  EXPECT_EQ(ReadN(s.target, 1), "x");
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  s.client.shutdown(tcp::socket::shutdown_send);
  s.target.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(pf::test::WaitUntil([&] { return s.done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(s.done.get());
  // The relay's sockets live on in the child, so these resets reach them.
  Reset(s.client);
  Reset(s.target);
  // A session on every thread runs each splicer's loop again.
  for (int i = 0; i < 4; ++i) {
    Session t = relays.Start(Mode::Splicer);
    asio::write(t.client, asio::buffer(std::string("y")));
    EXPECT_EQ(ReadN(t.target, 1), "y");
    t.client.shutdown(tcp::socket::shutdown_send);
    t.target.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadToEnd(t.client), "");
    ASSERT_TRUE(pf::test::WaitUntil([&] { return t.done.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(t.done.get());
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// ---- The model: randomized sessions checked byte by byte

// Byte i of the stream a seed names.
uint8_t StreamByte(uint64_t seed, size_t i) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> ((i & 7) * 8));
}

// What one side of a session does: send its stream, then end it.
struct SidePlan {
  enum End { kFin, kReset, kSilent };  // silent: sends, then waits for the end
  uint64_t seed = 0;
  size_t size = 0;
  End end = kFin;
  size_t resetAt = 0;          // bytes sent before a reset
  std::vector<size_t> urgent;  // offsets sent as urgent bytes, ascending
  size_t pauseAt = 0;          // bytes read before the reader pauses
  std::chrono::milliseconds pause{0};
};

struct SessionPlan {
  SidePlan client, target;
  bool stop = false;
  std::chrono::milliseconds stopAfter{0};
  std::chrono::milliseconds idle{0};
};

// How one side saw its session.
struct SideSeen {
  size_t sent = 0, got = 0;
  int end = -1;  // 0 for EOF, else the error's number; -1 when it reset first
  bool writeFailed = false;
  std::string fault;  // a byte that differs, or a stall
};

SessionPlan Draw(std::mt19937_64& rng, bool urgentOk) {
  auto pick = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto upTo = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  auto size = [&] {
    double r = std::uniform_real_distribution<double>(0, 1)(rng);
    return r < 0.4 ? upTo(4096) : r < 0.8 ? 4096 + upTo(256 << 10) : (256 << 10) + upTo(2 << 20);
  };
  SessionPlan p;
  p.idle = 2000ms;
  for (SidePlan* s : {&p.client, &p.target}) {
    s->seed = rng();
    s->size = size();
    if (pick(0.1)) {
      s->end = SidePlan::kReset;
      s->resetAt = upTo(s->size);
    }
    if (urgentOk && s->size > 0 && pick(0.3))
      for (size_t k = 1 + upTo(2); k > 0; --k) s->urgent.push_back(upTo(s->size - 1));
    std::sort(s->urgent.begin(), s->urgent.end());
    s->urgent.erase(std::unique(s->urgent.begin(), s->urgent.end()), s->urgent.end());
    if (pick(0.3)) {
      s->pauseAt = upTo(1 << 20);
      s->pause = std::chrono::milliseconds(pick(0.15) ? 2500 + upTo(500) : upTo(50));
    }
  }
  if (p.target.end == SidePlan::kFin && p.client.end == SidePlan::kFin && pick(0.1)) p.target.end = SidePlan::kSilent;
  if (pick(0.1)) {
    p.stop = true;
    p.stopAfter = std::chrono::milliseconds(upTo(50));
  }
  return p;
}

// One side's loop on its own socket: sends its stream in pieces (urgent
// bytes on their own), reads the peer's and checks each byte, and ends as
// planned. abnormal: a reset or a stop is planned, so writes may fail.
void RunSide(int fd, const SidePlan& me, const SidePlan& peer, bool abnormal, std::mt19937_64 rng, SideSeen& seen,
             const std::atomic<bool>& relayEnded) {
  pf::UniqueFd own(fd);  // closed on the way out: a reset goes at once
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> out(64 << 10);
  uint8_t in[65536];
  size_t nextUrgent = 0;
  bool finSent = false, paused = false;
  const auto deadline = std::chrono::steady_clock::now() + pf::test::kPatience;
  auto pausedUntil = std::chrono::steady_clock::time_point{};
  for (;;) {
    const size_t sendTo = me.end == SidePlan::kReset ? me.resetAt : me.size;
    const bool sending = !seen.writeFailed && seen.sent < sendTo;
    if (me.end == SidePlan::kReset && !sending) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    if (!sending && !finSent && me.end == SidePlan::kFin) {
      finSent = true;
      if (::shutdown(fd, SHUT_WR) != 0 && !abnormal) seen.fault = std::string("shutdown: ") + std::strerror(errno);
    }
    if (seen.end >= 0 && !sending && (me.end != SidePlan::kSilent || relayEnded)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      seen.fault = "stalled: sent " + std::to_string(seen.sent) + ", got " + std::to_string(seen.got);
      return;
    }
    if (!paused && me.pause.count() > 0 && seen.got >= me.pauseAt) {
      paused = true;
      pausedUntil = now + me.pause;
    }
    const bool reading = seen.end < 0 && (pausedUntil == std::chrono::steady_clock::time_point{} || now >= pausedUntil);
    pollfd p{fd, static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, 5);
    if (r <= 0) continue;
    if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(fd, in, sizeof in, 0);
      if (n > 0) {
        for (ssize_t k = 0; k < n; ++k)
          if (in[k] != StreamByte(peer.seed, seen.got + k) && seen.fault.empty())
            seen.fault = "byte " + std::to_string(seen.got + k) + " differs";
        seen.got += static_cast<size_t>(n);
        if (seen.got > peer.size && seen.fault.empty()) seen.fault = "more bytes than sent";
      } else if (n == 0) {
        seen.end = 0;
      } else if (errno != EAGAIN && errno != EINTR) {
        seen.end = errno;
      }
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const bool urgent = nextUrgent < me.urgent.size() && me.urgent[nextUrgent] == seen.sent;
      size_t n =
          urgent ? 1 : std::min(sendTo - seen.sent, 1 + std::uniform_int_distribution<size_t>(0, out.size() - 1)(rng));
      if (!urgent && nextUrgent < me.urgent.size()) n = std::min(n, me.urgent[nextUrgent] - seen.sent);
      for (size_t k = 0; k < n; ++k) out[k] = StreamByte(me.seed, seen.sent + k);
      ssize_t m = ::send(fd, out.data(), n, MSG_NOSIGNAL | (urgent ? MSG_OOB : 0));
      if (m > 0) {
        seen.sent += static_cast<size_t>(m);
        if (urgent) ++nextUrgent;
        if (std::uniform_int_distribution<int>(0, 99)(rng) == 0) std::this_thread::sleep_for(2ms);
      } else if (m < 0 && errno != EAGAIN && errno != EINTR) {
        seen.writeFailed = true;
        if (!abnormal) seen.fault = std::string("send: ") + std::strerror(errno);
        // A socket tells its reset once, to the first call: after it, a
        // read finds only the end.
        if (seen.end < 0 && (errno == ECONNRESET || errno == EPIPE)) seen.end = ECONNRESET;
      }
    }
  }
}

// What the plan allows a receiver to have seen. A clean end only ever
// follows the whole stream; without a reset or a stop, every stream arrives
// whole and ends cleanly.
std::string Judge(const SessionPlan& p, const SidePlan& sender, const SidePlan& receiver, const SideSeen& seen) {
  if (!seen.fault.empty()) return seen.fault;
  if (receiver.end == SidePlan::kReset) return "";  // it left first
  const bool abnormal = p.stop || p.client.end == SidePlan::kReset || p.target.end == SidePlan::kReset;
  if (seen.end == 0 && seen.got != sender.size)
    return "a clean end after " + std::to_string(seen.got) + " of " + std::to_string(sender.size) + " bytes";
  if (!abnormal && (seen.got != sender.size || seen.end != 0))
    return "got " + std::to_string(seen.got) + " of " + std::to_string(sender.size) +
           " bytes, end: " + (seen.end == 0 ? "clean" : std::strerror(seen.end));
  return "";
}

struct ModelTally {
  std::mutex mu;
  size_t sessions = 0, bytes = 0, eofs = 0, resets = 0, left = 0, stops = 0, urgent = 0, idleEnds = 0;
  std::vector<std::string> faults;
};

void RunModelSession(Relays& relays, std::mutex& startMu, Mode mode, uint64_t seed, ModelTally& tally) {
  std::mt19937_64 rng(seed);
  const SessionPlan plan = Draw(rng, mode != Mode::Copy);
  const bool abnormal = plan.stop || plan.client.end == SidePlan::kReset || plan.target.end == SidePlan::kReset;
  std::unique_lock lk(startMu);
  Session s = relays.Start(mode, plan.idle, "", true);
  lk.unlock();
  SideSeen cs, ts;
  std::atomic<bool> relayEnded{false};
  std::thread ct(RunSide, s.client.release(), std::cref(plan.client), std::cref(plan.target), abnormal,
                 std::mt19937_64(rng()), std::ref(cs), std::cref(relayEnded));
  std::thread tt(RunSide, s.target.release(), std::cref(plan.target), std::cref(plan.client), abnormal,
                 std::mt19937_64(rng()), std::ref(ts), std::cref(relayEnded));
  if (plan.stop) {
    std::this_thread::sleep_for(plan.stopAfter);
    s.cancel();
  }
  std::string fault;
  if (!pf::test::WaitUntil([&] { return s.done.wait_for(0s) == std::future_status::ready; }))
    fault = "the relay never ended";
  relayEnded = true;
  ct.join();
  tt.join();
  auto judge = [&](const char* who, const SidePlan& snd, const SidePlan& rcv, const SideSeen& seen) {
    std::string f = Judge(plan, snd, rcv, seen);
    if (!f.empty() && fault.empty()) fault = std::string(who) + ": " + f;
  };
  judge("client", plan.target, plan.client, cs);
  judge("target", plan.client, plan.target, ts);
  std::lock_guard tl(tally.mu);
  ++tally.sessions;
  tally.bytes += cs.got + ts.got;
  for (const auto* seen : {&cs, &ts}) {
    if (seen->end == 0)
      ++tally.eofs;
    else if (seen->end > 0)
      ++tally.resets;
    else
      ++tally.left;
  }
  tally.stops += plan.stop;
  tally.urgent += plan.client.urgent.size() + plan.target.urgent.size();
  if (s.outcome) tally.idleEnds += s.outcome->idleEnds;
  if (!fault.empty()) {
    auto side = [](const SidePlan& p, const SideSeen& seen) {
      static const char* ends[] = {"fin", "reset", "silent"};
      return std::to_string(p.size) + " bytes, " + ends[p.end] +
             (p.end == SidePlan::kReset ? " at " + std::to_string(p.resetAt) : "") + ", " +
             std::to_string(p.urgent.size()) + " urgent" +
             (p.pause.count() > 0
                  ? ", pauses " + std::to_string(p.pause.count()) + " ms at " + std::to_string(p.pauseAt)
                  : "") +
             " (sent " + std::to_string(seen.sent) + ", got " + std::to_string(seen.got) + ", end: " +
             (seen.end < 0    ? "none"
              : seen.end == 0 ? "clean"
                              : std::strerror(seen.end)) +
             ")";
    };
    tally.faults.push_back("seed " + std::to_string(seed) + " (" + ModeName(mode) + "): " + fault + "; client " +
                           side(plan.client, cs) + "; target " + side(plan.target, ts) + (plan.stop ? "; a stop" : ""));
    // At once and unbuffered: a long run cut short still names its faults.
    std::fprintf(stderr, "model fault: %s\n", tally.faults.back().c_str());
  }
  if (tally.sessions % 50000 == 0)
    std::fprintf(stderr, "model %s: %zu sessions, %zu faults\n", ModeName(mode).c_str(), tally.sessions,
                 tally.faults.size());
}

size_t EnvCount(const char* name, size_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}

// Randomized sessions of every path against the model: sizes both ways,
// reader pauses, either side's clean end or reset, urgent bytes, a stop
// mid-stream. PF_MODEL_SESSIONS and PF_MODEL_SEED set a longer run
// (bench/model-run).
class Model : public ::testing::TestWithParam<Mode> {};

TEST_P(Model, EveryByteAndEveryEnd) {
  ::signal(SIGPIPE, SIG_IGN);
  const size_t sessions = EnvCount("PF_MODEL_SESSIONS", 120);
  const uint64_t base =
      EnvCount("PF_MODEL_SEED", 20261217) * 1000003 + static_cast<uint64_t>(GetParam()) + EnvCount("PF_MODEL_FIRST", 0);
  const size_t parallel = EnvCount("PF_MODEL_PARALLEL", 8);
  Relays relays;
  std::mutex startMu;  // Relays starts one session at a time
  ModelTally tally;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < parallel; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < sessions;) {
        RunModelSession(relays, startMu, GetParam(), base + i, tally);
      }
    });
  for (auto& w : workers) w.join();
  std::printf(
      "model %s: %zu sessions, %zu bytes checked, ends: %zu clean, %zu reset, %zu sides that left first; "
      "%zu stops, %zu urgent bytes, %zu ended by the idle limit; %zu faults\n",
      ModeName(GetParam()).c_str(), tally.sessions, tally.bytes, tally.eofs, tally.resets, tally.left, tally.stops,
      tally.urgent, tally.idleEnds, tally.faults.size());
  for (size_t i = 0; i < tally.faults.size() && i < 20; ++i) ADD_FAILURE() << tally.faults[i];
}

INSTANTIATE_TEST_SUITE_P(Paths, Model, ::testing::Values(Mode::Splice, Mode::Copy, Mode::Splicer),
                         [](const auto& info) { return ModeName(info.param); });

INSTANTIATE_TEST_SUITE_P(Paths, ForwardConnTest, ::testing::Values(Mode::Splice, Mode::Copy, Mode::Splicer),
                         [](const auto& info) { return ModeName(info.param); });
INSTANTIATE_TEST_SUITE_P(Paths, OwnThread, ::testing::Values(Mode::Splice, Mode::Splicer),
                         [](const auto& info) { return ModeName(info.param); });

}  // namespace
}  // namespace kelpwire
