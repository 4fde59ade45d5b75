// Rules on users' devices end to end: the registry and the real forwarders,
// the gateway's relay lookup in the forwarders' Deps, the fake portal naming the relay
// double, and loopback echo targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "backend/forward/forwarder.h"
#include "backend/forward/service.h"
#include "base/json.h"
#include "base/test/wait.h"
#include "sdk/gateway/gateway.h"
#include "sdk/gateway/portal.h"
#include "tests/fakes/fake_portal.h"
#include "tests/fakes/pki.h"
#include "tests/relaydouble/relay_double.h"

namespace pf::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using fakes::FakePortal;

// Loopback echo servers for both protocols, on threads of their own. The
// TCP one answers every read with "<its port>:" and the bytes, so a test
// sees which target answered.
class Echo {
 public:
  Echo() : tcpAcc_(io_, {asio::ip::make_address("127.0.0.1"), 0}), udp_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    AcceptNext();
    ReadNext();
    th_ = std::thread([this] { io_.run(); });
  }
  ~Echo() {
    io_.stop();
    th_.join();
  }
  uint16_t TcpPort() const { return tcpAcc_.local_endpoint().port(); }
  uint16_t UdpPort() const { return udp_.local_endpoint().port(); }

 private:
  void AcceptNext() {
    tcpAcc_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      Serve(sock);
      AcceptNext();
    });
  }
  void Serve(std::shared_ptr<tcp::socket> s) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      auto out = std::make_shared<std::string>(std::to_string(TcpPort()) + ":" + std::string(buf->data(), n));
      asio::async_write(*s, asio::buffer(*out), [this, s, out](boost::system::error_code ec, size_t) {
        if (!ec) Serve(s);
      });
    });
  }
  void ReadNext() {
    udp_.async_receive_from(asio::buffer(dgram_), from_, [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      udp_.send_to(asio::buffer(dgram_.data(), n), from_);
      ReadNext();
    });
  }

  asio::io_context io_;
  tcp::acceptor tcpAcc_;
  udp::socket udp_;
  std::array<char, 65536> dgram_;
  udp::endpoint from_;
  std::thread th_;
};

uint16_t FreePort(bool udpPort) {
  asio::io_context io;
  if (udpPort) return udp::socket(io, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
  return tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
}

// One TCP round trip to 127.0.0.1:port. A relayed listener is bound afresh
// after every accepted connection, so a refused connect is tried again.
std::string TcpRoundTrip(uint16_t port, const std::string& msg, size_t want) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  for (auto until = std::chrono::steady_clock::now() + pf::test::kPatience; std::chrono::steady_clock::now() < until;) {
    s = tcp::socket(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) break;
    std::this_thread::sleep_for(50ms);
  }
  if (ec) return "connect: " + ec.message();
  asio::write(s, asio::buffer(msg), ec);
  std::string got(want, '\0');
  // A stuck relay path must fail the test, not hang it.
  struct timeval tv {
    10, 0
  };
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t n = asio::read(s, asio::buffer(got), ec);
  got.resize(n);
  return got;
}

// Sends msg to 127.0.0.1:port until an answer comes (the first datagrams may
// arrive before the relayed route stands).
std::string UdpRoundTrip(uint16_t port, const std::string& msg) {
  asio::io_context io;
  udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  struct timeval tv {
    0, 200000
  };
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::array<char, 2048> buf;
  for (int i = 0; i < 50; ++i) {
    s.send_to(asio::buffer(msg), {asio::ip::make_address("127.0.0.1"), port});
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) return std::string(buf.data(), n);
  }
  return "no answer";
}

