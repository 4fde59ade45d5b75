// The TCP forwarder on real loopback sockets, through the registry.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/forward/rule_file.h"
#include "backend/forward/test/fixture.h"
#include "backend/forward/test/net.h"
#include "base/test/wait.h"
#include "kelpwire/client/client.h"
#include "kelpwire/spec/system.h"
#include "tests/relaydouble/relay_double.h"

namespace pf::forward::test {
namespace {

namespace asio = boost::asio;

// On the product's own I/O threads: accepted sessions are spread over them.
class TCP : public ::testing::Test {
 protected:
  // wire replaces routines of the registry's Env.
  explicit TCP(const std::function<void(Env&)>& wire = {}) : rt(Threads::Pool), svc(Wired(rt, wire)) {}
  static Env Wired(Runtime& rt, const std::function<void(Env&)>& wire) {
    Env e = rt.MakeEnv();
    if (wire) wire(e);
    return e;
  }
  ~TCP() override { svc.StopAll(); }

  static model::ForwardItem To(model::ForwardItem r, uint16_t targetPort, std::string host = "127.0.0.1") {
    r.TargetIngress = {"OTHER", std::move(host), targetPort};
    return r;
  }
  Status Add(const model::ForwardItem& r) {
    if (auto st = svc.RegisterForwarder(r); !st) return st;
    return svc.StartForwarders(r.Protocol, r.LanExport.Port, r.LanExport.NetType, r.LanExport.Addr);
  }
  RecordPtr Rec(const model::ForwardItem& r) {
    auto f = svc.GetForwardersByPort(r.Protocol, r.LanExport.Port, r.LanExport.NetType, r.LanExport.Addr);
    return f ? f->TCPForward->Record() : nullptr;
  }
  // Waits until the rule reports status; returns its last record.
  model::ForwardItem WaitStatus(const RecordPtr& rec, std::string_view status,
                                std::chrono::milliseconds d = pf::test::kPatience) {
    auto until = std::chrono::steady_clock::now() + d;
    model::ForwardItem f = rec->Snapshot();
    while (f.RuntimeStatus.Value != status && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      f = rec->Snapshot();
    }
    EXPECT_EQ(f.RuntimeStatus.Value, status) << f.RuntimeMessage.Value;
    return f;
  }
  // Waits until a failure state with its message is reported.
  model::ForwardItem WaitMessage(const RecordPtr& rec) {
    model::ForwardItem f = rec->Snapshot();
    for (auto until = std::chrono::steady_clock::now() + pf::test::kPatience;
         !f.RuntimeMessage.Exists && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      f = rec->Snapshot();
    }
    return f;
  }
  static std::string Echoed(uint16_t targetPort, const std::string& s) { return std::to_string(targetPort) + ":" + s; }

  LogCapture logs;
  Runtime rt;
  ForwardService svc;
};

TEST_F(TCP, RuleLifecycleCarriesTraffic) {
  EchoServer echo1, echo2;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), echo1.Port());
  ASSERT_TRUE(svc.PretestForwarder(rule));
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  EXPECT_TRUE(logs.WaitFor("tcp listener bound"));
  Client c1("127.0.0.1", p);
  EXPECT_EQ(c1.RoundTrip("hello", 6), Echoed(echo1.Port(), "hello"));

