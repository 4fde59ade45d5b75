// The relay client against the relay double.
#include "kelpwire/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/test/wait.h"
#include "kelpwire/spec/system.h"
#include "kelpwire/test/util.h"
#include "kelpwire/udp_bind_conn.h"
#include "tests/relaydouble/relay_double.h"

namespace kelpwire::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using relaydouble::Options;
using relaydouble::RelayDouble;
using relaydouble::Silence;
using test::Bytes;
using test::Hex;

// The coroutine reads url through the closure, so the factory object has to outlive the awaitable
// it returned. The answer is the same on each call, so asking again can't lead a client to another
// relay.
AddrFactor Fixed(std::string url) {
  return [url]() -> asio::awaitable<pf::Result<std::string>> { co_return url; };
}

// The system stack, counting the dials that go through it.
class CountingStack final : public spec::Netstack {
 public:
  // Atomic because the dial runs on a pool thread while the test's own thread reads the count.
  std::atomic<int> dials{0};
  std::vector<std::string> dialed;
  asio::awaitable<pf::Result<spec::ConnPtr>> DialContext(pf::Context ctx, std::string network,
                                                         std::string address) override {
    // Counted before the attempt, so a refused dial counts too; the dead relay rows below depend
    // on that.
    ++dials;
    dialed.push_back(address);
    co_return co_await sys_.DialContext(ctx, network, address);
  }
  // Forwarded without touching dials, which therefore measures DialContext alone. This is a plain
  // function that returns the inner awaitable, so n and a are gone when that one is awaited.
  asio::awaitable<pf::Result<spec::ListenerPtr>> Listen(pf::Context ctx, std::string n, std::string a) override {
    return sys_.Listen(ctx, n, a);
  }
  asio::awaitable<pf::Result<spec::PacketConnPtr>> ListenPacket(pf::Context ctx, std::string n,
                                                                std::string a) override {
    return sys_.ListenPacket(ctx, n, a);
  }

 private:
  spec::SystemNetstack sys_;
};

// Success becomes "ok", so one EXPECT_EQ covers both outcomes and a mismatch prints the error
// itself.
std::string ErrText(const auto& r) { return r ? std::string("ok") : r.error().Text(); }

// A port on 127.0.0.1 where nothing listens.
std::string DeadAddress() {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor closes when the function returns, after
  // the text is built, and from then on a connect to that port is refused.
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, and so its own pool. The pool outlives the locals of the test
  // body, so relays, clients and connections are destroyed while it still exists.
  test::IoPool pool_;
};

