// The UDP forwarder against real sockets on loopback: echo targets, clients,
// held ports, the registry, and the relay double for device exports and
// targets.
#include "backend/forward/udp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "backend/forward/test/fixture.h"
#include "base/test/wait.h"
#include "kelpwire/client/client.h"
#include "tests/relaydouble/relay_double.h"

namespace pf::forward::test {
namespace {

namespace asio = boost::asio;
using ms = std::chrono::milliseconds;

// A blocking UDP socket on 127.0.0.1.
class Sock {
 public:
  // Port 0 lets the kernel choose a free port, which Port() then reads back. A failed bind does
  // not throw but shows in Bound(), so a test can find out whether a port is taken by building a
  // Sock on it.
  explicit Sock(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Addr(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Sock() { ::close(fd_); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  bool Bound() const { return bound_; }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void SendTo(std::string_view data, uint16_t port) const {
    sockaddr_in a = Addr(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  struct Got {
    std::string data;
    uint16_t fromPort = 0;
  };
  // Blocks for at most wait, split into seconds and microseconds: 1500ms becomes 1 and 500000.
  // Returns nullopt on a time-out or an error, while an empty datagram returns a Got with empty
  // data. Do not pass zero: SO_RCVTIMEO takes that as no limit.
  std::optional<Got> Recv(ms wait = 20s) const {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    char buf[65536];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t r = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (r < 0) return std::nullopt;
    return Got{std::string(buf, static_cast<size_t>(r)), ntohs(from.sin_port)};
  }
  // A datagram waits to be read; does not wait for one.
  bool Queued() const {
    char b;
    // MSG_PEEK leaves the datagram in the queue for a later Recv. The test is >= 0 because an
    // empty datagram yields 0 and counts as waiting too.
    return ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  static sockaddr_in Addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_;
  bool bound_ = false;
};

// The temporary lives until the return statement ends, so the port is read while still bound and
// then let go. Nothing holds it until the caller binds it.
uint16_t FreePort() { return Sock().Port(); }

// A target on loopback: echoes every datagram behind its tag, or stays
// silent; remembers the ports it was sent from.
class Target {
 public:
  // The thread starts in the constructor body, after the members it uses are built. It reads with
  // a 50ms limit rather than blocking for long, so that it notices done_ soon.
  explicit Target(std::string tag, bool silent = false) : tag_(std::move(tag)), silent_(silent) {
    th_ = std::thread([this] {
      while (!done_) {
        auto g = sock_.Recv(50ms);
        if (!g) continue;
        {
          // The port is recorded before the echo goes out, so a client that has its reply can rely
          // on From() already listing that datagram. The lock ends before the send.
          std::lock_guard lk(mu_);
          from_.push_back(g->fromPort);
        }
        if (!silent_) sock_.SendTo(tag_ + g->data, g->fromPort);
      }
    });
  }
  // The join must come before the members are destroyed, because the thread still uses sock_ until
  // it sees the flag. This can take as long as one 50ms read.
  ~Target() {
    done_ = true;
    th_.join();
  }
  uint16_t Port() const { return sock_.Port(); }
  std::vector<uint16_t> From() const {
    std::lock_guard lk(mu_);
    return from_;
  }
  // Counts distinct sender ports. A route sends from a socket of its own, so tests read this as
  // the number of routes that have reached the target.
  size_t Sources() const {
    auto f = From();
    return std::set<uint16_t>(f.begin(), f.end()).size();
  }
  // Sends data to the port the last datagram came from.
  void ReplyToLast(std::string_view data) {
    // Works on a copy of the list, and sends nothing if no datagram has come in yet.
    auto f = From();
    if (!f.empty()) sock_.SendTo(data, f.back());
  }

 private:
  Sock sock_;
  std::string tag_;
  bool silent_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<uint16_t> from_;
  std::thread th_;
};

struct Report {
  std::string status, message;
  bool markError;
};

// The status callback's calls, in order.
class Reports {
 public:
  // The callback captures this, so the Reports object must outlive every forwarder that may still
  // report. It copies the views into strings because they need not stay valid after the call.
  StatusReporter Reporter() {
    return [this](std::string_view s, std::string_view m, bool e) {
      std::lock_guard lk(mu_);
      all_.push_back({std::string(s), std::string(m), e});
      cv_.notify_all();
    };
  }
  // Waits until n reports with this status exist in total, counting from the start of the test and
  // not from the call. Reports already there satisfy it at once, which is why a test waiting for
  // its second bind passes 2.
  bool WaitFor(std::string_view status, size_t n = 1, ms d = pf::test::kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return CountLocked(status) >= n; });
  }
  size_t Count(std::string_view status) {
    std::lock_guard lk(mu_);
    return CountLocked(status);
  }
  std::vector<Report> All() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  // The caller must hold mu_. The mutex is not recursive, so this function cannot lock it itself.
  size_t CountLocked(std::string_view s) const {
    return static_cast<size_t>(std::count_if(all_.begin(), all_.end(), [&](const Report& r) { return r.status == s; }));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> all_;
};

// Records the forwarder's waits and returns at once (throttled once a test
// has seen enough of them); hook runs at each wait with its number.
struct FakeSleeper {
  std::mutex mu;
  std::vector<ms> waits;
  // Called without mu held, so it may use Waits(). It is also read without the lock, so set it
  // before the forwarder starts.
  std::function<void(size_t)> hook;
  // Waits numbered below this take 1ms of real time, and from this number on 50ms: with 20, wait
  // 19 is fast and wait 20 is slow. It keeps a forwarder that retries forever from spinning.
  size_t fastFor = 20;

  std::vector<ms> Waits() {
    std::lock_guard lk(mu);
    return waits;
  }
  bool WaitForCount(size_t n, ms d = pf::test::kPatience) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (Waits().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A static coroutine, so s and d are copied into its own frame and a suspended wait does not
  // depend on the lambda made in Apply. The sleeper must still be alive when the wait begins.
  static asio::awaitable<void> Sleep(FakeSleeper* s, ms d) {
    size_t n;
    {
      // The lock is confined to this block because it must not be held across co_await, where the
      // coroutine is suspended and may resume on another thread.
      std::lock_guard lk(s->mu);
      s->waits.push_back(d);
      n = s->waits.size();
    }
    if (s->hook) s->hook(n);
    asio::steady_timer t(co_await asio::this_coro::executor, n < s->fastFor ? 1ms : 50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  // Replaces only the sleep function and passes the other options through, so a test can set those
  // first.
  UDPOptions Apply(UDPOptions o) {
    o.sleep = [this](ms d) { return Sleep(this, d); };
    return o;
  }
};

// A steady clock that moves only when told.
struct FakeClock {
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset{0};
  // Sets the distance from base and does not add to the earlier one: Set(120s) followed by
  // Set(120s + 1ns) moves the clock by one nanosecond. The offset is atomic because the test
  // writes it while the forwarder's threads read it.
  void Set(std::chrono::nanoseconds d) { offset = d.count(); }
  UDPOptions Apply(UDPOptions o) {
    o.now = [this] { return base + std::chrono::nanoseconds(offset.load()); };
    return o;
  }
};

// Polls every 5ms until pred holds, with one last try after the deadline, so pred runs at least
// once. It may run many times, and several tests use that to send a datagram on each try.
template <class P>
bool Eventually(P pred, ms d = pf::test::kPatience) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// netType and addr describe the export side. The target is on loopback in every rule built here,
// and tests that need another kind of target overwrite TargetIngress afterwards.
model::ForwardItem UdpRule(uint16_t exportPort, uint16_t targetPort, std::string netType = "DOMAIN",
                           std::string addr = "127.0.0.1") {
  model::ForwardItem f = Rule("udp", exportPort, std::move(netType), std::move(addr));
  f.TargetIngress = {"OTHER", "127.0.0.1", targetPort};
  return f;
}

std::string NodrelTarget(const std::string& peer, uint16_t port) {
  return fmt::format(R"({{"nodrel":"{}","ip":"127.0.0.1","port":{},"protocol":"udp"}})", peer, port);
}

// The peers the device lookup was asked for.
struct Peers {
  std::mutex mu;
  std::vector<std::string> v;
  void Add(const std::string& p) {
    std::lock_guard lk(mu);
    v.push_back(p);
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return v;
  }
};

// Where the relay lookup points; the test moves it.
struct RelayUrl {
  std::mutex mu;
  std::string u;
  void Set(std::string v) {
    std::lock_guard lk(mu);
    u = std::move(v);
  }
  std::string Get() {
    std::lock_guard lk(mu);
    return u;
  }
};

// Relay clients for the device lookup, all reaching the relay at url.
Deps::NetstackLookup RelayAt(std::shared_ptr<RelayUrl> url, std::shared_ptr<Peers> peers) {
  // Captures both shared pointers by value, so the lookup stays usable however long the
  // forwarder's environment keeps it.
  return [url, peers](const Context&, const std::string& peer) -> Result<kelpwire::spec::NetstackPtr> {
    peers->Add(peer);
    // The address is read once per lookup and then fixed in that client. Moving the url therefore
    // affects later lookups only, not clients already handed out.
    std::string u = url->Get();
    return kelpwire::spec::NetstackPtr(
        kelpwire::client::NewClient([u]() -> asio::awaitable<Result<std::string>> { co_return u; }));
  };
}

class UDPForwarderTest : public ::testing::Test {
 protected:
  // Builds a real forwarder (the false argument; true makes it a pretest) on a record of its own,
  // and keeps it in made so that TearDown stops it. It does not start it: the test calls Start
  // itself.
  std::shared_ptr<UDPForwarder> Make(const model::ForwardItem& f, UDPOptions o = {}) {
    auto fw = NewUDPForwarder(env, std::make_shared<RuleRecord>(f), false, reports.Reporter(), std::move(o));
    EXPECT_TRUE(fw) << (fw ? "" : fw.error().Text());
    made.push_back(*fw);
    return *fw;
  }
  // Runs while the fixture's members still exist. Forwarders a test has already stopped are
  // stopped again here, which relies on a second Stop doing nothing.
  void TearDown() override {
    for (auto& f : made) f->Stop();
  }
  // A round trip from c through the rule's export, or nullopt; replies to
  // earlier datagrams are skipped.
  static std::optional<std::string> Ask(const Sock& c, uint16_t port, std::string_view payload, ms wait = 20s) {
    c.SendTo(payload, port);
    // The wait applies to each read, so skipped replies prolong the whole call. Matching by ending
    // works because a target puts its tag in front: "1" matches "a:1". Use a new payload for each
    // question, or a late reply to an earlier one passes as the answer. An empty payload matches
    // any reply.
    while (auto g = c.Recv(wait))
      if (g->data.ends_with(payload)) return g->data;
    return std::nullopt;
  }
  // Before the test's own objects go: no task of a forwarder uses them after.
  void StopAll() {
    for (auto& f : made) f->Stop();
  }

  LogCapture logs;
  FakeSleeper sl;  // these two outlive the runtime's threads
  FakeClock clock;
  Runtime rt;
  Env env = rt.MakeEnv();
  // Destroyed before rt, so no forwarder may report by then; TearDown has stopped them all first.
  Reports reports;
  std::vector<std::shared_ptr<UDPForwarder>> made;
};

TEST_F(UDPForwarderTest, RelaysBothWaysIncludingEmptyDatagrams) {
  Target echo("echo:");
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, echo.Port()));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  // The first report comes before the bind and carries no error mark, so an ordinary start does
  // not look like a failure.
  EXPECT_EQ(reports.All().front().status, "retrying");
  EXPECT_FALSE(reports.All().front().markError);

  Sock c;
  EXPECT_EQ(Ask(c, port, "hello"), "echo:hello");
  // An empty datagram reaches the target as one, and its empty reply comes back.
  Target bare("");
  auto fw2 = Make(UdpRule(FreePort(), bare.Port()));
  const uint16_t port2 = fw2->Record()->Fixed().LanExport.Port;
  fw2->Start();
  ASSERT_TRUE(reports.WaitFor("running", 2));
  // Tag and payload are both empty, so the reply is an empty string. That differs from nullopt,
  // which would mean no reply came at all.
  EXPECT_EQ(Ask(c, port2, ""), "");
  EXPECT_EQ(bare.From().size(), 1u);
  // One route per client: the second datagram reuses the first one's.
  EXPECT_EQ(Ask(c, port, "again"), "echo:again");
  EXPECT_EQ(echo.Sources(), 1u);
  EXPECT_EQ(reports.Count("running"), 2u) << "running is reported per bind, not per datagram";
}

TEST_F(UDPForwarderTest, ConcurrentClientsOnlyGetTheirOwnReplies) {
  Target echo("");
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, echo.Port()));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));

  Sock a, b;
  constexpr int kRounds = 50;
  std::thread ta([&] {
    for (int i = 0; i < kRounds; ++i) a.SendTo("a" + std::to_string(i), port);
  });
  std::thread tb([&] {
    for (int i = 0; i < kRounds; ++i) b.SendTo("b" + std::to_string(i), port);
  });
  ta.join();
  tb.join();
  // Reads until 500ms pass without a datagram. Both senders have been joined by then, so the
  // silence means nothing more is on its way.
  auto drain = [](const Sock& s) {
    std::vector<std::string> got;
    while (auto g = s.Recv(500ms)) got.push_back(g->data);
    return got;
  };
  auto gotA = drain(a), gotB = drain(b);
  // UDP may drop datagrams under load, so more than half of the 50 is enough. What does arrive
  // must still be the client's own and in order.
  EXPECT_GT(gotA.size(), kRounds / 2u);
  EXPECT_GT(gotB.size(), kRounds / 2u);
  for (const auto& g : gotA) EXPECT_EQ(g.substr(0, 1), "a") << g;
  for (const auto& g : gotB) EXPECT_EQ(g.substr(0, 1), "b") << g;
  // Each client's datagrams keep their order on the way through.
  for (size_t i = 1; i < gotA.size(); ++i) EXPECT_LT(std::stoi(gotA[i - 1].substr(1)), std::stoi(gotA[i].substr(1)));
  EXPECT_EQ(echo.Sources(), 2u);
  EXPECT_EQ(fw->RouteCount(), 2u);
}

// Every route holds a socket: past the bound the least recently used route
// ends, so no flood of sources can take the process's descriptors.
TEST_F(UDPForwarderTest, RoutesPerRuleAreBoundedLeastRecentlyUsedFirst) {
  Target echo("");
  // The limit is set on env before Make, since the forwarder is built from env.
  env.opts.udpRouteLimit = 3;
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, echo.Port()));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  std::vector<std::unique_ptr<Sock>> c;
  // Held by pointer because a Sock can be neither copied nor moved, which a growing vector would
  // need.
  for (int i = 0; i < 5; ++i) c.push_back(std::make_unique<Sock>());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Ask(*c[i], port, "a" + std::to_string(i)), "a" + std::to_string(i));
  ASSERT_EQ(fw->RouteCount(), 3u);
  ASSERT_EQ(Ask(*c[0], port, "again"), "again");  // the route of c[1] is now the least recently used
  // From least to most recently used, the routes are now c[1], c[2], c[0]. The datagram of c[3]
  // ends the route of c[1], and the next one, of c[4], ends that of c[2], leaving c[0], c[3] and
  // c[4].
  ASSERT_EQ(Ask(*c[3], port, "a3"), "a3");
  ASSERT_EQ(Ask(*c[4], port, "a4"), "a4");
  EXPECT_EQ(fw->RouteCount(), 3u);
  const size_t sources = echo.Sources();
  EXPECT_EQ(sources, 5u);
  // This must come before c[1] asks again, because that opens a route and ends another. It also
  // makes c[0] the most recently used, so c[3] is the one that goes next.
  EXPECT_EQ(Ask(*c[0], port, "kept"), "kept");
  EXPECT_EQ(echo.Sources(), sources) << "the recently used route of c[0] was kept";
  EXPECT_EQ(Ask(*c[1], port, "back"), "back");
  EXPECT_EQ(echo.Sources(), sources + 1) << "c[1] gets a new route";
  EXPECT_EQ(fw->RouteCount(), 3u);
}

TEST_F(UDPForwarderTest, BurstsOfSeveralClientsOnOpenRoutesArriveWholeAndInOrder) {
  Target echo("");
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, echo.Port()));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  std::array<Sock, 3> clients;
  // Opens the three routes one at a time beforehand, so that the bursts exercise only forwarding
  // on open routes.
  for (size_t c = 0; c < clients.size(); ++c) ASSERT_EQ(Ask(clients[c], port, "open"), "open");

  // Bursts of interleaved datagrams, as fast as they go: the forwarder
  // takes many per read and sends each client's run to its route at once.
  // A burst stays well inside the sockets' receive buffers.
  constexpr int kBursts = 6, kEach = 5;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::array<std::vector<std::string>, 3> sent;
    for (int i = 0; i < kEach; ++i)
      for (size_t c = 0; c < clients.size(); ++c) {
        // The prefix makes each datagram unique and shows its place, and the length changes from
        // one to the next: burst 2, number 3 gets (2 * 5 + 3) * 37 = 481 filler bytes.
        std::string d = std::to_string(c) + ":" + std::to_string(burst) + ":" + std::to_string(i) + ":" +
                        std::string((burst * kEach + i) * 37 % 1400, 'x');
        // 65507 is the 65535 bytes of an IPv4 packet less 20 for the IP header and 8 for the UDP
        // header. The unique prefix survives, as resize only appends here.
        if (c == 1 && burst == 2 && i == 2) d.resize(65507, 'y');  // the largest datagram, among small ones
        clients[c].SendTo(d, port);
        sent[c].push_back(d);
      }
    // Each burst is read back in full before the next is sent, which bounds what is queued in the
    // sockets at any time.
    for (size_t c = 0; c < clients.size(); ++c) {
      std::vector<std::string> got;
      while (got.size() < sent[c].size()) {
        auto g = clients[c].Recv(2s);
        // A lost datagram ends the loop here, and the comparison below then fails and shows what
        // is missing.
        if (!g) break;
        // Replies must come from the export port the client sent to, not from the socket the route
        // uses towards the target.
        EXPECT_EQ(g->fromPort, port);
        got.push_back(g->data);
      }
      EXPECT_EQ(got, sent[c]) << "client " << c << ", burst " << burst;
    }
  }
  EXPECT_EQ(fw->RouteCount(), 3u);
}