  // New target: the old forwarder stops (cutting its session, which gets a
  // reset), a new one binds the same port.
  auto moved = To(rule, echo2.Port());
  ASSERT_TRUE(svc.UpdateTarget(moved, "tcp", p, "DOMAIN", "127.0.0.1"));
  EXPECT_EQ(c1.Ending(), Client::End::Reset);
  WaitStatus(Rec(moved), "running");
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("again", 6), Echoed(echo2.Port(), "again"));

  auto off = moved;
  off.Enabled = kits::Optional<bool>::Some(false);
  ASSERT_TRUE(svc.UpdateTarget(off, "tcp", p, "DOMAIN", "127.0.0.1"));
  EXPECT_EQ(Rec(off)->Snapshot().RuntimeStatus.Value, "stopped");
  EXPECT_FALSE(Client("127.0.0.1", p).Connected());

  ASSERT_TRUE(svc.UpdateTarget(moved, "tcp", p, "DOMAIN", "127.0.0.1"));
  WaitStatus(Rec(moved), "running");
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("back", 6), Echoed(echo2.Port(), "back"));
  auto listed = svc.ListAllForwarders();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->Snapshot().TargetIngress.Port, echo2.Port());

  auto rec = Rec(moved);
  ASSERT_TRUE(svc.StopForwarders("tcp", p, "DOMAIN", "127.0.0.1"));
  auto last = rec->Snapshot();
  EXPECT_EQ(last.RuntimeStatus.Value, "stopped");
  EXPECT_FALSE(last.Enabled.Value);
  EXPECT_FALSE(svc.ListAllForwarders());
  EXPECT_TRUE(Bindable("127.0.0.1", p)) << "the listener is gone when delete returns";
  // Pretest then start, and every stop then start, found the port free at once.
  EXPECT_EQ(logs.Count("failed to bind tcp listener, retry scheduled"), 0u);
}

TEST_F(TCP, Pretest) {
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = Rule("tcp", p, "DOMAIN", "127.0.0.1");
  ASSERT_TRUE(svc.PretestForwarder(rule));
  EXPECT_TRUE(Bindable("127.0.0.1", p)) << "released before the pretest returns";

  int hold = ListenOn("127.0.0.1", p);
  auto st = svc.PretestForwarder(rule);
  ::close(hold);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            fmt::format("create TCP forwarder: listen tcp 127.0.0.1:{}: bind: address already in use", p));

  EXPECT_EQ(svc.PretestForwarder(Rule("tcp", p, "nodrel", "x")).error().Text(),
            "create TCP forwarder: forward item type not match");
}

TEST_F(TCP, WildcardFamilies) {
  EchoServer echo;
  struct Case {
    const char* addr;
    bool v4, v6;  // reachable on 127.0.0.1, on ::1
  } cases[] = {{"*", true, true}, {"[::]", false, true}, {"", true, false}, {"0.0.0.0", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    uint16_t p = FreePorts({"127.0.0.1"});
    auto rule = To(Rule("tcp", p, "WILDCARD_ADDR", c.addr), echo.Port());
    ASSERT_TRUE(Add(rule));
    WaitStatus(Rec(rule), "running");
    EXPECT_EQ(Client("127.0.0.1", p).Connected(), c.v4);
    EXPECT_EQ(Client("::1", p).Connected(), c.v6);
    ASSERT_TRUE(svc.StopForwarders("tcp", p, "WILDCARD_ADDR", c.addr));
  }
}

TEST_F(TCP, HeldPortIsOccupiedUntilReleased) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  int hold = ListenOn("127.0.0.1", p);
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), echo.Port());
  ASSERT_TRUE(Add(rule));
  auto f = WaitStatus(Rec(rule), "port_occupied");
  EXPECT_EQ(f.RuntimeMessage.Value, fmt::format("export port {} is occupied, waiting for release", p));
  EXPECT_FALSE(f.LastErrorAt.IsZero());
  ::close(hold);
  f = WaitStatus(Rec(rule), "running");
  EXPECT_TRUE(f.LastErrorAt.IsZero());
  EXPECT_FALSE(f.RuntimeMessage.Exists);
  EXPECT_TRUE(logs.WaitFor("tcp listener recovered"));
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("x", 6), Echoed(echo.Port(), "x"));
}

// Where another owner's SO_REUSEPORT group listens, the port is occupied;
// once the rule listens, a socket of another owner may join the port but
// gets no client.
TEST_F(TCP, SharedPortOfAnotherOwner) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  int group = ListenOn("127.0.0.1", p, true);
  ASSERT_GE(group, 0);
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), echo.Port());
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "port_occupied");
  ::close(group);
  WaitStatus(Rec(rule), "running");
  int joiner = ListenOn("127.0.0.1", p, true);
  ASSERT_GE(joiner, 0);
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Client("127.0.0.1", p).RoundTrip("j", 6), Echoed(echo.Port(), "j"));
  }
  ::fcntl(joiner, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::accept4(joiner, nullptr, nullptr, SOCK_CLOEXEC), -1);
  ::close(joiner);
  ASSERT_TRUE(svc.StopForwarders("tcp", p, "DOMAIN", "127.0.0.1"));
  EXPECT_TRUE(Bindable("127.0.0.1", p));
}