TEST_F(ClientTest, HandshakeFailures) {
  // Each row changes one answer of the double, so the handshake stops at a different step.
  // replyCode maps a request's command byte to the code sent back: {1, 5} refuses command 1 with
  // code 5. Code 12 has no text of its own, so its number is printed.
  struct Case {
    std::string name;
    Options opts;
    std::string want;
  } cases[] = {
      {"greeting version", {.greetVersion = 4}, "unexpected protocol version 4"},
      {"no acceptable method", {.method = 255}, "no acceptable authentication methods 255"},
      {"other method", {.method = 2}, "authentication method not supported 2"},
      {"reply version", {.replyVersion = 4}, "unexpected protocol version 4"},
      {"refused", {.replyCode = {{1, 5}}}, "unknown error connection refused"},
      {"unknown code", {.replyCode = {{1, 12}}}, "unknown error unknown code: 12"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayDouble relay(c.opts);
    auto cl = NewClient(Fixed(relay.Url()));
    auto r = pool_.Run(cl->DialContext(pf::Context::Background(), "tcp", "10.1.2.3:8080"));
    EXPECT_EQ(ErrText(r), c.want);
  }
}

TEST_F(ClientTest, RequestBytesOnTheWire) {
  // All three commands used here are refused, so each exchange ends with the request and the
  // recording holds the greeting and the request alone. The calls run one after another, which
  // makes got[i] the bytes of the i-th call.
  RelayDouble relay({.replyCode = {{1, 5}, {0xE2, 5}, {0xE3, 5}}});
  auto cl = NewClient(Fixed(relay.Url()));
  auto bg = pf::Context::Background();
  (void)pool_.Run(cl->DialContext(bg, "tcp", "10.1.2.3:8080"));
  (void)pool_.Run(cl->DialContext(bg, "udp", "10.0.0.2:53"));
  (void)pool_.Run(cl->ListenPacket(bg, "udp", ":0"));
  (void)pool_.Run(cl->DialContext(bg, "unix", "/run/app.sock"));
  auto got = relay.Received();
  ASSERT_EQ(got.size(), 4u);
  // The first three bytes are the greeting: version 5, one method, method 0. The request follows:
  // version, command 1, a zero byte, address type 1, four address bytes and the port high byte
  // first, where 1F 90 is 8080.
  EXPECT_EQ(Hex(got[0]), "05 01 00 05 01 00 01 0A 01 02 03 1F 90");
  EXPECT_EQ(Hex(got[1]), "05 01 00 05 E2 00 01 0A 00 00 02 00 35");
  EXPECT_EQ(Hex(got[2]), "05 01 00 05 E3 00 01 00 00 00 00 00 00");
  // A network that is neither TCP nor UDP travels as an ordinary command 1 with address type 3, a
  // host name. 0x20 is its length, 32 characters, and the port is 0.
  EXPECT_EQ(Hex(got[3]), "05 01 00 05 01 00 03 20 " + Hex("dW5peA.L3J1bi9hcHAuc29jaw.custom") + " 00 00");
}

TEST_F(ClientTest, SilentRelayIsBoundedByTheContext) {
  // One round for each reply the client waits for, since a limit applied only to the connect or to
  // the first reply would hang in the other.
  for (Silence s : {Silence::Greeting, Silence::Request}) {
    RelayDouble relay({.silence = s});
    auto cl = NewClient(Fixed(relay.Url()));
    // Long enough that the loopback connect to the relay always completes
    // first, even on a loaded machine: the limit must run out in the silence.
    auto ctx = pf::Context::WithTimeout(pf::Context::Background(), 2s);
    auto r = pool_.Run(cl->DialContext(ctx, "tcp", "10.1.2.3:80"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    // Callers may test the kind instead of the text, so both are pinned.
    EXPECT_TRUE(r.error().Is(pf::ErrKind::Timeout));
  }
}

TEST_F(ClientTest, FactoryIsAskedAgainOnlyAfterAFailedDial) {
  RelayDouble relay;
  uint16_t echo = test::StartTcpEcho(pool_);
  std::string target = "127.0.0.1:" + std::to_string(echo);
  std::string dead = DeadAddress();

  struct Case {
    std::string name;
    std::vector<std::string> answers;  // the factory's successive URLs
    // Totals for the whole row, including the second request made after a success. With a dead
    // relay and a new answer there are 2 factory calls and 3 dials: the refused one, the retry at
    // the new relay, and the second request, which goes straight to the cached relay. With the
    // same dead answer twice, the second call brings nothing new and the count stays at 1 dial.
    int wantCalls, wantDials;
    std::string want;  // "ok", or a prefix of the error
  } cases[] = {
      {"working relay is cached", {relay.Url()}, 1, 2, "ok"},
      {"dead relay, same answer: no second dial",
       {"socks5://" + dead, "socks5://" + dead},
       2,
       1,
       "dial tcp " + dead + ": connect: connection refused"},
      {"dead relay, new answer: dial again", {"socks5://" + dead, relay.Url()}, 2, 3, "ok"},
      {"unsupported scheme dials nothing", {"http://" + relay.Address()}, 1, 0, "unsupported protocol 'http'"},
      {"no port: cached as written",
       {"socks5://127.0.0.1"},
       2,
       1,
       "dial tcp: address 127.0.0.1: missing port in address"},
      {"unparsable", {"::"}, 1, 0, "parse \"::\": missing protocol scheme"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the factory, which moves into the client, so that the test can still read the
    // count. Atomic because the factory runs on the pool.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto stack = std::make_shared<CountingStack>();
    auto cl = NewClientWithStack(
        [calls, answers = c.answers]() -> asio::awaitable<pf::Result<std::string>> {
          int i = (*calls)++;
          // Calls past the end repeat the last answer: in the row without a port, call 1 gives
          // min(1, 0) = 0, the same URL again. The list must not be empty, or size() - 1 would
          // wrap around.
          co_return answers[std::min<size_t>(i, answers.size() - 1)];
        },
        stack);
    EXPECT_EQ(*calls, 0);  // building contacts nothing
    auto r = pool_.Run(cl->DialContext(pf::Context::Background(), "tcp", target));
    if (r) {
      // The next request reuses the cached relay.
      auto r2 = pool_.Run(cl->DialContext(pf::Context::Background(), "tcp", target));
      EXPECT_TRUE(r2) << ErrText(r2);
    }
    // Only as many characters as want has are compared, so a row may give just the start of a long
    // error. An error shorter than want still fails.
    EXPECT_EQ(r ? "ok" : r.error().Text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(*calls, c.wantCalls);
    EXPECT_EQ(stack->dials, c.wantDials);
  }
}

// The network name alone decides these refusals, before any connection to the relay. "unix" is
// refused for Listen although DialContext takes it as a custom network in the next test.
TEST_F(ClientTest, UnsupportedNetworksContactNothing) {
  RelayDouble relay;
  auto cl = NewClient(Fixed(relay.Url()));
  auto bg = pf::Context::Background();
  EXPECT_EQ(ErrText(pool_.Run(cl->ListenPacket(bg, "tcp", ":0"))), "unsupported network \"tcp\"");
  EXPECT_EQ(ErrText(pool_.Run(cl->Listen(bg, "udp", ":0"))), "unsupported network \"udp\"");
  EXPECT_EQ(ErrText(pool_.Run(cl->Listen(bg, "unix", "/x"))), "unsupported network \"unix\"");
  EXPECT_EQ(relay.Connections(), 0);
}

TEST_F(ClientTest, CustomNetworkCarriesItsAddress) {
  RelayDouble relay;  // echoes custom connections
  auto cl = NewClient(Fixed(relay.Url()));
  // The lambda captures by reference, which holds because Run blocks until the coroutine has
  // finished. Checks inside are EXPECT, as ASSERT contains a plain return that a coroutine can't
  // have.
  auto got = pool_.Run([&]() -> asio::awaitable<std::string> {
    auto c = co_await cl->DialContext(pf::Context::Background(), "unix", "/run/app.sock");
    if (!c) co_return c.error().Text();
    // Both ends report the custom address that was asked for, not the endpoints of the TCP
    // connection to the relay.
    EXPECT_EQ((*c)->RemoteAddr(), (spec::Addr{"unix", "/run/app.sock"}));
    EXPECT_EQ((*c)->LocalAddr(), (spec::Addr{"unix", "/run/app.sock"}));
    (void)co_await (*c)->Write(Bytes("echo me"));
    std::vector<uint8_t> b(7);
    auto r = co_await spec::ReadFull(**c, b);
    (void)(*c)->Close();
    if (!r) co_return r.error().Text();
    co_return test::Str(b);
  }());
  EXPECT_EQ(got, "echo me");
  ASSERT_EQ(relay.Requests().size(), 1u);
  // The relay recovered both parts from the host name in the request, so the encoding survives the
  // round trip.
  EXPECT_EQ(relay.Requests()[0].customNetwork, "unix");
  EXPECT_EQ(relay.Requests()[0].customAddress, "/run/app.sock");
}

// Connects a plain peer to a listener's reported port, once the relay has
// bound it for the pending Accept.
tcp::socket ConnectPeer(asio::io_context& io, const spec::Addr& at) {
  auto hp = spec::SplitHostPort(at.String());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(hp.value().second));
  for (auto until = std::chrono::steady_clock::now() + pf::test::kPatience;;) {
    // A new socket for each attempt, because one whose connect failed can't be relied on for
    // another try.
    tcp::socket peer(io);
    boost::system::error_code ec;
    peer.connect(ep, ec);
    // Once the time is up the socket is returned unconnected, so success isn't guaranteed to the
    // caller.
    if (!ec || std::chrono::steady_clock::now() >= until) return peer;
    std::this_thread::sleep_for(10ms);
  }
}

// Listen sends the first bind request itself and the first Accept uses it up; the second Accept
// has to send its own. Two accepts therefore make two requests in all, and the second must name
// the port already reported, or peers holding that address would miss it.
TEST_F(ClientTest, ListenerBindsOncePerAcceptAtTheReportedAddress) {
  RelayDouble relay;
  auto cl = NewClient(Fixed(relay.Url()));
  auto l = pool_.Run(cl->Listen(pf::Context::Background(), "tcp", "127.0.0.1:0"));
  ASSERT_TRUE(l) << l.error().Text();
  spec::Addr bound = (*l)->Address();
  EXPECT_EQ(relay.Requests().size(), 1u);  // bound before Listen returned
  asio::io_context io;
  for (int i = 0; i < 2; ++i) {
    // Accept has to be pending while this thread connects the peer, so it is spawned and not
    // awaited through Run.
    auto accepted = asio::co_spawn(pool_.strand(), (*l)->Accept(), asio::use_future);
    tcp::socket peer = ConnectPeer(io, bound);
    auto c = accepted.get();
    ASSERT_TRUE(c) << c.error().Text();
    // The peer's real address, passed on by the relay, rather than the relay's own.
    EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
    EXPECT_EQ((*c)->LocalAddr().String(), bound.String());
    asio::write(peer, asio::buffer(std::string("hi")));
    auto got = pool_.Run([&]() -> asio::awaitable<std::string> {
      std::vector<uint8_t> b(2);
      auto r = co_await spec::ReadFull(**c, b);
      if (!r) co_return r.error().Text();
      co_return test::Str(b);
    }());
    EXPECT_EQ(got, "hi");
    (void)(*c)->Close();
  }
  auto reqs = relay.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request left the port open, and the second asks for the one the relay had chosen.
  EXPECT_EQ(reqs[0].port, 0);
  EXPECT_EQ("127.0.0.1:" + std::to_string(reqs[1].port), bound.String());
  (void)(*l)->Close();
}

TEST_F(ClientTest, CustomListenerAsksForTheReportedCustomAddress) {
  RelayDouble relay;
  auto cl = NewClient(Fixed(relay.Url()));
  auto l = pool_.Run(cl->Listen(pf::Context::Background(), "vnet", "0.0.0.0:0"));
  ASSERT_TRUE(l) << l.error().Text();
  spec::Addr bound = (*l)->Address();
  EXPECT_EQ(bound.network, "vnet");
  asio::io_context io;
  // This Accept takes the bind that Listen made, so the double has still seen one request until
  // the next Accept starts.
  auto accepted = asio::co_spawn(pool_.strand(), (*l)->Accept(), asio::use_future);
  tcp::socket peer = ConnectPeer(io, bound);
  auto c = accepted.get();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->LocalAddr(), bound);
  (void)(*c)->Close();
  // The next bind asks for what the relay reported.
  auto next = asio::co_spawn(pool_.strand(), (*l)->Accept(), asio::use_future);
  (void)pf::test::WaitUntil([&] { return !(relay.Requests().size() < 2); });
  auto reqs = relay.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].customNetwork, "vnet");
  EXPECT_EQ(reqs[1].customAddress, bound.String());
  (void)(*l)->Close();
  // No peer ever connects for this Accept, so get() would block if the listener weren't closed
  // first.
  EXPECT_EQ(ErrText(next.get()), "use of closed network connection");
}

TEST_F(ClientTest, ListenerFailuresAndClose) {
  {
    // Command 2 is the bind. Listen waits for its reply, so the refusal comes out of Listen and
    // not out of a later Accept.
    RelayDouble relay({.replyCode = {{2, 2}}});
    auto cl = NewClient(Fixed(relay.Url()));
    auto l = pool_.Run(cl->Listen(pf::Context::Background(), "tcp", "127.0.0.1:0"));
    EXPECT_EQ(ErrText(l), "unknown error connection not allowed by ruleset");
  }
  {
    // Close before any Accept releases the first request's connection.
    RelayDouble relay;
    auto cl = NewClient(Fixed(relay.Url()));
    auto l = pool_.Run(cl->Listen(pf::Context::Background(), "tcp", "127.0.0.1:0"));
    ASSERT_TRUE(l);
    EXPECT_TRUE((*l)->Close());
    // Closing again must succeed as well.
    EXPECT_TRUE((*l)->Close());
    EXPECT_EQ(ErrText(pool_.Run((*l)->Accept())), "use of closed network connection");
    // The Accept after Close failed without sending a bind of its own.
    EXPECT_EQ(relay.Requests().size(), 1u);
  }
  {
    // Close while an Accept waits for its peer; and the end of the
    // listener's context does the same.
    RelayDouble relay({.silence = Silence::SecondBindReply});
    auto cl = NewClient(Fixed(relay.Url()));
    for (bool viaContext : {false, true}) {
      SCOPED_TRACE(viaContext ? "context" : "close");
      auto ctx = pf::Context::WithCancel(pf::Context::Background());
      auto l = pool_.Run(cl->Listen(ctx, "tcp", "127.0.0.1:0"));
      ASSERT_TRUE(l) << l.error().Text();
      auto accepted = asio::co_spawn(pool_.strand(), (*l)->Accept(), asio::use_future);
      // Shows that Accept is really waiting; had it failed early, the checks below would credit
      // that to the close or the cancel.
      EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);
      if (viaContext)
        ctx.Cancel();
      else
        (void)(*l)->Close();
      // Checked before get(), which would otherwise block the test for good if the Accept were
      // never released.
      ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(ErrText(accepted.get()), "use of closed network connection");
    }
  }
}

