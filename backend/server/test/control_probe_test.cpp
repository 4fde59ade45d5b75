// Export choices against the fake gateway over TLS, and target probes
// against loopback listeners, the fake portal and the relay double.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "backend/forward/test/net.h"
#include "backend/kits/interfaces.h"
#include "backend/server/test/control_fixture.h"
#include "backend/ssher/store.h"
#include "sdk/gateway/gateway.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/fake_portal.h"
#include "tests/relaydouble/relay_double.h"

namespace pf::server::testing {
namespace {

namespace fs = std::filesystem;
namespace common = cloud::tovrile::apis::common;
using fakes::FakeGateway;
using fakes::FakePortal;
using forward::test::ListenOn;
using forward::test::PortOf;

// A value-returning helper cannot use ASSERT, so a body that does not parse is recorded as a
// failure with its text and the caller goes on with a default Json.
Json Body(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : Json();
}

// The id goes into the field avoid_use_this_peer_id, and that is the field the lookup offers as
// the choice's value: Device("a1", "phone", true) comes back as value "a1", label "alice(phone) -
// a1".
common::EndDevice Device(std::string peer, std::string name, bool online) {
  common::EndDevice d;
  d.set_avoid_use_this_peer_id(std::move(peer));
  d.set_name(std::move(name));
  d.set_is_online(online);
  return d;
}

// Runs the lookup against a fake gateway on a socket in the test's folder. Do copies deps into the
// server at its first request, so a test must change deps.settings before that; the gateway's
// handler, the environment and the directories are read later and can change between requests.
class Lookup : public ControlRoutes {
 protected:
  Lookup() {
    auto pki = fakes::TestPki::Make(dir_.Path());
    EXPECT_TRUE(pki) << pki.error().Text();
    ::unsetenv(gateway::kGatewayAddressEnv);
    // Both ends present certificates. The same CA file is what the gateway checks clients against
    // and what the lookup checks the gateway against, so the two sides must come from one TestPki.
    auto g = FakeGateway::Start({.socketPath = dir_ / "apis.sock",
                                 .tls = true,
                                 .certPath = pki->gatewayCert,
                                 .keyPath = pki->gatewayKey,
                                 .clientCaPath = pki->boxCa});
    EXPECT_TRUE(g) << g.error().Text();
    gw = std::move(*g);
    auto& c = deps.settings.gateway;
    c.caPath = pki->boxCa;
    c.appCertPath = pki->appCert;
    c.appKeyPath = pki->appKey;
    c.runtimeSocketPath = gw->Target();
    // The two names are set through free functions and outlive the fixture, so the old values are
    // kept for the destructor to put back.
    savedOutbound_ = kits::OutboundName();
    savedAlias_ = kits::HostAlias();
    // Fixed names let a test compare the whole answer byte for byte, including the label
    // "jvk_docker - localhost".
    kits::SetOutboundName("localhost");
    kits::SetHostAlias("localhost");
    ::setenv("TOVRILE_BOX_DOMAIN", "box.example", 1);
    // The handler runs on the gateway's threads and captures this, so the gateway must be shut
    // down before the members it uses are destroyed.
    gw->OnListEndDevices([this](const common::ListEndDeviceRequest& req, common::ListEndDeviceReply* rep) {
      if (silent) {
        std::unique_lock lk(mu_);
        // The predicate covers a release that came before the wait as well as spurious wakeups;
        // 20s is far above the limits the tests set, so the caller's limit ends the call first.
        cv_.wait_for(lk, 20s, [this] { return released_; });
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gave up");
      }
      // One of alice's devices is offline, to show that it is left out of the choices. A uid other
      // than these two, the empty one included, gets an empty list with an OK status.
      if (req.uid() == "alice") {
        *rep->add_devices() = Device("a1", "phone", true);
        *rep->add_devices() = Device("a2", "old", false);
        *rep->add_devices() = Device("a3", "laptop", true);
      } else if (req.uid() == "bob") {
        *rep->add_devices() = Device("b1", "tablet", true);
      }
      return grpc::Status::OK;
    });
  }
  // Waiting handlers are released before the gateway shuts down; otherwise a silent one could stay
  // in its wait for up to 20s. The flag is set under the mutex so that a handler about to wait
  // cannot miss it.
  ~Lookup() override {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    gw->Shutdown();
    kits::SetOutboundName(savedOutbound_);
    kits::SetHostAlias(savedAlias_);
    ::unsetenv("TOVRILE_BOX_DOMAIN");
  }
  // The document directory is made even when both lists are empty, and directories come before
  // files, so a file may be placed inside a directory of the same call.
  void UserDirs(std::initializer_list<const char*> dirs, std::initializer_list<const char*> files = {}) {
    fs::create_directories(deps.settings.documentDir);
    for (auto d : dirs) fs::create_directories(fs::path(deps.settings.documentDir) / d);
    for (auto f : files) std::ofstream(fs::path(deps.settings.documentDir) / f) << "x";
  }
  // The user ids the device lists were asked for, in order.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& c : gw->Calls()) {
      // Each recorded call is checked on the way: the user travels as the request's uid and must
      // not also appear as call metadata.
      EXPECT_EQ(c.method, "/cloud.tovrile.apis.common.EndDeviceService/ListEndDevices");
      EXPECT_EQ(c.metadata.count("x-nd-user-id"), 0u);
      common::ListEndDeviceRequest req;
      EXPECT_TRUE(req.ParseFromString(c.request));
      out.push_back(req.uid());
    }
    return out;
  }