TEST_F(TCP, RangesOnTwoAddressesMapEachPortToItsTarget) {
  const std::vector<std::string> ips{"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  uint16_t p = FreePorts(ips, 3);
  ASSERT_NE(p, 0);
  std::vector<std::unique_ptr<EchoServer>> targets;
  for (int i = 0; i < 3; ++i) targets.push_back(std::make_unique<EchoServer>("127.0.0.3", p + i));
  int hold = ListenOn("127.0.0.1", p + 1);

  std::vector<model::ForwardItem> rules;
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    auto r = To(Rule("tcp", p, "DOMAIN", ip), 1, "127.0.0.3");
    r.IsRange = true;
    r.RangePort = std::vector<int64_t>{p, p + 2};
    ASSERT_TRUE(Add(r));
    rules.push_back(r);
  }
  auto f = WaitStatus(Rec(rules[0]), "port_occupied");
  EXPECT_EQ(f.RuntimeMessage.Value, fmt::format("export port {} is occupied, waiting for release", p + 1));
  WaitStatus(Rec(rules[1]), "running");
  ::close(hold);
  WaitStatus(Rec(rules[0]), "running");
  for (const char* ip : {"127.0.0.1", "127.0.0.2"})
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(fmt::format("{}:{}", ip, p + i));
      EXPECT_EQ(Client(ip, p + i).RoundTrip("r", 6), Echoed(p + i, "r"));
    }
  EXPECT_NE(logs.Find("tcp listener bound").find("\"listen_port\""), std::string::npos);

  ASSERT_TRUE(svc.StopForwarders("tcp", p, "DOMAIN", "127.0.0.1"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Bindable("127.0.0.1", p + i));
}

// The API refuses such a range; one in the rule file is kept and retried.
TEST_F(TCP, InvalidRangeStaysRetrying) {
  uint16_t p = FreePorts({"127.0.0.1"});
  auto r = Rule("tcp", p, "DOMAIN", "127.0.0.1");
  r.IsRange = true;
  r.RangePort = std::vector<int64_t>{p, p + 1, p + 2};
  EXPECT_TRUE(svc.RegisterForwarder(r).error().Is(ErrKind::InvalidArgument));
  r.CreatedAt = r.UpdatedAt = Time::Now();
  WriteFile(rt.MakeEnv().opts.ruleFile, EncodeForwardItems({r}));
  ASSERT_TRUE(svc.LoadForwardsFromFile());
  EXPECT_TRUE(logs.WaitFor("invalid tcp range port configuration"));
  EXPECT_EQ(Rec(r)->Snapshot().RuntimeStatus.Value, "retrying");
  EXPECT_TRUE(Bindable("127.0.0.1", p));
}

TEST_F(TCP, StopWhileDataFlows) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), echo.Port());
  ASSERT_TRUE(Add(rule));
  auto rec = Rec(rule);
  WaitStatus(rec, "running");
  // Every task of the forwarder holds it: once it is gone, nothing can
  // report any more.
  std::weak_ptr<Forwarder> fw = svc.GetForwardersByPort("tcp", p, "DOMAIN", "127.0.0.1")->TCPForward;
  Client c("127.0.0.1", p);
  ASSERT_EQ(c.RoundTrip("x", 6), Echoed(echo.Port(), "x"));
  std::atomic<bool> writing{true};
  std::atomic<int> sent{0};
  std::thread writer([&] {
    std::string chunk(16 * 1024, 'd');
    while (writing && c.Send(chunk)) ++sent;
  });
  (void)pf::test::WaitUntil([&] { return !(sent < 8); });
  ASSERT_GE(sent, 8) << "data flows before the stop";
  ASSERT_TRUE(svc.StopForwarders("tcp", p, "DOMAIN", "127.0.0.1"));
  EXPECT_TRUE(logs.WaitFor("tcp forwarding session closed"));
  EXPECT_EQ(logs.Count("closing tcp session during shutdown"), 1u);
  EXPECT_TRUE(logs.WaitFor("tcp listener closed during shutdown"));
  writing = false;
  writer.join();
  EXPECT_TRUE(Bindable("127.0.0.1", p));
  (void)pf::test::WaitUntil([&] { return !(!fw.expired()); });
  EXPECT_TRUE(fw.expired()) << "every task of a stopped forwarder ends";
  EXPECT_EQ(rec->Snapshot().RuntimeStatus.Value, "stopped");
}