TEST_F(UDPForwarderTest, PretestBindsOnceAndReleases) {
  // Stays bound for the whole test, so the held port case meets a real conflict.
  Sock held;
  struct Case {
    const char* name;
    model::ForwardItem rule;
    std::string err;  // empty: success
  } cases[] = {
      {"free port", UdpRule(FreePort(), 9), ""},
      {"held port", UdpRule(held.Port(), 9), "address already in use"},
      {"ssh export", UdpRule(FreePort(), 9, "SSH", "1"), "forward item type not match"},
      {"virtual interface", UdpRule(FreePort(), 9, "VIRTUAL_INTERFACE", "jvk_docker"), "forward item type not match"},
  };
  for (auto& c : cases) {
    // With true, the bind is tried inside the call and its failure is the returned error, so no
    // Start is needed. Nothing is forwarded, so the target port 9 in the rules is never contacted.
    auto fw = NewUDPForwarder(env, std::make_shared<RuleRecord>(c.rule), true, reports.Reporter());
    if (c.err.empty()) {
      ASSERT_TRUE(fw) << c.name << ": " << fw.error().Text();
      // Released before the constructor returned.
      EXPECT_TRUE(Sock(static_cast<uint16_t>(c.rule.LanExport.Port)).Bound()) << c.name;
    } else {
      ASSERT_FALSE(fw) << c.name;
      EXPECT_NE(fw.error().Text().find(c.err), std::string::npos) << c.name << ": " << fw.error().Text();
    }
  }
  // A pretest reports no status, whether it succeeds or fails.
  EXPECT_TRUE(reports.All().empty());
}