  std::unique_ptr<FakeGateway> gw;
  // Atomic because the test's thread sets it while the gateway's handler threads read it.
  std::atomic<bool> silent{false};

 private:
  std::string savedOutbound_, savedAlias_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool released_ = false;
};

// The user id is echoed in the answer and names the list to ask for when there is no document
// directory. The peer id is offered as the one device when the lists yield none.
const std::vector<std::pair<std::string, std::string>> kAlice = {{"X-Nd-User-Id", "alice"},
                                                                 {"X-ND-Device-PeerID", "peer-x"}};

TEST_F(Lookup, ChoicesOfEveryUserDirectory) {
  // Created out of order, with a file whose name sorts before both directories: the answer must
  // still list alice before bob and must not take the file for a user.
  UserDirs({"bob", "alice"}, {"aaa-file"});
  StoreServer();

  auto a = Do("GET", "/lookup_exports", "", kAlice);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/json");
  // Comparing the raw text also pins the order of the keys and the final newline. The SSH choice
  // has value "1" because the row is the first of a fresh database, and its label joins user,
  // address and port.
  EXPECT_EQ(a.body,
            R"({"domains":[{"value":"box.example","label":"box.example"}],)"
            R"("interfaces":[{"value":"lo","label":"lo - 127.0.0.1"}],)"
            R"("nodrels":[{"value":"a1","label":"alice(phone) - a1"},{"value":"a3","label":"alice(laptop) - a3"},)"
            R"({"value":"b1","label":"bob(tablet) - b1"}],)"
            R"("ssh_items":[{"value":"1","label":"admin-192.0.2.1-2222"}],"user_id":"alice",)"
            R"("virtual_interfaces":[{"value":"jvk_docker","label":"jvk_docker - localhost"}]})"
            "\n");
  // One call per directory, in name order. A third entry would mean that the plain file had been
  // asked for too.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(Lookup, FallbackChoices) {
  ::unsetenv("TOVRILE_BOX_DOMAIN");
  // Only files: no device list is asked, the caller's device is offered.
  UserDirs({}, {"alice"});
  Json b = Body(Do("GET", "/lookup_exports", "", kAlice).body);
  EXPECT_EQ(json::Dump(b["nodrels"]), R"([{"value":"peer-x","label":"peer-x"}])");
  // Without a domain there is still one entry, with empty strings, whereas the SSH servers below
  // give an empty array.
  EXPECT_EQ(json::Dump(b["domains"]), R"([{"value":"","label":""}])");
  EXPECT_EQ(json::Dump(b["ssh_items"]), "[]");
  EXPECT_TRUE(Asked().empty());

  // No document directory: the caller's own list, empty without a header.
  fs::remove_all(deps.settings.documentDir);
  LogLines logs;
  b = Body(Do("GET", "/lookup_exports", "", kAlice).body);
  // Alice's phone and laptop; the offline device is dropped here as well.
  EXPECT_EQ(b["nodrels"].size(), 2u);
  b = Body(Do("GET", "/lookup_exports").body);
  // The gateway answers the empty uid with no devices, and the fallback then offers the missing
  // peer header as an empty string.
  EXPECT_EQ(json::Dump(b["nodrels"]), R"([{"value":"","label":""}])");
  EXPECT_EQ(b["user_id"], "");
  // The calls add up over the whole test. The first lookup made none, so these two belong to the
  // requests after the directory was removed.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"alice", ""}));
  EXPECT_TRUE(logs.Has("failed read " + deps.settings.documentDir + " open " + deps.settings.documentDir +
                       ": no such file or directory"))
      << logs.All();
}

