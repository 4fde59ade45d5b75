// Frames of in-stream datagrams, the UDP association's datagrams, and the
// close and deadline guarantees of the system connections.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <functional>
#include <future>
#include <mutex>

#include "base/test/wait.h"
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

// Checks the connections byte by byte and event by event, with loopback sockets or an in-memory
// stream at the far end. The frame tests compare encoded bytes and feed in crafted ones. The
// association tests play the relay by hand, with one socket for datagrams and one for the control
// stream, and the system tests cover deadlines, closing, UDP batches, watches and resets.
// Coroutines run on a pool while the test's own thread drives the far end with blocking calls, so
// what a watch callback shares with the test is locked or atomic.
udp::endpoint Ep(const std::string& ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(Frames, WrittenLayout) {
  test::IoPool pool(1);
  auto mc = std::make_shared<test::MemConn>(pool.ex(), "");
  auto c = NewUDPBindConn(mc, Ep("0.0.0.0", 0), Ep("10.0.0.2", 53));
  ASSERT_TRUE(pool.Run(c->Write(test::Bytes("hello"))));
  ASSERT_TRUE(pool.Run(c->WriteTo(test::Bytes(""), Ep("2001:db8::1", 443))));
  // One byte more than a 16-bit length can express (65535). The write must fail before anything
  // reaches the stream, which the comparison below confirms by finding just the first two frames.
  std::vector<uint8_t> big(65536);
  EXPECT_FALSE(pool.Run(c->WriteTo(big, Ep("10.0.0.2", 53))));
  // A frame is a two-byte big-endian payload length, a 16-byte address, a two-byte port and the
  // payload. The length leaves out the 18 address bytes: "hello" gives 00 05 and the empty payload
  // 00 00. IPv4 travels in mapped form, ten zero bytes and FF FF before 0A 00 00 02, and port 53
  // is 00 35.
  EXPECT_EQ(Hex(mc->Written()), "00 05 00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 02 00 35 " + Hex("hello") +
                                    " 00 00 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB");
}

// The stream's end is a plain EOF only on a frame boundary. Once a header has begun, the end is
// unexpected, even when the header is complete and it is the three announced payload bytes that
// are missing. An empty frame is a datagram of its own and must not be taken for the end.
TEST(Frames, ReadCases) {
  const std::string v4src = "00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 05 00 35";
  struct Case {
    std::string name, stream;
    std::vector<std::string> want;  // per read: "payload@source" or the error
  } cases[] = {
      {"two frames then the end",
       Unhex("00 03" + v4src) + "abc" + Unhex("00 00" + v4src),
       {"abc@10.0.0.5:53", "@10.0.0.5:53", "EOF"}},
      {"IPv6 source",
       Unhex("00 01 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB") + "z",
       {"z@[2001:db8::1]:443"}},
      {"end inside the header", Unhex("00 03 00 00"), {"unexpected EOF"}},
      {"end inside the payload", Unhex("00 03" + v4src) + "a", {"unexpected EOF"}},
      {"end right after the header", Unhex("00 03" + v4src), {"unexpected EOF"}},
  };
  test::IoPool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves the successive reads of a case, so a read that consumed too much or
    // too little would spoil the next one.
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
  // Nothing runs this context; its sockets are used with blocking calls from the test's thread. It
  // stands before relay and controlPeer because they are built on it and must be destroyed first.
  asio::io_context io;
  udp::socket relay{io, Ep("127.0.0.1", 0)};
  tcp::socket controlPeer{io};
  std::shared_ptr<client::UDPConn> conn;
  // Where the association's own packet socket listens, so the address a test sends to when it
  // plays the relay.
  udp::endpoint local;

  Association() {
    spec::SystemNetstack sys;
    auto lp = pool.Run(sys.ListenPacket(pf::Context::Background(), "udp", "127.0.0.1:0")).value();
    auto hp = spec::SplitHostPort(lp->LocalAddr().String()).value();
    local = Ep(hp.first, static_cast<uint16_t>(hp.second));
    // The acceptor listens as soon as it is constructed, so the kernel can complete the dial below
    // before accept is called. Its own end with this constructor leaves the accepted socket open.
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
  // The cases share one association, so a refused datagram must leave it usable. It also shows
  // that the rest of a cut datagram is dropped: after "twelv" the next read sees the next
  // datagram, not "e bytes".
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
  // The count is that of the payload, 4, although 14 bytes go out with the header.
  EXPECT_EQ(*w, 4u);
  std::string got(100, '\0');
  udp::endpoint from;
  got.resize(a.relay.receive_from(asio::buffer(got), from));
  EXPECT_EQ(Hex(got), "00 00 00 01 0A 00 00 05 00 35 " + Hex("data"));
  // The ten header bytes come on top of the payload, so a payload of kBufSize bytes would make a
  // datagram of kBufSize + 10.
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
  // Spawned with a future rather than run to its end, because the test's thread must go on to
  // close the control stream while this read waits.
  auto pending = asio::co_spawn(a.pool.strand(), a.conn->ReadFrom(std::span<uint8_t>()), asio::use_future);
  // Still waiting after 50 ms, which shows that the read ends through the close below and not for
  // a reason of its own, such as its empty buffer.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  a.controlPeer.close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The end of the control stream must surface as a closed connection, not as an EOF of the
  // datagram side.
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

  // Starts a read and returns its future at once. The coroutine holds its own reference to the
  // connection and keeps the buffer in its frame, so both last as long as the read is pending.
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
  // Whether the read is already waiting when this is set does not matter: a deadline that has
  // passed stays in force, so the read times out in either order.
  c->SetReadDeadline(spec::Clock::now() + 50ms);
  EXPECT_EQ(r1.get(), "i/o timeout");
  EXPECT_EQ(read().get(), "i/o timeout");
  EXPECT_TRUE(pool.Run(c->Write(test::Bytes("w"))));
  // A default time point removes the deadline. The read below then succeeds, which shows that the
  // timeouts neither broke the stream nor swallowed bytes.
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
  // Cancelled before the dial starts, while the listener at this address still accepts, so the
  // failure can come only from the context.
  ctx.Cancel();
  auto d = pool.Run(sys.DialContext(ctx, "tcp", at));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(pf::ErrKind::Canceled)) << d.error().Text();
  // acc still holds this port, so binding it a second time must fail, with the operation, network
  // and address named in the message.
  EXPECT_EQ(pool.Run(sys.Listen(pf::Context::Background(), "tcp", at)).error().Text(),
            "listen tcp " + at + ": bind: address already in use");
}

TEST(SystemConn, UdpBatchesKeepEachDatagramItsSizeAndItsPeer) {
  test::IoPool pool;
  spec::SystemNetstack sys;
  const auto bg = pf::Context::Background();
  auto strand = pool.strand();
  // Every Try call runs on the socket's strand, as the forwarder's do.
  auto on = [&](auto f) { return asio::co_spawn(strand, f, asio::use_future).get(); };
  auto pc = on([&]() -> asio::awaitable<spec::PacketConnPtr> {
    co_return (co_await sys.ListenPacket(bg, "udp4", "127.0.0.1:0")).value();
  });
  // A borrowed pointer to the object that pc owns; it remains usable after Close for as long as pc
  // lives.
  auto* k = dynamic_cast<spec::UdpConn*>(pc.get());
  ASSERT_NE(k, nullptr);
  const udp::endpoint here = Ep("127.0.0.1", static_cast<uint16_t>(std::stoi(pc->LocalAddr().address.substr(10))));

  asio::io_context io;
  udp::socket a(io, Ep("127.0.0.1", 0)), b(io, Ep("127.0.0.1", 0));
  // The largest payload of an IPv4 datagram: 65535 less 20 bytes of IP header and 8 of UDP header.
  const std::string big(65507, 'z');
  a.send_to(asio::buffer(std::string("a1")), here);
  // An empty datagram is a message like the others: it must fill a slot with size 0 rather than
  // look like an end or an empty queue.
  b.send_to(asio::buffer(std::string()), here);
  a.send_to(asio::buffer(big), here);
  b.send_to(asio::buffer(std::string("b2")), here);

  // Three slots for four datagrams, so one call cannot take them all and the slots must be
  // reusable. Each has room for the largest payload.
  std::vector<std::vector<uint8_t>> mem(3, std::vector<uint8_t>(65507));
  std::vector<spec::UdpConn::Msg> msgs(3);
  for (size_t i = 0; i < 3; ++i) msgs[i].buf = mem[i];
  // Collects batches until a call has nothing to give. An empty result with datagrams in hand ends
  // the collection; with none in hand it waits for readability and tries again.
  auto take = [&]() -> asio::awaitable<std::vector<std::pair<std::string, uint16_t>>> {
    std::vector<std::pair<std::string, uint16_t>> out;
    for (;;) {
      auto got = k->TryReadMany(msgs);
      if (!got) {
        if (!out.empty()) co_return out;
        EXPECT_TRUE(co_await k->WaitReadable());
        continue;
      }
      EXPECT_TRUE(*got);
      // buf still spans the whole slot after a read and n tells how much of it was filled, so the
      // same messages can be passed to the next call without being reset.
      for (size_t i = 0; i < **got; ++i) out.emplace_back(test::Str(msgs[i].buf.first(msgs[i].n)), msgs[i].peer.port());
    }
  };
  auto got = on(take);
  const uint16_t pa = a.local_endpoint().port(), pb = b.local_endpoint().port();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::pair<std::string, uint16_t>{"a1", pa}));
  EXPECT_EQ(got[1], (std::pair<std::string, uint16_t>{"", pb}));
  EXPECT_EQ(got[2], (std::pair<std::string, uint16_t>{big, pa}));
  EXPECT_EQ(got[3], (std::pair<std::string, uint16_t>{"b2", pb}));
  // Off the socket's strand the Try forms decline instead of racing a close.
  EXPECT_FALSE(k->TryReadMany(msgs));

  // A batch to several peers: each gets its own, in order.
  auto send = [&](spec::UdpConn* conn, std::vector<std::pair<std::string, udp::endpoint>> out) {
    return on([&, conn, out]() -> asio::awaitable<size_t> {
      std::vector<spec::UdpConn::Msg> m(out.size());
      std::vector<std::string> keep;
      // Copy the strings first and take pointers in a second loop. Growing the vector moves its
      // strings, and a short string may keep its bytes inside itself, so a pointer taken earlier
      // would dangle.
      for (const auto& o : out) keep.push_back(o.first);
      for (size_t i = 0; i < out.size(); ++i) {
        m[i].buf = std::span(reinterpret_cast<uint8_t*>(keep[i].data()), keep[i].size());
        // For a write, n is the number of bytes to send from buf.
        m[i].n = keep[i].size();
        m[i].peer = out[i].second;
      }
      auto r = conn->TryWriteMany(m);
      // Declined and failed writes both become 0, which the expected count then exposes.
      co_return r&&* r ? **r : 0;
    });
  };
  EXPECT_EQ(send(k, {{"to-a", a.local_endpoint()}, {"to-b", b.local_endpoint()}, {big, a.local_endpoint()}}), 3u);
  // The buffer is larger than any UDP payload, so a datagram is never cut and its size can be
  // compared exactly.
  auto recv = [](udp::socket& s) {
    std::string buf(65536, '\0');
    udp::endpoint from;
    buf.resize(s.receive_from(asio::buffer(buf), from));
    return buf;
  };
  EXPECT_EQ(recv(a), "to-a");
  EXPECT_EQ(recv(a), big);
  EXPECT_EQ(recv(b), "to-b");

  // A connected socket sends to its peer whatever the slots say.
  auto dialed = pool.Run(sys.DialContext(bg, "udp", "127.0.0.1:" + std::to_string(pb))).value();
  auto* kd = dynamic_cast<spec::UdpConn*>(dialed.get());
  ASSERT_NE(kd, nullptr);
  // The Try forms decline off their socket's strand, so this runs on the executor that the dialled
  // connection itself reports.
  auto sendOnDialed = [&] {
    return asio::co_spawn(
               dialed->Executor(),
               [kd]() -> asio::awaitable<size_t> {
                 std::string x = "c1", y = "c2";
                 std::vector<spec::UdpConn::Msg> m(2);
                 m[0].buf = std::span(reinterpret_cast<uint8_t*>(x.data()), 2);
                 m[0].n = 2;
                 m[1].buf = std::span(reinterpret_cast<uint8_t*>(y.data()), 2);
                 m[1].n = 2;
                 // The first slot has no peer and this one names port 9, where b does not listen.
                 // Both datagrams must still arrive at b.
                 m[1].peer = Ep("127.0.0.1", 9);
                 auto r = kd->TryWriteMany(m);
                 co_return r&&* r ? **r : 0;
               },
               asio::use_future)
        .get();
  };
  EXPECT_EQ(sendOnDialed(), 2u);
  EXPECT_EQ(recv(b), "c1");
  EXPECT_EQ(recv(b), "c2");

  // Closed: the Try forms decline and the wait reports the close.
  ASSERT_TRUE(pc->Close());
  EXPECT_EQ(on([&]() -> asio::awaitable<std::string> {
              if (k->TryReadMany(msgs)) co_return "took";
              auto w = co_await k->WaitReadable();
              co_return w ? "ready" : w.error().Text();
            }),
            "use of closed network connection");
}