TEST_F(UDPForwarderTest, HeldPortIsOccupiedThenRecovers) {
  auto held = std::make_unique<Sock>();
  const uint16_t port = held->Port();
  Target echo("e:");
  std::mutex heldMu;
  // Runs on the forwarder's side at each wait. The port is let go during the third wait, so binds
  // one to three fail and the fourth succeeds.
  sl.hook = [&](size_t n) {
    std::lock_guard lk(heldMu);
    if (n == 3) held.reset();
  };
  auto fw = Make(UdpRule(port, echo.Port()), sl.Apply({}));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  EXPECT_EQ(sl.Waits(), (std::vector<ms>{2s, 4s, 8s}));
  auto all = reports.All();
  // One "retrying" at the start, three "port_occupied" for the failed binds, then "running".
  ASSERT_EQ(all.size(), 5u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(all[i].status, "port_occupied");
    EXPECT_EQ(all[i].message, fmt::format("export port {} is occupied, waiting for release", port));
    EXPECT_TRUE(all[i].markError);
  }
  // The report after the recovery no longer carries the error mark.
  EXPECT_FALSE(all[4].markError);
  EXPECT_TRUE(logs.WaitFor("udp listener recovered"));
  EXPECT_EQ(logs.Count("failed to bind udp listener, retry scheduled"), 3u);
  Sock c;
  EXPECT_EQ(Ask(c, port, "x"), "e:x");
  // The hook refers to heldMu and held, which end with this function, before TearDown runs.
  StopAll();
}