// A stop ends every open session of the rule, on every thread.
TEST_F(TCP, StopEndsEverySession) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), echo.Port());
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>("127.0.0.1", p));
    ASSERT_EQ(clients.back()->RoundTrip("s", 6), Echoed(echo.Port(), "s"));
  }
  ASSERT_TRUE(svc.StopForwarders("tcp", p, "DOMAIN", "127.0.0.1"));
  for (auto& c : clients) EXPECT_EQ(c->Ending(), Client::End::Reset);
  EXPECT_TRUE(logs.WaitFor("tcp forwarding session closed", 8));
  EXPECT_EQ(logs.Count("closing tcp session during shutdown"), 8u);
}

// A session whose other side stays silent after one side ended is ended by
// the half-close limit, and says so at info level with what it moved.
class HalfClose : public TCP {
 protected:
  HalfClose() : TCP([](Env& e) { e.opts.halfCloseIdle = 200ms; }) {}
};

TEST_F(HalfClose, LimitEndIsLoggedWithTheBytesMoved) {
  int ln = ListenOn("127.0.0.1", 0);
  ASSERT_GE(ln, 0);
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), PortOf(ln));
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  Client c("127.0.0.1", p);
  ASSERT_TRUE(c.Send("hi"));
  int target = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(target, 0);
  char buf[2];
  ASSERT_EQ(::recv(target, buf, 2, MSG_WAITALL), 2);
  ASSERT_EQ(::send(target, "hello", 5, MSG_NOSIGNAL), 5);
  c.CloseWrite();
  EXPECT_EQ(c.Recv(5), "hello");
  // The target never ends its side; nothing is owed, so the end is clean.
  EXPECT_EQ(c.Ending(), Client::End::Clean);
  ASSERT_TRUE(logs.WaitFor("tcp session ended by the half-close idle limit"));
  const std::string line = logs.Find("tcp session ended by the half-close idle limit");
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("\"bytes_up\": 2"), std::string::npos) << line;
  EXPECT_NE(line.find("\"bytes_down\": 5"), std::string::npos) << line;
  EXPECT_NE(line.find("\"idle_limit\""), std::string::npos) << line;
  ::close(target);
  ::close(ln);
}

TEST_F(TCP, RefusingTargetDropsClient) {
  uint16_t dead = FreePorts({"127.0.0.1"});
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), dead);
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  Client c("127.0.0.1", p);
  ASSERT_TRUE(c.Connected());
  EXPECT_EQ(c.Ending(), Client::End::Clean);
  // Twice by design: the dial step logs the failure, then the session logs
  // its own line of the same text.
  EXPECT_TRUE(logs.WaitFor("failed to dial tcp target", 2));
  EXPECT_EQ(logs.Count("tcp forwarding session established"), 0u);
}

