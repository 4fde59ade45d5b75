// Frames of in-stream datagrams, the UDP association's datagrams, and the
// close and deadline guarantees of the system connections.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>

#include "kelpwire/client/udp_conn.h"
#include "kelpwire/spec/system.h"
#include "kelpwire/test/util.h"
#include "kelpwire/udp_bind_conn.h"

namespace kelpwire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using test::Hex;
using test::Unhex;

udp::endpoint Ep(const std::string& ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(Frames, WrittenLayout) {
  test::IoPool pool(1);
  auto mc = std::make_shared<test::MemConn>(pool.ex(), "");
  auto c = NewUDPBindConn(mc, Ep("0.0.0.0", 0), Ep("10.0.0.2", 53));
  ASSERT_TRUE(pool.Run(c->Write(test::Bytes("hello"))));
  ASSERT_TRUE(pool.Run(c->WriteTo(test::Bytes(""), Ep("2001:db8::1", 443))));
  std::vector<uint8_t> big(65536);
  EXPECT_FALSE(pool.Run(c->WriteTo(big, Ep("10.0.0.2", 53))));
  EXPECT_EQ(Hex(mc->Written()),
            "00 05 00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 02 00 35 " + Hex("hello") +
                " 00 00 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB");
}

TEST(Frames, ReadCases) {
  const std::string v4src = "00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 05 00 35";
  struct Case {
    std::string name, stream;
    std::vector<std::string> want;  // per read: "payload@source" or the error
  } cases[] = {
      {"two frames then the end", Unhex("00 03" + v4src) + "abc" + Unhex("00 00" + v4src),
       {"abc@10.0.0.5:53", "@10.0.0.5:53", "EOF"}},
      {"IPv6 source", Unhex("00 01 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB") + "z",
       {"z@[2001:db8::1]:443"}},
      {"end inside the header", Unhex("00 03 00 00"), {"unexpected EOF"}},
      {"end inside the payload", Unhex("00 03" + v4src) + "a", {"unexpected EOF"}},
      {"end right after the header", Unhex("00 03" + v4src), {"unexpected EOF"}},
  };
  test::IoPool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = NewUDPBindConn(std::make_shared<test::MemConn>(pool.ex(), c.stream, 7), Ep("0.0.0.0", 0), {});
    for (const auto& want : c.want) {
      std::string got = pool.Run([&]() -> asio::awaitable<std::string> {
        std::vector<uint8_t> b(64);
        auto d = co_await conn->ReadFrom(b);
        if (!d) co_return d.error().Text();
        co_return test::Str(std::span(b).first(d->n)) + "@" + spec::EndpointString(d->from);
      }());
      EXPECT_EQ(got, want);
    }
  }
}

// A UDP association whose relay endpoint and control stream are plain
// sockets of the test.
struct Association {
  test::IoPool pool;
  asio::io_context io;
  udp::socket relay{io, Ep("127.0.0.1", 0)};
  tcp::socket controlPeer{io};
  std::shared_ptr<client::UDPConn> conn;
  udp::endpoint local;

  Association() {
    spec::SystemNetstack sys;
    auto lp = pool.Run(sys.ListenPacket(pf::Context::Background(), "udp", "127.0.0.1:0")).value();
    auto hp = spec::SplitHostPort(lp->LocalAddr().String()).value();
    local = Ep(hp.first, static_cast<uint16_t>(hp.second));
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto control = pool.Run(sys.DialContext(pf::Context::Background(), "tcp",
                                            "127.0.0.1:" + std::to_string(acc.local_endpoint().port())))
                       .value();
    controlPeer = acc.accept();
    auto r = relay.local_endpoint();
    conn = std::make_shared<client::UDPConn>(lp, control, spec::Address("", r.address(), r.port()),
                                             spec::Address("", asio::ip::make_address("10.0.0.5"), 53));
    conn->StartControlWatch();
  }
  std::string ReadFrom(size_t size) {
    return pool.Run([&]() -> asio::awaitable<std::string> {
      std::vector<uint8_t> b(size);
      auto d = co_await conn->ReadFrom(b);
      if (!d) co_return d.error().Text();
      co_return test::Str(std::span(b).first(d->n)) + "@" + d->from.String();
    }());
  }
};