TEST_F(UDPForwarderTest, BindWaitDoublesUpToItsCap) {
  // An SSH export is one this forwarder refuses, so every bind fails, and for a reason other than
  // an occupied port. The status therefore stays "retrying".
  auto fw = Make(UdpRule(FreePort(), 9, "SSH", "1"), sl.Apply({}));
  fw->Start();
  ASSERT_TRUE(sl.WaitForCount(10));
  auto w = sl.Waits();
  // More waits may have been recorded since the tenth, so the list is cut to the part that is
  // compared.
  w.resize(10);
  // The wait doubles from 2s, and the step after 128s would be 256s, which the cap of 180s
  // replaces.
  EXPECT_EQ(w, (std::vector<ms>{2s, 4s, 8s, 16s, 32s, 64s, 128s, 180s, 180s, 180s}));
  // Stopping first makes "stopped" the last report, which the loop below leaves out along with the
  // first one.
  fw->Stop();
  auto all = reports.All();
  EXPECT_EQ(all.back().status, "stopped");
  for (size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].status, "retrying");
    EXPECT_EQ(all[i].message, "retrying export listener");
  }
}

TEST_F(UDPForwarderTest, SweeperRemovesRoutesIdleStrictlyLongerThanTheLimit) {
  Target echo("");
  UDPOptions o;
  o.sweepPeriod = 1h;  // driven by hand below
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, echo.Port()), clock.Apply(o));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  Sock c;
  ASSERT_EQ(Ask(c, port, "1"), "1");
  ASSERT_EQ(fw->RouteCount(), 1u);

  // The fake clock has not moved since the route was last used, so the idle time equals the offset
  // set here, to the nanosecond.
  clock.Set(120s);
  fw->SweepStaleRoutes();
  EXPECT_EQ(fw->RouteCount(), 1u) << "idle for exactly the limit stays";
  clock.Set(120s + 1ns);
  fw->SweepStaleRoutes();
  EXPECT_EQ(fw->RouteCount(), 0u);
  EXPECT_EQ(logs.Count("cleaning stale udp target route"), 1u);
  // The duration is logged in nanoseconds: 120s + 1ns is 120000000001.
  EXPECT_NE(logs.Find("cleaning stale udp target route").find("\"idle_duration\": 120000000001"), std::string::npos)
      << logs.Find("cleaning stale udp target route");

  // The next datagram opens a route of its own.
  EXPECT_EQ(Ask(c, port, "2"), "2");
  EXPECT_EQ(echo.Sources(), 2u);
}