// A target named by a host name is looked up at every connection, and its
// addresses are dialled in turn: "localhost" reaches the echo on 127.0.0.1
// whether or not ::1 comes first. A name that does not resolve drops the
// client with the lookup's error.
TEST_F(TCP, NamedTargetsAreLookedUpPerConnection) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "DOMAIN", "127.0.0.1"), echo.Port(), "localhost");
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("n", 6), Echoed(echo.Port(), "n"));

  uint16_t q = FreePorts({"127.0.0.1"});
  auto nowhere = To(Rule("tcp", q, "DOMAIN", "127.0.0.1"), echo.Port(), "nosuch.invalid");
  ASSERT_TRUE(Add(nowhere));
  WaitStatus(Rec(nowhere), "running");
  Client c("127.0.0.1", q);
  ASSERT_TRUE(c.Connected());
  // The system's resolver may ask a name server that is slow to say no.
  EXPECT_EQ(c.Ending(), Client::End::Clean);
  EXPECT_TRUE(logs.WaitFor("failed to dial tcp target", 2, 30s));
  EXPECT_NE(logs.Find("failed to dial tcp target").find("dial tcp: lookup nosuch.invalid"), std::string::npos)
      << logs.Find("failed to dial tcp target");
}

// ---- relay --------------------------------------------------------------

// The relay the lookup hands out, and the devices it was asked for. Shared
// with the lookup, which forwarder tasks may still call while the test ends.
struct RelayLookup {
  std::mutex mu;
  std::string url;
  std::vector<std::string> peers;
};

class Relay : public TCP {
 protected:
  Relay() : Relay(std::make_shared<RelayLookup>(), false) {}
  // shortLimits: the relay or device stays silent, and the case waits for
  // the limits to end the attempts.
  Relay(std::shared_ptr<RelayLookup> l, bool shortLimits, std::chrono::milliseconds halfCloseIdle = {})
      : TCP([l, shortLimits, halfCloseIdle](Env& e) {
          if (shortLimits) {
            e.opts.bindAttemptLimit = 1s;
            e.opts.nodrelDialLimit = 500ms;
          }
          if (halfCloseIdle.count() > 0) e.opts.halfCloseIdle = halfCloseIdle;
          e.deps.getNetstack = [l](const Context&, const std::string& peer) -> Result<kelpwire::spec::NetstackPtr> {
            std::lock_guard lk(l->mu);
            l->peers.push_back(peer);
            return kelpwire::spec::NetstackPtr(kelpwire::client::NewClient(
                [url = l->url]() -> asio::awaitable<Result<std::string>> { co_return url; }));
          };
        }),
        lookup_(std::move(l)) {}
  // Every relay client the forwarder asks for from now on reaches relay.
  void Use(relaydouble::RelayDouble& relay) {
    std::lock_guard lk(lookup_->mu);
    lookup_->url = relay.Url();
  }
  std::vector<std::string> Peers() {
    std::lock_guard lk(lookup_->mu);
    return lookup_->peers;
  }
  static std::string NodrelTarget(std::string peer, uint16_t port) {
    Json j = model::ToJson(model::TargetNodrelItem{std::move(peer), "127.0.0.1", port, "tcp"});
    return json::Dump(j);
  }

  std::shared_ptr<RelayLookup> lookup_;
};

TEST_F(Relay, ExportOnDevice) {
  relaydouble::RelayDouble relay;
  Use(relay);
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "NODREL", "peer-A"), echo.Port());
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  // The relay double binds the requested port on this host.
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("via relay", 6), Echoed(echo.Port(), "via relay"));
  EXPECT_EQ(Peers().front(), "peer-A");
}

TEST_F(Relay, TargetOnDevice) {
  relaydouble::RelayDouble relay;
  Use(relay);
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = Rule("tcp", p, "DOMAIN", "127.0.0.1");
  rule.TargetIngress = {"NODREL", NodrelTarget("peer-B", echo.Port()), 0};
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("to device", 6), Echoed(echo.Port(), "to device"));
  EXPECT_EQ(Peers(), std::vector<std::string>{"peer-B"});
}

// A relayed client that leaves while its target's dial hangs ends the
// dial: the relay passes its end on as a FIN, and the session ends at the
// half-close limit, not at the system's connect time-out.
class RelayHalfClose : public Relay {
 protected:
  RelayHalfClose() : Relay(std::make_shared<RelayLookup>(), false, 300ms) {}
};