// A gateway that never answers costs each user its limit, and the lookup
// still answers.
TEST_F(Lookup, SilentGatewayIsBoundedPerUser) {
  // The second name holds a real newline, which would start a line of its own in the log if it
  // were written unescaped.
  UserDirs({"alice", "bob\nforged line"});
  silent = true;
  // Must be set before the first Do, which copies deps into the server. With two users the lookup
  // spends about 600ms at most on lists if they are asked in turn.
  deps.settings.deviceListLimit = 300ms;
  LogLines logs;
  auto a = Do("GET", "/lookup_exports", "", kAlice);
  ASSERT_EQ(a.status, 200) << a.body;
  // Both lists failed, so the caller's own device is offered, just as when there was nobody to
  // ask.
  EXPECT_EQ(json::Dump(Body(a.body)["nodrels"]), R"([{"value":"peer-x","label":"peer-x"}])");
  // The limit may end the dial or the call.
  EXPECT_TRUE(logs.Has("box online peers, alice, ")) << logs.All();
  EXPECT_TRUE(logs.Has("box online peers, bob\\nforged line, ")) << logs.All();
}

// Probes ------------------------------------------------------------------------

std::string Rule(const std::string& protocol, const std::string& net, const std::string& addr, uint64_t port) {
  // The net type of target_ingress picks the way the probe dials: INTERFACE connects straight to
  // addr and port, NODREL reads addr as a JSON item and goes through the relay. The lan_export
  // part is the same in each rule built here.
  Json r = {{"protocol", protocol},
            {"lan_export", {{"net_type", "DOMAIN"}, {"addr", "127.0.0.1"}, {"port", 1}}},
            {"target_ingress", {{"net_type", net}, {"addr", addr}, {"port", port}}}};
  return json::Dump(r);
}

// The test opens no listener on this port, so a TCP connect to it should be refused.
uint16_t ClosedPort() { return forward::test::FreePorts({"127.0.0.1"}); }

// Holds a loopback listener for the life of a test. Nothing accepts on it: the kernel completes
// the handshake for a listening socket, which is enough for a probe that only connects.
class Probes : public ControlRoutes {
 protected:
  Probes() : listener_(ListenOn("127.0.0.1", 0)), open(PortOf(listener_)) {}
  ~Probes() override { ::close(listener_); }

 private:
  // Must stay declared before open, since members are initialised in declaration order and open
  // takes its port from this socket.
  int listener_;

 public:
  const uint16_t open;
};

TEST_F(Probes, DirectTargets) {
  auto ok = Do("POST", "/dial_target", Rule("tcp", "INTERFACE", "127.0.0.1", open));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  // Success has an empty body although the content type says JSON, so a client has to go by the
  // status.
  EXPECT_EQ(ok.body, "");
  // No datagram is sent: a closed UDP port still answers.
  EXPECT_EQ(Do("POST", "/dial_target", Rule("udp", "INTERFACE", "127.0.0.1", ClosedPort())).status, 200);

  const uint16_t closed = ClosedPort();
  auto refused = Do("POST", "/dial_target", Rule("tcp", "INTERFACE", "127.0.0.1", closed));
  EXPECT_EQ(refused.status, 500);
  // The body looks like a JSON object but is sent as plain text.
  EXPECT_EQ(refused.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, fmt::format(R"({{"err":"dial tcp 127.0.0.1:{0}: connect: connection refused"}})"
                                      "\n",
                                      closed));

  // Decoding fails in two ways, text that is not JSON and a field of the wrong type, and both are
  // answered with 500 and the same prefix.
  auto bad = Do("POST", "/dial_target", "nope");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("failed to decode request : json: ")) << bad.body;
  EXPECT_EQ(Do("POST", "/dial_target", R"({"protocol":7})").body,
            "failed to decode request : json: cannot unmarshal number 7 into field protocol of type string\n");
}