TEST_F(UDPForwarderTest, SweeperTaskRunsOnItsPeriod) {
  Target echo("");
  UDPOptions o;
  o.sweepPeriod = 20ms;
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, echo.Port()), clock.Apply(o));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  Sock c;
  ASSERT_EQ(Ask(c, port, "1"), "1");
  // Far beyond the idle limit, so the next 20ms sweep must take the route without a call from the
  // test.
  clock.Set(10min);
  EXPECT_TRUE(Eventually([&] { return fw->RouteCount() == 0; }));
  // The route's reply task ended with it.
  EXPECT_TRUE(logs.WaitFor("closing udp target route"));
}

TEST_F(UDPForwarderTest, SilentTargetRouteEndsAtItsReadLimit) {
  Target silent("", true);
  UDPOptions o;
  o.routeReadLimit = 300ms;
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, silent.Port()), o);
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  Sock c;
  // Sending does not extend the read limit: with datagrams going out all
  // the time, the route still ends and the next datagram opens another.
  EXPECT_TRUE(Eventually([&] {
    // Each try sends another ping, so the route is in constant use. A second source port at the
    // target shows that a new route was opened.
    c.SendTo("ping", port);
    return silent.Sources() >= 2;
  }));
  EXPECT_GE(logs.Count("udp target route established"), 2u);
  EXPECT_EQ(logs.Count("failed to read from udp target"), 0u) << "a time-out is no read failure";
}