// A watch tells of the peer's end and of a reset as they happen, without
// reading: bytes and urgent data waiting unread tell nothing, the end is
// told once, and the bytes before it are still there to read.
TEST(SystemConn, WatchTellsEndsWithoutReading) {
  test::IoPool pool;
  spec::SystemNetstack sys;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string at = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  // The watch's callback may run on a pool thread while the test polls, hence the lock. Get
  // returns a copy so that the caller reads it without holding the lock.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    void Add(const std::optional<pf::Error>& e) {
      std::lock_guard lk(mu);
      calls.push_back(e ? e->Text() : "end");
    }
    std::vector<std::string> Get() {
      std::lock_guard lk(mu);
      return calls;
    }
  };
  auto dial = [&] { return pool.Run(sys.DialContext(pf::Context::Background(), "tcp", at)).value(); };
  {
    auto c = dial();
    tcp::socket peer = acc.accept();
    auto seen = std::make_shared<Seen>();
    auto w = c->Watch([seen](std::optional<pf::Error> e) { seen->Add(e); }, true);
    ASSERT_TRUE(w);
    peer.send(asio::buffer(std::string("abc")));
    const char urgent = 'u';
    ASSERT_EQ(::send(peer.native_handle(), &urgent, 1, MSG_OOB), 1);
    // Nothing to tell: a round trip the other way proves the bytes arrived.
    ASSERT_TRUE(pool.Run(c->Write(test::Bytes("ping"))));
    std::string ping(4, '\0');
    asio::read(peer, asio::buffer(ping));
    EXPECT_TRUE(seen->Get().empty());
    // Closes just the sending half: the peer's end becomes visible while its socket stays open.
    peer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(pf::test::WaitUntil([&] { return !seen->Get().empty(); })) << "the end is not told";
    // Later changes of state tell it no more.
    ASSERT_TRUE(c->CloseWrite());
    std::vector<uint8_t> b(16);
    auto n = pool.Run(c->Read(b));
    ASSERT_TRUE(n);
    // The urgent byte is not part of the normal stream, so the read returns the three bytes
    // without the 'u'.
    EXPECT_EQ(test::Str(std::span(b).first(*n)), "abc");
    EXPECT_EQ(seen->Get(), std::vector<std::string>{"end"});
    // After Close nothing is told.
    EXPECT_TRUE(c->Close());
    peer.close();
  }
  {
    auto c = dial();
    tcp::socket peer = acc.accept();
    auto seen = std::make_shared<Seen>();
    auto w = c->Watch([seen](std::optional<pf::Error> e) { seen->Add(e); }, false);
    peer.send(asio::buffer(std::string("unread")));
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    ASSERT_TRUE(pf::test::WaitUntil([&] { return !seen->Get().empty(); })) << "the reset is not told";
    EXPECT_EQ(seen->Get().size(), 1u);
    EXPECT_NE(seen->Get()[0].find("reset"), std::string::npos) << seen->Get()[0];
  }
}