// A plain UDP socket standing in for the far peer of a datagram relay.
struct UdpPeer {
  asio::io_context io;
  // Declared after io, which it is built on. Only blocking calls are made on it, so io never has
  // to run.
  udp::socket s{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::endpoint ep() { return s.local_endpoint(); }
  std::pair<std::string, udp::endpoint> Recv() {
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::string b(70000, '\0');
    udp::endpoint from;
    size_t n = s.receive_from(asio::buffer(b), from);
    b.resize(n);
    return {b, from};
  }
};

TEST_F(ClientTest, ConnectUdpFramesBothWays) {
  RelayDouble relay;
  auto cl = NewClient(Fixed(relay.Url()));
  UdpPeer peer;
  std::string target = spec::EndpointString(peer.ep());
  auto c = pool_.Run(cl->DialContext(pf::Context::Background(), "udp", target));
  ASSERT_TRUE(c) << c.error().Text();
  // DialContext returns the general connection type, while ReadFrom, which also gives the source,
  // is reached through this one.
  auto bc = std::dynamic_pointer_cast<UDPBindConn>(*c);
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->RemoteAddr().String(), target);
  auto w = pool_.Run((*c)->Write(Bytes("query")));
  ASSERT_TRUE(w) << w.error().Text();
  // The datagram's source is the relay's UDP socket, and the answer has to go there to reach the
  // client.
  auto [payload, relayEp] = peer.Recv();
  EXPECT_EQ(payload, "query");
  // The reply comes back framed with its source.
  peer.s.send_to(asio::buffer(std::string("answer")), relayEp);
  auto d = pool_.Run([&]() -> asio::awaitable<pf::Result<std::pair<std::string, std::string>>> {
    std::vector<uint8_t> b(1500);
    auto r = co_await bc->ReadFrom(b);
    if (!r) co_return pf::Fail(r.error());
    co_return std::pair{test::Str(std::span(b).first(r->n)), spec::EndpointString(r->from)};
  }());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->first, "answer");
  EXPECT_EQ(d->second, target);
  // What the relay read: the handshake, then one frame.
  auto rec = relay.Received()[0];
  auto port = peer.ep().port();
  // 25 bytes are a 20-byte header and the 5 of "query". The header is the payload length (00 05),
  // the address as 16 bytes with IPv4 in its mapped form (FF FF 7F 00 00 01 at the end), and the
  // port, high byte first.
  EXPECT_EQ(Hex(rec.substr(rec.size() - 25)),
            "00 05 00 00 00 00 00 00 00 00 00 00 FF FF 7F 00 00 01 " +
                Hex(std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}) + " " + Hex("query"));
  (void)(*c)->Close();
}