TEST_F(UDPForwarderTest, StopEndsEverythingAndNeverRebinds) {
  Target target("", true);
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, target.Port()));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  Sock c;
  c.SendTo("q", port);
  // Waits for the datagram to arrive at the target, so that a route is certain to be open when
  // Stop is called.
  ASSERT_TRUE(Eventually([&] { return target.From().size() == 1; }));

  fw->Stop();
  EXPECT_FALSE(fw->Record()->Enabled());
  EXPECT_EQ(reports.All().back().status, "stopped");
  // The export port is free as soon as Stop returns.
  auto mine = std::make_unique<Sock>(port);
  EXPECT_TRUE(mine->Bound());
  // Frees the export port again, so that the check at the end of the test can bind it.
  mine.reset();
  // A late reply reaches nobody: the route's socket is closed, so its port
  // takes a socket of ours, which gets the reply.
  const uint16_t route = target.From().back();
  std::unique_ptr<Sock> routePort;
  // Retried because, unlike the export port, the route's socket may close a little after Stop
  // returns.
  ASSERT_TRUE(Eventually([&] {
    routePort = std::make_unique<Sock>(route);
    return routePort->Bound();
  })) << "the route's socket outlives the stop";
  target.ReplyToLast("late");
  auto late = routePort->Recv();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, "late");
  // Checked after the late reply has arrived elsewhere, so there is no race. The target never
  // echoes, so anything queued here could only be that reply.
  EXPECT_FALSE(c.Queued());
  EXPECT_EQ(fw->RouteCount(), 0u);
  // A stopped forwarder neither starts nor stops again: what either would
  // do first (log, report) is not done, and the export stays free.
  fw->Start();
  fw->Stop();
  EXPECT_EQ(logs.Count("starting udp forwarder"), 1u);
  EXPECT_EQ(logs.Count("stopping udp forwarder"), 1u);
  EXPECT_EQ(reports.All().back().status, "stopped");
  EXPECT_EQ(reports.Count("stopped"), 1u);
  EXPECT_EQ(logs.Count("udp listener bound"), 1u);
  EXPECT_TRUE(Sock(port).Bound());
}