// One relay for the whole run, never destroyed: the double cannot yet be
// torn down while a datagram session is open without leaking its state.
relaydouble::RelayDouble& Relay() {
  static auto* relay = new relaydouble::RelayDouble();
  return *relay;
}

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    relayRequestsBefore_ = Relay().Requests().size();
    Settings gw;
    gw.portalSocketPath = "unix://" + (dir_ / "portal-server.socket");
    auto p = FakePortal::Start(dir_ / "portal-server.socket");
    ASSERT_TRUE(p) << p.error().Text();
    portal_ = std::move(*p);
    portal_->Set(FakePortal::Answer::Relay(Relay().Url()));

    forward::Env env;
    env.io = io_.get_executor();
    env.blocking = blocking_.get_executor();
    env.opts.ruleFile = dir_ / "forward.json";
    env.opts.backupDir = dir_ / "forward-backups";
    // A dial through the fake portal and relay on a loaded sanitizer build
    // can outlast the 3 s a real device gets; these cases check the relaying.
    env.opts.nodrelDialLimit = std::chrono::seconds(30);
    env.deps.getNetstack = [gw](const Context& limit,
                                const std::string& target) -> Result<kelpwire::spec::NetstackPtr> {
      return GetNetstack(gw, limit, target);
    };
    for (int i = 0; i < 4; ++i) ioThreads_.emplace_back([this] { io_.run(); });
    svc_ = std::make_unique<forward::ForwardService>(env);
  }
  void TearDown() override {
    if (svc_) svc_->StopAll();
    svc_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : ioThreads_) t.join();
    blocking_.join();
    portal_.reset();
  }

  static model::ForwardItem Rule(std::string proto, model::LanExport exp, model::TargetIngress target) {
    model::ForwardItem r;
    r.Protocol = std::move(proto);
    r.Enabled = kits::Optional<bool>::Some(true);
    r.LanExport = std::move(exp);
    r.TargetIngress = std::move(target);
    return r;
  }
  static model::TargetIngress BehindDevice(const std::string& peer, uint16_t port, const std::string& proto) {
    model::TargetNodrelItem item{peer, "127.0.0.1", port, proto};
    return {std::string(model::kNetNodrel), json::Dump(model::ToJson(item)), port};
  }
  void Run(const model::ForwardItem& r) {
    ASSERT_TRUE(svc_->RegisterForwarder(r));
    ASSERT_TRUE(svc_->StartForwarders(r.Protocol, r.LanExport.Port, r.LanExport.NetType, r.LanExport.Addr));
    auto f = svc_->GetForwardersByPort(r.Protocol, r.LanExport.Port, r.LanExport.NetType, r.LanExport.Addr);
    ASSERT_TRUE(f);
    auto rec = r.Protocol == "tcp" ? f->TCPForward->Record() : f->UDPForward->Record();
    auto until = std::chrono::steady_clock::now() + pf::test::kPatience;
    while (rec->Snapshot().RuntimeStatus.Value != "running" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    auto snap = rec->Snapshot();
    ASSERT_EQ(snap.RuntimeStatus.Value, "running") << snap.RuntimeMessage.Value;
  }
  // The portal was asked for the device's relay, by name.
  void ExpectPortalAskedFor(const std::string& peer) {
    auto reqs = portal_->Requests();
    ASSERT_FALSE(reqs.empty());
    for (const auto& q : reqs) {
      EXPECT_EQ(q.location_type(), fakes::portal::KelpwireRequest::Remote);
      EXPECT_EQ(q.target(), peer);
    }
  }
  // What this test asked of the relay.
  std::vector<relaydouble::Request> RelayRequests() {
    auto all = Relay().Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(relayRequestsBefore_), all.end()};
  }
  std::vector<uint8_t> RelayCommands() {
    std::vector<uint8_t> cmds;
    for (const auto& r : RelayRequests()) cmds.push_back(r.cmd);
    return cmds;
  }

  fakes::TempDir dir_;
  size_t relayRequestsBefore_ = 0;
  std::unique_ptr<FakePortal> portal_;
  Echo echo_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> ioThreads_;
  asio::thread_pool blocking_{2};
  std::unique_ptr<forward::ForwardService> svc_;
};

TEST_F(RelayE2E, TcpExportOnDevice) {
  uint16_t p = FreePort(false);
  Run(Rule("tcp", {std::string(model::kNetNodrel), "peer-export-1", p}, {"OTHER", "127.0.0.1", echo_.TcpPort()}));
  std::string want = std::to_string(echo_.TcpPort()) + ":hello device";
  EXPECT_EQ(TcpRoundTrip(p, "hello device", want.size()), want);
  ExpectPortalAskedFor("peer-export-1");
  EXPECT_THAT(RelayCommands(), ::testing::Contains(uint8_t{2}));  // bind
}

TEST_F(RelayE2E, TcpTargetBehindDevice) {
  uint16_t p = FreePort(false);
  Run(Rule("tcp", {std::string(model::kNetDomain), "127.0.0.1", p},
           BehindDevice("peer-target-1", echo_.TcpPort(), "tcp")));
  std::string want = std::to_string(echo_.TcpPort()) + ":through the relay";
  EXPECT_EQ(TcpRoundTrip(p, "through the relay", want.size()), want);
  ExpectPortalAskedFor("peer-target-1");
  auto reqs = RelayRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].cmd, 1);  // connect
  EXPECT_EQ(reqs[0].port, echo_.TcpPort());
}

TEST_F(RelayE2E, UdpExportOnDevice) {
  uint16_t p = FreePort(true);
  Run(Rule("udp", {std::string(model::kNetNodrel), "peer-export-2", p}, {"OTHER", "127.0.0.1", echo_.UdpPort()}));
  EXPECT_EQ(UdpRoundTrip(p, "datagram to a device"), "datagram to a device");
  ExpectPortalAskedFor("peer-export-2");
  EXPECT_THAT(RelayCommands(), ::testing::Contains(uint8_t{0xE3}));
}

TEST_F(RelayE2E, UdpTargetBehindDevice) {
  uint16_t p = FreePort(true);
  Run(Rule("udp", {std::string(model::kNetDomain), "127.0.0.1", p},
           BehindDevice("peer-target-2", echo_.UdpPort(), "udp")));
  EXPECT_EQ(UdpRoundTrip(p, "datagram behind a device"), "datagram behind a device");
  ExpectPortalAskedFor("peer-target-2");
  EXPECT_THAT(RelayCommands(), ::testing::Contains(uint8_t{0xE2}));
}

}  // namespace
}  // namespace pf::gateway