TEST(Association, DatagramsFromTheRelay) {
  Association a;
  udp::socket stranger(a.io, Ep("127.0.0.1", 0));
  const std::string head = Unhex("00 00 00 01 0A 00 00 05 00 35");
  struct Case {
    std::string name, datagram;
    bool fromRelay;
    size_t buf;
    std::string want;
  } cases[] = {
      {"too short", Unhex("00 00"), true, 64, "bad header"},
      {"another sender", head + "x", false, 64, "bad header"},
      {"whole payload", head + "twelve bytes", true, 64, "twelve bytes@10.0.0.5:53"},
      {"cut to the buffer", head + "twelve bytes", true, 5, "twelv@10.0.0.5:53"},
      {"address cut short", Unhex("00 00 00 01 0A 00"), true, 64, "unexpected EOF"},
      {"no address at all", Unhex("00 00 00"), true, 64, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (c.fromRelay ? a.relay : stranger).send_to(asio::buffer(c.datagram), a.local);
    EXPECT_EQ(a.ReadFrom(c.buf), c.want);
  }
}

TEST(Association, WritesAndTheDefaultTarget) {
  Association a;
  auto w = a.pool.Run(a.conn->WriteTo(test::Bytes("data"), "10.0.0.5:53"));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 4u);
  std::string got(100, '\0');
  udp::endpoint from;
  got.resize(a.relay.receive_from(asio::buffer(got), from));
  EXPECT_EQ(Hex(got), "00 00 00 01 0A 00 00 05 00 35 " + Hex("data"));
  std::vector<uint8_t> big(client::UDPConn::kBufSize);
  EXPECT_FALSE(a.pool.Run(a.conn->WriteTo(big, "10.0.0.5:53")));

  // Read drops datagrams from other sources than the default target.
  a.relay.send_to(asio::buffer(Unhex("00 00 00 01 0A 00 00 06 00 35") + "other"), a.local);
  a.relay.send_to(asio::buffer(Unhex("00 00 00 01 0A 00 00 05 00 35") + "mine"), a.local);
  std::string r = a.pool.Run([&]() -> asio::awaitable<std::string> {
    std::vector<uint8_t> b(64);
    auto n = co_await a.conn->Read(b);
    if (!n) co_return n.error().Text();
    co_return test::Str(std::span(b).first(*n));
  }());
  EXPECT_EQ(r, "mine");
}

TEST(Association, EndsWhenTheRelayClosesTheControlStream) {
  Association a;
  auto pending = asio::co_spawn(a.pool.strand(), a.conn->ReadFrom(std::span<uint8_t>()), asio::use_future);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  a.controlPeer.close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(pf::ErrKind::Closed)) << r.error().Text();
}

TEST(SystemConn, CloseWakesPendingOperationsAndDeadlinesExpire) {
  test::IoPool pool;
  spec::SystemNetstack sys;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string at = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto c = pool.Run(sys.DialContext(pf::Context::Background(), "tcp", at)).value();
  tcp::socket peer = acc.accept();
  EXPECT_EQ(c->RemoteAddr(), (spec::Addr{"tcp", at}));

  auto read = [&] {
    return asio::co_spawn(
        pool.strand(),
        [c]() -> asio::awaitable<std::string> {
          std::vector<uint8_t> b(16);
          auto n = co_await c->Read(b);
          if (!n) co_return n.error().Text();
          co_return test::Str(std::span(b).first(*n));
        },
        asio::use_future);
  };
  // A read deadline fails the pending read, and later ones, until moved;
  // writes go on meanwhile.
  auto r1 = read();
  c->SetReadDeadline(spec::Clock::now() + 50ms);
  EXPECT_EQ(r1.get(), "i/o timeout");
  EXPECT_EQ(read().get(), "i/o timeout");
  EXPECT_TRUE(pool.Run(c->Write(test::Bytes("w"))));
  c->SetReadDeadline({});
  peer.send(asio::buffer(std::string("after")));
  EXPECT_EQ(read().get(), "after");

  // Close from another thread wakes the pending read; a second close is
  // harmless and reports the closed connection.
  auto r2 = read();
  EXPECT_EQ(r2.wait_for(50ms), std::future_status::timeout);
  std::thread([c] { EXPECT_TRUE(c->Close()); }).join();
  EXPECT_EQ(r2.get(), "use of closed network connection");
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(pool.Run(c->Write(test::Bytes("x"))));

  // A cancelled dial fails with the context's error.
  auto ctx = pf::Context::WithCancel(pf::Context::Background());
  ctx.Cancel();
  auto d = pool.Run(sys.DialContext(ctx, "tcp", at));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(pf::ErrKind::Canceled)) << d.error().Text();
  EXPECT_EQ(pool.Run(sys.Listen(pf::Context::Background(), "tcp", at)).error().Text(),
            "listen tcp " + at + ": bind: address already in use");
}

}  // namespace
}  // namespace kelpwire