TEST_F(UDPForwarderTest, UpdateTargetSendsNewDatagramsToTheNewTarget) {
  Target a("a:"), b("b:");
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, a.Port()), sl.Apply({}));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  Sock c;
  ASSERT_EQ(Ask(c, port, "1"), "a:1");
  // Only the target differs; the export port is the same, so the new listener needs the port the
  // old one held.
  fw->UpdateTarget(std::make_shared<RuleRecord>(UdpRule(port, b.Port())));
  // Repeated with a short wait because datagrams sent during the change may get lost. An "a:2"
  // from the old target just leads to another try.
  EXPECT_TRUE(Eventually([&] { return Ask(c, port, "2", 200ms) == "b:2"; }));
  EXPECT_TRUE(sl.Waits().empty()) << "the new listener binds without a wait";
  EXPECT_EQ(logs.Count("updating udp forward target"), 1u);
}

// ---- through the registry ----

TEST_F(UDPForwarderTest, RegistryManagesUDPRules) {
  Target a("a:"), b("b:");
  const uint16_t port = FreePort();
  Sock c;
  {
    ForwardService svc(env);
    auto rule = UdpRule(port, a.Port());
    ASSERT_TRUE(svc.PretestForwarder(rule));
    ASSERT_TRUE(svc.RegisterForwarder(rule));
    ASSERT_TRUE(svc.StartForwarders("udp", port, "", ""));
    EXPECT_TRUE(Eventually([&] { return Ask(c, port, "1", 200ms) == "a:1"; }));
    auto listed = svc.ListAllForwarders();
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_TRUE(Eventually([&] { return (*listed)[0]->Snapshot().RuntimeStatus.Value == "running"; }));

    rule.TargetIngress.Port = b.Port();
    ASSERT_TRUE(svc.UpdateTarget(rule, "udp", port, "DOMAIN", "127.0.0.1"));
    EXPECT_TRUE(Eventually([&] { return Ask(c, port, "2", 200ms) == "b:2"; }));
    EXPECT_EQ(logs.Count("failed to bind udp listener, retry scheduled"), 0u)
        << "the replaced forwarder freed the port before the new one bound it";

    rule.Enabled = kits::Optional<bool>::Some(false);
    ASSERT_TRUE(svc.UpdateTarget(rule, "udp", port, "DOMAIN", "127.0.0.1"));
    // Read without polling: disabling a rule must have stopped its forwarder by the time
    // UpdateTarget returns.
    EXPECT_EQ((*svc.ListAllForwarders())[0]->Snapshot().RuntimeStatus.Value, "stopped");
    EXPECT_FALSE(Ask(c, port, "3", 200ms));

    rule.Enabled = kits::Optional<bool>::Some(true);
    ASSERT_TRUE(svc.UpdateTarget(rule, "udp", port, "DOMAIN", "127.0.0.1"));
    EXPECT_TRUE(Eventually([&] { return Ask(c, port, "4", 200ms) == "b:4"; }));
    // Stops the forwarders but leaves the rule in the file, from which the second service below
    // brings it back.
    svc.StopAll();
    EXPECT_TRUE(Sock(port).Bound());
  }
  EXPECT_NE(ReadFile(env.opts.ruleFile).find("\"udp\""), std::string::npos);
  {
    ForwardService svc(env);
    // Loading alone starts the enabled rule, with the target it was last given; StartForwarders is
    // not called.
    ASSERT_TRUE(svc.LoadForwardsFromFile());
    EXPECT_TRUE(Eventually([&] { return Ask(c, port, "5", 200ms) == "b:5"; }));
    ASSERT_TRUE(svc.StopForwarders("udp", port, "DOMAIN", "127.0.0.1"));
    // With no forwarder left, the listing is a failed result and not an empty list.
    EXPECT_FALSE(svc.ListAllForwarders());
    EXPECT_TRUE(Sock(port).Bound());
  }
}

// ---- through the relay ----