TEST_F(RelayHalfClose, ClientLeavingEndsAHangingDial) {
  relaydouble::RelayDouble relay;
  Use(relay);
  // A listener whose backlog of 0 holds one queued connection: later
  // connects wait for an answer that never comes.
  int full = ListenOn("127.0.0.1", 0);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::listen(full, 0), 0);
  int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto at = Sin("127.0.0.1", PortOf(full));
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "NODREL", "peer-A"), PortOf(full));
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  {
    Client c("127.0.0.1", p);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("hi"));
  }
  ASSERT_TRUE(logs.WaitFor("tcp session ended by the half-close idle limit"));
  EXPECT_EQ(logs.Count("failed to dial tcp target"), 0u) << logs.Find("failed to dial tcp target");
  ::close(queued);
  ::close(full);
}

// With every descriptor of the forwarders taken, a rule's accepts pause,
// logged, whichever stack its listener is on: a relayed one takes the
// descriptors for a connection before it asks the relay for the next, a
// kernel one leaves clients in the backlog. Descriptors back, the accepts
// resume; a stop ends a pause at once.
TEST_F(Relay, AcceptsPauseWhileDescriptorsAreShort) {
  relaydouble::RelayDouble relay;
  Use(relay);
  EchoServer echo;
  static DescriptorBudget budget(1 << 20, 0);
  DescriptorBudget::SetProcess(&budget);
  struct Unbounded {
    ~Unbounded() { DescriptorBudget::SetProcess(nullptr); }
  } restore;
  struct Case {
    std::string netType, addr;
    bool stop;
  };
  for (const Case& c : {Case{"NODREL", "peer-A", false}, Case{"NODREL", "peer-A", true},
                        Case{"DOMAIN", "127.0.0.1", false}, Case{"DOMAIN", "127.0.0.1", true}}) {
    SCOPED_TRACE(c.netType + (c.stop ? " stopped" : " resumed"));
    const size_t paused = logs.Count("descriptors short, tcp accepts paused until some are free");
    const size_t closed = logs.Count("tcp listener closed during shutdown");
    uint16_t p = FreePorts({"127.0.0.1"});
    auto rule = To(Rule("tcp", p, c.netType, c.addr), echo.Port());
    ASSERT_TRUE(Add(rule));
    WaitStatus(Rec(rule), "running");
    // The accept loop may take its share at the same time.
    DescriptorBudget::Hold all;
    while (!all) all = budget.Take(budget.Free());
    Client first("127.0.0.1", p);
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(first.Send("one"));
    ASSERT_TRUE(logs.WaitFor("descriptors short, tcp accepts paused until some are free", paused + 1)) << logs.All();
    if (c.stop) {
      ASSERT_TRUE(svc.StopForwarders("tcp", p, c.netType, c.addr));
      EXPECT_TRUE(logs.WaitFor("tcp listener closed during shutdown", closed + 1)) << logs.All();
      continue;
    }
    all.Reset();
    EXPECT_EQ(first.Recv(Echoed(echo.Port(), "one").size()), Echoed(echo.Port(), "one"));
    // The relay binds the port again for the next connection.
    EXPECT_TRUE(pf::test::WaitUntil([&] {
      Client next("127.0.0.1", p);
      return next.Connected() && next.RoundTrip("two", 6) == Echoed(echo.Port(), "two");
    }));
  }
}

class SilentRelay : public Relay {
 protected:
  SilentRelay() : Relay(std::make_shared<RelayLookup>(), true) {}
};

TEST_F(SilentRelay, DeviceTimesOut) {
  relaydouble::RelayDouble relay({.silence = relaydouble::Silence::Request});
  Use(relay);
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = Rule("tcp", p, "DOMAIN", "127.0.0.1");
  rule.TargetIngress = {"NODREL", NodrelTarget("peer-C", 4321), 0};
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  Client c("127.0.0.1", p);
  EXPECT_EQ(c.Ending(), Client::End::Clean);
  ASSERT_TRUE(logs.WaitFor("failed to dial tcp target"));
  EXPECT_NE(logs.Find("failed to dial tcp target").find("dial nodrel_device(127.0.0.1:4321) timeout"),
            std::string::npos)
      << logs.Find("failed to dial tcp target");
}