// Adds the way through a device: the fake portal is asked for the device and answers with the
// relay's URL, and the relay double is asked to connect to the listener of Probes.
class RelayedProbes : public Probes {
 protected:
  RelayedProbes() {
    auto p = FakePortal::Start(dir_ / "portal.sock");
    EXPECT_TRUE(p) << p.error().Text();
    portal = std::move(*p);
    gateway::Settings platform;
    platform.portalSocketPath = portal->Target();
    // Only getNetstack is taken from the defaults built for the fake portal; the other
    // dependencies stay as the base fixture made them.
    deps.getNetstack = DefaultControlDeps(platform, ssh).getNetstack;
    portal->Set(FakePortal::Answer::Relay(relay.Url()));
  }
  ~RelayedProbes() override {
    portal->Shutdown();
    relay.Stop();
  }
  // The item is dumped to text and put in addr, so it is JSON inside a JSON string. The rule's own
  // port is 0 and the item's protocol is nonsense, which shows that the port is read from the item
  // and its protocol is not used.
  std::string Nodrel(const std::string& device, uint16_t port, const std::string& protocol = "tcp") {
    Json item = {{"nodrel", device}, {"ip", "127.0.0.1"}, {"port", port}, {"protocol", "ignored"}};
    return Rule(protocol, "NODREL", json::Dump(item), 0);
  }

  relaydouble::RelayDouble relay;
  std::unique_ptr<FakePortal> portal;
};

TEST_F(RelayedProbes, ThroughTheDevicesRelay) {
  auto a = Do("POST", "/dial_target", Nodrel("dev-1", open));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/json");
  // One lookup for the device, then one relay request for the address and port inside the item.
  ASSERT_EQ(portal->Requests().size(), 1u);
  EXPECT_EQ(portal->Requests()[0].target(), "dev-1");
  ASSERT_EQ(relay.Requests().size(), 1u);
  EXPECT_EQ(relay.Requests()[0].host, "127.0.0.1");
  EXPECT_EQ(relay.Requests()[0].port, open);

  // The rule itself decodes and only the item in addr is broken, so the error lacks the "failed to
  // decode request" prefix.
  auto notJson = Do("POST", "/dial_target", Rule("tcp", "NODREL", "{not json", 0));
  EXPECT_EQ(notJson.status, 500);
  EXPECT_TRUE(notJson.body.starts_with("json: ")) << notJson.body;
  auto wrongType = Do("POST", "/dial_target", Rule("tcp", "NODREL", R"({"port":"80"})", 0));
  EXPECT_EQ(wrongType.status, 500);
  EXPECT_EQ(wrongType.body, "json: cannot unmarshal string into field port of type uint64\n");
  EXPECT_EQ(portal->Requests().size(), 1u) << "no lookup for an item that does not decode";
}

TEST_F(RelayedProbes, RelayRefusalIsTheDialError) {
  relaydouble::RelayDouble refusing({.replyCode = {{1, 5}}});
  // Replaces the answer set by the fixture, so the same device now leads to a relay that refuses.
  portal->Set(FakePortal::Answer::Relay(refusing.Url()));
  LogLines logs;
  auto a = Do("POST", "/dial_target", Nodrel("dev-1", open));
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with("failed to dial target: ")) << a.body;
  EXPECT_TRUE(logs.Has("failed to dial target")) << logs.All();
}