TEST_F(ClientTest, BindUdpFramesBothWaysAndShortBuffers) {
  RelayDouble relay;
  auto cl = NewClient(Fixed(relay.Url()));
  auto pc = pool_.Run(cl->ListenPacket(pf::Context::Background(), "udp", "127.0.0.1:0"));
  ASSERT_TRUE(pc) << pc.error().Text();
  auto bc = std::dynamic_pointer_cast<UDPBindConn>(*pc);
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->RemoteAddr(), spec::Addr{});
  // Without a connected target Write has no destination, so it must fail and point to WriteTo.
  EXPECT_EQ(ErrText(pool_.Run(bc->Write(Bytes("x")))), "use of WriteTo with pre-connected connection");
  auto hp = spec::SplitHostPort((*pc)->LocalAddr().String()).value();
  udp::endpoint relayEp(asio::ip::make_address(hp.first), static_cast<uint16_t>(hp.second));

  UdpPeer peer;
  // The order of these three matters, as each read below expects the next one that is still
  // queued.
  peer.s.send_to(asio::buffer(std::string(100, 'L')), relayEp);
  peer.s.send_to(asio::buffer(std::string("small")), relayEp);
  peer.s.send_to(asio::buffer(std::string()), relayEp);
  auto read = [&](size_t size) {
    return pool_.Run([&]() -> asio::awaitable<std::string> {
      std::vector<uint8_t> b(size);
      auto r = co_await (*pc)->ReadFrom(b);
      if (!r) co_return r.error().Text();
      co_return test::Str(std::span(b).first(r->n)) + "@" + spec::EndpointString(r->from);
    }());
  };
  std::string from = spec::EndpointString(peer.ep());
  // 19 is one less than the 20-byte frame header, so the read is refused before the stream is
  // touched. With 64 the header can be read but not the 100-byte payload, and that frame is
  // dropped whole, which leaves the stream at the start of "small".
  EXPECT_EQ(read(19), "short buffer");  // consumes nothing
  EXPECT_EQ(read(64), "short buffer");  // consumes the 100-byte frame
  EXPECT_EQ(read(64), "small@" + from);
  EXPECT_EQ(read(64), "@" + from);  // an empty datagram
  auto w = pool_.Run((*pc)->WriteTo(Bytes("back"), peer.ep()));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(peer.Recv().first, "back");
  (void)(*pc)->Close();
}