TEST_F(SilentRelay, FailsBindAttempt) {
  relaydouble::RelayDouble relay({.silence = relaydouble::Silence::Request});
  Use(relay);
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = Rule("tcp", p, "NODREL", "peer-D");
  ASSERT_TRUE(Add(rule));
  auto f = WaitMessage(Rec(rule));
  EXPECT_EQ(f.RuntimeStatus.Value, "retrying");
  EXPECT_EQ(f.RuntimeMessage.Value, "retrying export listener");
  // The attempt's limit ends the handshake; whether the relay client or the
  // attempt notices first decides which timeout text wins.
  std::string line = logs.Find("failed to bind tcp listener, retry scheduled");
  EXPECT_TRUE(line.find("context deadline exceeded") != std::string::npos ||
              line.find("i/o timeout") != std::string::npos)
      << line;
}

// ---- SSH ----------------------------------------------------------------

// A listener on this host where the server would listen.
class HostListener : public kelpwire::spec::Listener {
 public:
  HostListener(asio::ip::tcp::acceptor acc, asio::any_io_executor io)
      : st_(std::make_shared<St>(std::move(acc), std::move(io))) {}
  asio::awaitable<Result<kelpwire::spec::ConnPtr>> Accept() override {
    co_return co_await asio::co_spawn(st_->acc.get_executor(), AcceptOn(st_), asio::use_awaitable);
  }
  asio::awaitable<Error> AcceptEach(kelpwire::spec::AcceptOptions o, kelpwire::spec::AcceptFn each) override {
    Error err = co_await kelpwire::spec::AcceptEachOf(*this, ended_, std::move(o), std::move(each));
    co_return err;
  }
  Status Close() override {
    if (st_->closed.exchange(true)) return Fail(Error::Closed());
    ended_.Cancel();
    asio::dispatch(st_->acc.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->acc.close(ec);
    });
    return {};
  }
  kelpwire::spec::Addr Address() const override { return {"tcp", ""}; }

 private:
  struct St {
    St(asio::ip::tcp::acceptor a, asio::any_io_executor e) : acc(std::move(a)), io(std::move(e)) {}
    asio::ip::tcp::acceptor acc;
    asio::any_io_executor io;
    std::atomic<bool> closed{false};
  };
  static asio::awaitable<Result<kelpwire::spec::ConnPtr>> AcceptOn(std::shared_ptr<St> st) {
    auto [ec, sock] =
        co_await st->acc.async_accept(kelpwire::spec::NewStrand(st->io), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error::Closed());
    co_return kelpwire::spec::ConnPtr(std::make_shared<kelpwire::spec::TcpConn>(std::move(sock)));
  }
  std::shared_ptr<St> st_;
  Context ended_ = Context::WithCancel(Context::Background());
};

// An SSH connection whose remote listeners live on this host; counts closes.
class FakeSSH : public SSHConn {
 public:
  FakeSSH(asio::any_io_executor io, std::atomic<int>& closes) : io_(std::move(io)), closes_(closes) {}
  Status Close() override {
    if (closed_.exchange(true)) return Fail(Error::Closed());
    ++closes_;
    std::lock_guard lk(mu_);
    if (ln_) (void)ln_->Close();
    return {};
  }
  Result<kelpwire::spec::ListenerPtr> Listen(const std::string& network, const std::string& address) override {
    auto hp = kelpwire::spec::SplitHostPort(address);
    if (network != "tcp" || !hp || hp->first != "0.0.0.0") return Fail("bad listen request " + address);
    asio::ip::tcp::acceptor acc(asio::make_strand(io_));
    boost::system::error_code ec;
    acc.open(asio::ip::tcp::v4(), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(hp->second)}, ec);
    if (!ec) acc.listen(16, ec);
    if (ec) return Fail(Error::FromCode(ec, "tcpip-forward"));
    std::lock_guard lk(mu_);
    ln_ = std::make_shared<HostListener>(std::move(acc), io_);
    return ln_;
  }
  // The server drops the forwarding.
  void DropListener() {
    std::lock_guard lk(mu_);
    (void)ln_->Close();
  }
  bool Closed() const { return closed_; }

 private:
  asio::any_io_executor io_;
  std::atomic<int>& closes_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  kelpwire::spec::ListenerPtr ln_;
};