// The portal lookup and the relay's answer are bounded by the probe's limit
// and by the request.
TEST_F(RelayedProbes, SilentPlatformIsBounded) {
  // Set before the first Do, so the server is built with the short limit.
  deps.settings.relayProbeLimit = 300ms;
  portal->Set(FakePortal::Answer::Silent());
  auto a = Do("POST", "/dial_target", Nodrel("dev-1", open));
  EXPECT_EQ(a.status, 500);
  // The portal is what stays silent, yet the error names the target and the limit, as it would for
  // a relay that does not answer.
  EXPECT_EQ(
      a.body,
      fmt::format("failed to dial target: dial tcp 127.0.0.1:{} through the relay: no answer within 300ms\n", open));

  // Now the portal answers and the relay is the silent side, which shows that the limit covers the
  // later step too.
  relaydouble::RelayDouble mute({.silence = relaydouble::Silence::Request});
  portal->Set(FakePortal::Answer::Relay(mute.Url()));
  EXPECT_TRUE(Do("POST", "/dial_target", Nodrel("dev-1", open)).body.find("no answer within 300ms") !=
              std::string::npos);

  // The context is cancelled before the request starts while the relay is still mute, so the error
  // gives the ended request as its cause and not the limit.
  Context gone = Context::WithCancel(Context::Background());
  gone.Cancel();
  auto ended = Do("POST", "/dial_target", Nodrel("dev-1", open), {}, gone);
  EXPECT_EQ(ended.body,
            fmt::format("failed to dial target: dial tcp 127.0.0.1:{} through the relay: the request ended\n", open));
}

TEST_F(Probes, Latency) {
  LogLines logs;
  auto ok = Do("GET", fmt::format("/forward/connectivity/tcp/127.0.0.1/{}", open));
  EXPECT_EQ(ok.status, 200);
  // Needed beside the next check, because an empty body would also contain no character other than
  // digits.
  EXPECT_FALSE(ok.body.empty());
  EXPECT_EQ(ok.body.find_first_not_of("0123456789"), std::string::npos) << ok.body;

  const uint16_t closed = ClosedPort();
  struct Case {
    std::string path;
    int status;
    std::string body;  // the whole body, or its start when it ends in "*"
  };
  // The protocol is matched by exact case. Ports 0 and 65536 are numbers, so they reach the dial
  // and fail there with 500, while "http" matches no route and gives 404. Do unescapes the path
  // once: "%25" becomes "%", and "a%2Fb" becomes two segments, which no route takes.
  for (const auto& c : std::vector<Case>{
           {fmt::format("/forward/connectivity/udp/127.0.0.1/{}", closed), 200, "*"},
           {"/forward/connectivity/TCP/127.0.0.1/80", 400, "unknow protocl\n"},
           {"/forward/connectivity/icmp/127.0.0.1/80", 400, "unknow protocl\n"},
           {fmt::format("/forward/connectivity/tcp/127.0.0.1/{}", closed), 500,
            fmt::format("failed to connect to 127.0.0.1:{0}: dial tcp 127.0.0.1:{0}: connect: connection refused\n",
                        closed)},
           {fmt::format("/forward/connectivity/tcp/::1/{}", closed), 500,
            fmt::format("failed to connect to [::1]:{}: *", closed)},
           {"/forward/connectivity/tcp/127.0.0.1/0", 500, "failed to connect to 127.0.0.1:0: *"},
           {"/forward/connectivity/tcp/127.0.0.1/65536", 500, "failed to connect to 127.0.0.1:65536: *"},
           {"/forward/connectivity/tcp/a%0Ab/80", 500, "failed to connect to a\nb:80: *"},
           {"/forward/connectivity/tcp/a%25b/80", 500, "failed to connect to a%b:80: *"},
           {"/forward/connectivity/tcp/" + std::string(300, 'a') + "/80", 500, "failed to connect to aaaa*"},
           {"/forward/connectivity/tcp/a%2Fb/80", 404, "*"},
           {"/forward/connectivity/tcp/127.0.0.1/http", 404, "*"},
       }) {
    auto a = Do("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    // A lone "*" leaves an empty prefix, so for those cases only the status counts.
    if (c.body.ends_with("*"))
      EXPECT_TRUE(a.body.starts_with(c.body.substr(0, c.body.size() - 1))) << c.path << ": " << a.body;
    else
      EXPECT_EQ(a.body, c.body) << c.path;
  }
  // The answer carries the decoded newline as it is, but the log must show it escaped, so that a
  // host name cannot begin a new log line.
  EXPECT_TRUE(logs.Has("checkConnectivityAndLatency failed to connect to a\\nb:80: ")) << logs.All();
  EXPECT_FALSE(logs.Has("a\nb")) << logs.All();
}

}  // namespace
}  // namespace pf::server::testing