TEST_F(UDPForwarderTest, DeviceExportThroughTheRelayRebindsWhenTheRelayEndsIt) {
  auto peers = std::make_shared<Peers>();
  auto url = std::make_shared<RelayUrl>();
  auto real = RelayAt(url, peers);
  // The lookup fails twice before the first bind and once after the relay
  // ends the stream.
  auto calls = std::make_shared<std::atomic<int>>(0);
  env.deps.getNetstack = [real, calls](const Context& c, const std::string& p) {
    // Calls 1 and 2 fail, giving waits of 2s and 4s, and call 3 gives the first bind. After relayA
    // stops, call 4 fails with a wait of 2s, and call 5 reaches relayB. The counter is atomic
    // because the lookups run on the forwarder's side.
    int n = ++*calls;
    if (n <= 2 || n == 4) return Result<kelpwire::spec::NetstackPtr>(Fail("relay lookup failed"));
    return real(c, p);
  };
  Target echo("e:");
  auto relayA = std::make_unique<relaydouble::RelayDouble>();
  relaydouble::RelayDouble relayB;
  url->Set(relayA->Url());
  const uint16_t port = FreePort();
  auto fw = Make(UdpRule(port, echo.Port(), "NODREL", "peer-export"), sl.Apply({}));
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  Sock c;
  // The relay binds the export on its side and carries the datagrams in frames.
  EXPECT_TRUE(Eventually([&] { return Ask(c, port, "1", 200ms) == "e:1"; }));
  ASSERT_FALSE(relayA->Requests().empty());
  EXPECT_EQ(relayA->Requests().back().cmd, 0xE3);
  EXPECT_EQ(relayA->Requests().back().port, port);

  // The url must move before relayA stops, or the lookup that follows the end of the stream could
  // still get the old address.
  url->Set(relayB.Url());
  relayA->Stop();
  ASSERT_TRUE(reports.WaitFor("running", 2));
  EXPECT_TRUE(Eventually([&] { return Ask(c, port, "2", 200ms) == "e:2"; }));
  EXPECT_EQ(logs.Count("udp listener reached eof, recreating"), 1u);
  // The wait starts over after a bind; the end of the stream itself costs none.
  auto w = sl.Waits();
  // Checked before the resize, which would otherwise fill a shorter list with zero waits.
  ASSERT_GE(w.size(), 3u);
  w.resize(3);
  EXPECT_EQ(w, (std::vector<ms>{2s, 4s, 2s}));
  EXPECT_EQ(peers->Get().front(), "peer-export");
  // The relays are locals and go before TearDown, so the forwarder is stopped while they still
  // exist.
  StopAll();
}

TEST_F(UDPForwarderTest, DeviceTargetThroughTheRelay) {
  auto peers = std::make_shared<Peers>();
  auto url = std::make_shared<RelayUrl>();
  env.deps.getNetstack = RelayAt(url, peers);
  Target echo("d:");
  relaydouble::RelayDouble relay;
  url->Set(relay.Url());
  const uint16_t port = FreePort();
  auto rule = UdpRule(port, 0);
  // Both port fields stay 0, as the real address and port are inside the encoded item. The request
  // checked below shows that they were taken from there.
  rule.TargetIngress = {"NODREL", NodrelTarget("peer-target", echo.Port()), 0};
  auto fw = Make(rule);
  fw->Start();
  ASSERT_TRUE(reports.WaitFor("running"));
  Sock a, b;
  EXPECT_EQ(Ask(a, port, "1"), "d:1");
  EXPECT_EQ(Ask(b, port, "2"), "d:2");
  EXPECT_EQ(Ask(a, port, "3"), "d:3");
  // Three datagrams cause two lookups, because the second one from a uses its open route. The
  // export is local and needs no lookup.
  EXPECT_EQ(peers->Get(), (std::vector<std::string>{"peer-target", "peer-target"})) << "one relay client per route";
  auto reqs = relay.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cmd, 0xE2);
  EXPECT_EQ(reqs[0].host, "127.0.0.1");
  EXPECT_EQ(reqs[0].port, echo.Port());

  // A target item that does not decode drops every datagram.
  auto bad = UdpRule(FreePort(), 0);
  bad.TargetIngress = {"NODREL", "{not json", 0};
  auto fw2 = Make(bad);
  fw2->Start();
  ASSERT_TRUE(reports.WaitFor("running", 2));
  // The listener binds and reports "running" all the same, since the target is resolved only when
  // a datagram needs it. The wait is short because silence is the expected result.
  EXPECT_FALSE(Ask(a, static_cast<uint16_t>(bad.LanExport.Port), "x", 300ms));
  EXPECT_TRUE(logs.WaitFor("failed to decode nodrel target"));
  EXPECT_TRUE(logs.WaitFor("failed to resolve udp target address"));
  StopAll();
}

}  // namespace
}  // namespace pf::forward::test