// Stored server "3" and the connections opened to it.
struct SSHServer {
  std::mutex mu;
  asio::any_io_executor io;  // of the remote listeners
  std::vector<std::shared_ptr<FakeSSH>> conns;
  std::atomic<int> closes{0};
};

class SSH : public TCP {
 protected:
  SSH() : SSH(std::make_shared<SSHServer>()) {}
  explicit SSH(std::shared_ptr<SSHServer> s)
      : TCP([s](Env& e) {
          e.deps.loadSSHItem = [](const std::string& id) -> Result<model::SSHItem> {
            if (id != "3") return Fail("record not found");
            model::SSHItem it;
            it.Model.ID = 3;
            return it;
          };
          e.deps.newSSHConn = [s](const model::SSHItem&) -> Result<SSHConnPtr> {
            std::lock_guard lk(s->mu);
            auto c = std::make_shared<FakeSSH>(s->io, s->closes);
            s->conns.push_back(c);
            return SSHConnPtr(c);
          };
        }),
        server_(std::move(s)) {
    std::lock_guard lk(server_->mu);
    server_->io = rt.Ioc().get_executor();
  }
  size_t Opened() {
    std::lock_guard lk(server_->mu);
    return server_->conns.size();
  }
  std::shared_ptr<FakeSSH> Conn(size_t i) {
    std::lock_guard lk(server_->mu);
    return server_->conns.at(i);
  }
  bool WaitCloses(int n) {
    (void)pf::test::WaitUntil([&] { return !(server_->closes < n); });
    return server_->closes >= n;
  }

  std::shared_ptr<SSHServer> server_;
};

TEST_F(SSH, ExportListensOnServerAndReconnects) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = To(Rule("tcp", p, "SSH", "3"), echo.Port());
  ASSERT_TRUE(svc.PretestForwarder(rule));
  ASSERT_TRUE(WaitCloses(1)) << "the pretest's connection is released";
  ASSERT_TRUE(Add(rule));
  WaitStatus(Rec(rule), "running");
  EXPECT_EQ(Opened(), 2u);
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("ssh", 6), Echoed(echo.Port(), "ssh"));

  // The server ends the forwarding: that connection goes, a new one comes.
  Conn(1)->DropListener();
  ASSERT_TRUE(WaitCloses(2));
  EXPECT_TRUE(Conn(1)->Closed());
  EXPECT_TRUE(logs.WaitFor("tcp listener accept failed, restarting"));
  (void)pf::test::WaitUntil([&] { return !(Opened() < 3); });
  WaitStatus(Rec(rule), "running");
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("again", 6), Echoed(echo.Port(), "again"));

  ASSERT_TRUE(svc.StopForwarders("tcp", p, "SSH", "3"));
  EXPECT_TRUE(WaitCloses(3));
  EXPECT_TRUE(Conn(2)->Closed()) << "stop closes the live connection";
}

TEST_F(SSH, MissingServerRowRetries) {
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = Rule("tcp", p, "SSH", "4");
  EXPECT_EQ(svc.PretestForwarder(rule).error().Text(), "create TCP forwarder: record not found");
  ASSERT_TRUE(Add(rule));
  EXPECT_TRUE(logs.WaitFor("failed to load ssh export config", 3)) << "tried again after the retry delay";
  auto f = WaitMessage(Rec(rule));
  EXPECT_EQ(f.RuntimeStatus.Value, "retrying");
  EXPECT_EQ(f.RuntimeMessage.Value, "retrying export listener");
  EXPECT_EQ(Opened(), 0u);
}

}  // namespace
}  // namespace pf::forward::test