TEST_F(ClientTest, ConcurrentWritersNeverInterleaveFrames) {
  RelayDouble relay;
  auto cl = NewClient(Fixed(relay.Url()));
  auto pc = pool_.Run(cl->ListenPacket(pf::Context::Background(), "udp", "127.0.0.1:0"));
  ASSERT_TRUE(pc) << pc.error().Text();
  UdpPeer sink;
  constexpr int kWriters = 8, kEach = 20;
  // Also has to fit the two-byte length field and a single UDP datagram. The 8 * 20 = 160 frames
  // come to 160 * 60020 = 9603200 bytes.
  constexpr size_t kSize = 60000;  // big enough for partial writes
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWriters; ++w) {
    done.push_back(asio::co_spawn(
        pool_.strand(),
        [&, w]() -> asio::awaitable<void> {
          // Each writer fills its payload with its own letter, 'a' to 'h', so a frame mixed from
          // two writers shows as two letters.
          std::vector<uint8_t> p(kSize, static_cast<uint8_t>('a' + w));
          for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await (*pc)->WriteTo(p, sink.ep()));
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  // Parse the stream the relay received: every frame whole and uniform.
  (void)pf::test::WaitUntil([&] { return relay.Received()[0].size() >= 13 + kWriters * kEach * (20 + kSize); });
  // 13 is 3 bytes of greeting and 10 of request with an IPv4 address. If the wait above ran out of
  // time, the frame count at the end reveals it.
  std::string rec = relay.Received()[0].substr(13);  // after greeting and request
  int frames = 0;
  size_t pos = 0;
  while (pos + 20 <= rec.size()) {
    // The casts keep a byte above 7F from turning negative where char is signed: 60000 is EA 60,
    // and EA would otherwise spoil the sum.
    size_t n = (static_cast<uint8_t>(rec[pos]) << 8) | static_cast<uint8_t>(rec[pos + 1]);
    // Fatal, because after a wrong length the later frame positions mean nothing.
    ASSERT_EQ(n, kSize) << "frame " << frames;
    std::string body = rec.substr(pos + 20, n);
    // Compared with the frame's own first letter, since the writers' frames may arrive in any
    // order. A frame cut off at the end of the recording is shorter than kSize and fails here too.
    ASSERT_EQ(body, std::string(kSize, body[0])) << "frame " << frames;
    pos += 20 + n;
    ++frames;
  }
  EXPECT_EQ(frames, kWriters * kEach);
  (void)(*pc)->Close();
}

}  // namespace
}  // namespace kelpwire::client
