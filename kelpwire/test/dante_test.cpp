// The standard commands against a SOCKS5 server nobody here wrote.
#include "kelpwire/test/dante.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kelpwire/client/client.h"
#include "kelpwire/client/udp_conn.h"
#include "kelpwire/test/util.h"

namespace kelpwire::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::Bytes;

// Drives the client's three commands, connect, bind and associate, through a running danted to
// loopback peers. One server is shared by the suite, while each test gets its own pool and client.
// The bodies are coroutines that return a string, either the data received or a message naming the
// step that failed, so one comparison on the test's thread reports both.
class DanteTest : public ::testing::Test {
 protected:
  // Start may return null, and release then stores null; SetUp decides what that means. Ownership
  // passes to the raw pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() { dante_ = test::Dante::Start().release(); }
  static void TearDownTestSuite() {
    delete dante_;
    dante_ = nullptr;
  }
  void SetUp() override {
    // A missing binary skips the test, whereas an installed server that did not come up fails it.
    if (!std::filesystem::exists(test::Dante::kBinary)) GTEST_SKIP() << "danted is not installed";
    ASSERT_NE(dante_, nullptr) << "danted did not start";
    std::string url = dante_->Url();
    // The URL is captured by value because the client keeps the function beyond SetUp.
    client_ = NewClient([url]() -> asio::awaitable<pf::Result<std::string>> { co_return url; });
  }

  static test::Dante* dante_;
  test::IoPool pool_;
  std::shared_ptr<KwClient> client_;
};
test::Dante* DanteTest::dante_ = nullptr;

TEST_F(DanteTest, ConnectCarriesTheStream) {
  uint16_t echo = test::StartTcpEcho(pool_);
  auto got = pool_.Run([&]() -> asio::awaitable<std::string> {
    auto c = co_await client_->DialContext(pf::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(echo));
    if (!c) co_return "dial: " + c.error().Text();
    // The stream is the relay connection itself.
    EXPECT_EQ((*c)->RemoteAddr().String(), dante_->Address());
    auto msg = Bytes("hello through the relay");
    if (auto w = co_await (*c)->Write(msg); !w) co_return "write: " + w.error().Text();
    std::vector<uint8_t> back(msg.size());
    // A stream may deliver the echo in pieces, so one Read might return less than the message.
    if (auto r = co_await spec::ReadFull(**c, back); !r) co_return "read: " + r.error().Text();
    (void)(*c)->Close();
    co_return test::Str(back);
  }());
  EXPECT_EQ(got, "hello through the relay");
}

TEST_F(DanteTest, BindAcceptsAPeerAtTheReportedAddress) {
  // Port 0 leaves the choice to the server; the peer below connects to the port it reports.
  auto l = pool_.Run(client_->Listen(pf::Context::Background(), "tcp", "127.0.0.1:0"));
  ASSERT_TRUE(l) << l.error().Text() << "\n" << dante_->Log();
  auto hp = spec::SplitHostPort((*l)->Address().String());
  ASSERT_TRUE(hp) << (*l)->Address().String();
  ASSERT_NE(hp->second, 0);

  // Started before the peer connects and left pending, so the test's thread is free to connect.
  auto accepted = asio::co_spawn(pool_.strand(), (*l)->Accept(), asio::use_future);
  asio::io_context io;
  tcp::socket peer(io);
  peer.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(hp->second)});
  auto c = accepted.get();
  ASSERT_TRUE(c) << c.error().Text();
  // The accepted connection must name the real peer, not the proxy through which its bytes pass.
  EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
  EXPECT_EQ((*c)->LocalAddr().String(), (*l)->Address().String());

  asio::write(peer, asio::buffer(std::string("from peer")));
  auto got = pool_.Run([&]() -> asio::awaitable<std::string> {
    // Exactly the nine bytes of "from peer"; the answer "to peer" takes seven.
    std::vector<uint8_t> b(9);
    if (auto r = co_await spec::ReadFull(**c, b); !r) co_return r.error().Text();
    (void)co_await (*c)->Write(Bytes("to peer"));
    co_return test::Str(b);
  }());
  EXPECT_EQ(got, "from peer");
  std::string back(7, '\0');
  asio::read(peer, asio::buffer(back));
  EXPECT_EQ(back, "to peer");
  (void)(*c)->Close();
  (void)(*l)->Close();
}

TEST_F(DanteTest, AssociateRoundTripsADatagram) {
  uint16_t echo = test::StartUdpEcho(pool_);
  std::string target = "127.0.0.1:" + std::to_string(echo);
  auto got = pool_.Run([&]() -> asio::awaitable<std::string> {
    auto c = co_await client_->DialContext(pf::Context::Background(), "associate", target);
    if (!c) co_return "dial: " + c.error().Text();
    // ReadFrom and WriteTo are called on the concrete type, so the dialled connection is cast
    // first.
    auto uc = std::dynamic_pointer_cast<UDPConn>(*c);
    if (!uc) co_return "not a UDPConn";
    EXPECT_EQ(uc->RemoteAddr().String(), target);
    if (auto w = co_await uc->Write(Bytes("ping")); !w) co_return "write: " + w.error().Text();
    std::vector<uint8_t> b(64);
    auto d = co_await uc->ReadFrom(b);
    if (!d) co_return "read: " + d.error().Text();
    // The source comes from the relayed header, so it is the echo server and not the relay.
    EXPECT_EQ(d->from.String(), target);
    std::string out = test::Str(std::span(b).first(d->n));
    // Write and Read with the default target.
    (void)co_await uc->WriteTo(Bytes("pong"), target);
    // Read accepts datagrams from the default target, which is also where WriteTo sent "pong", so
    // the echo passes the filter.
    auto n = co_await uc->Read(b);
    if (!n) co_return "read: " + n.error().Text();
    (void)uc->Close();
    co_return out + "/" + test::Str(std::span(b).first(*n));
  }());
  EXPECT_EQ(got, "ping/pong") << dante_->Log();
}

}  // namespace
}  // namespace kelpwire::client