// A reset is a reset even when a write took its error first: the read
// behind that write finds only the end, and must not pass it on as clean.
TEST(SystemConn, ReadTellsAResetWhoseErrorAWriteTook) {
  test::IoPool pool;
  spec::SystemNetstack sys;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string at = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  struct Case {
    std::string name;
    // Brings the connection to its end in the way the case describes, before the read. A failed
    // ASSERT inside leaves only this function, and the test goes on to its read.
    std::function<void(spec::Conn& c, tcp::socket& peer)> end;
    std::string want;  // what the read then tells
  } cases[] = {
      {"the peer's end", [](spec::Conn&, tcp::socket& peer) { peer.shutdown(tcp::socket::shutdown_send); },
       "read: EOF"},
      {"our end, then the peer's: closed without an error",
       [&](spec::Conn& c, tcp::socket& peer) {
         ASSERT_TRUE(c.CloseWrite());
         char b;
         boost::system::error_code ec;
         // Seeing eof here proves that our end has arrived, so the close that follows completes an
         // orderly shutdown.
         peer.read_some(asio::buffer(&b, 1), ec);
         ASSERT_EQ(ec, asio::error::eof);
         peer.close();
       },
       "read: EOF"},
      {"the peer's end, then its reset: the end stands",
       [&](spec::Conn& c, tcp::socket& peer) {
         // A plain end carries no error and leaves this false, so the wait below lasts until the
         // reset itself is told. The "or" keeps a later call from clearing it.
         auto cut = std::make_shared<std::atomic<bool>>(false);
         auto w = c.Watch([cut](std::optional<pf::Error> e) { *cut = *cut || e.has_value(); }, false);
         peer.shutdown(tcp::socket::shutdown_send);
         peer.set_option(asio::socket_base::linger(true, 0));
         peer.close();
         ASSERT_TRUE(pf::test::WaitUntil([&] { return cut->load(); })) << "the reset never came";
       },
       "read: EOF"},
      {"a reset whose error a write took",
       [&](spec::Conn& c, tcp::socket& peer) {
         // A write may still succeed before the reset arrives, which is why the case repeats
         // writes until one fails.
         peer.set_option(asio::socket_base::linger(true, 0));
         peer.close();
         // Writes go out until one meets the reset and takes its error.
         ASSERT_TRUE(pf::test::WaitUntil([&] { return !pool.Run(c.Write(test::Bytes("x"))); }));
       },
       "read: connection reset by peer"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = pool.Run(sys.DialContext(pf::Context::Background(), "tcp", at)).value();
    tcp::socket peer = acc.accept();
    k.end(*c, peer);
    std::vector<uint8_t> b(16);
    auto n = pool.Run(c->Read(b));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), k.want);
    // The kind must agree with the text, since a caller that tests for Eof would otherwise take a
    // reset for a complete stream.
    EXPECT_EQ(n.error().Is(pf::ErrKind::Eof), k.want == "read: EOF");
  }
}

}  // namespace
}  // namespace kelpwire
