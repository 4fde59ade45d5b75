// Name lookups of several rules at once, against the system's own resolver:
// in private mount and network namespaces whose hosts file names the
// working target and whose name server holds every query unanswered.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/forward/test/fixture.h"
#include "backend/forward/test/net.h"
#include "base/test/child.h"
#include "base/test/shell.h"
#include "base/test/wait.h"
#include "kelpwire/spec/bind.h"

namespace pf::forward::test {
namespace {

namespace ks = kelpwire::spec;

// A name server on 127.0.0.1:53 that answers nothing until Release, then
// answers every query, held or new, that the name does not exist.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Sin("127.0.0.1", 53);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    ::close(fd_);
  }
  bool Bound() const { return bound_; }
  void Release() {
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th_ = std::thread([this] {
      char q[512];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t got = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0) continue;
        std::string r = NoSuchName(q, static_cast<size_t>(got));
        if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    });
  }

 private:
  // The query's header and question, marked as an answer with NXDOMAIN.
  static std::string NoSuchName(const char* q, size_t n) {
    size_t i = 12;
    while (i < n && q[i] != 0) i += 1 + static_cast<unsigned char>(q[i]);
    i += 1 + 4;  // the root label, the type and the class
    if (i > n) return {};
    std::string r(q, i);
    r[2] = static_cast<char>(0x80 | (r[2] & 0x79));  // an answer; opcode and RD as asked
    r[3] = static_cast<char>(0x80 | 3);              // recursion available, no such name
    for (int k = 6; k < 12; ++k) r[k] = 0;           // the question alone
    return r;
  }
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

uint16_t FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = Sin("127.0.0.1", 0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_in got{};
  socklen_t n = sizeof got;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&got), &n);
  ::close(s);
  return ntohs(got.sin_port);
}

// The forwarders' threads: the product's own (sessions on the splicer) or
// a plain context (sessions dialled one by one).
// One TCP and one UDP rule whose target name never answers, each flooded
// past the forwarders' whole bound, take only their own share of it: the
// third rule's named target is still looked up, at every connection. The
// case runs only in the namespaces' child, where it is registered.
class LookupNetns : public ::testing::Test {
 public:
  explicit LookupNetns(Threads t) : rt(t), svc(rt.MakeEnv()) {}
  ~LookupNetns() override { svc.StopAll(); }
  void TestBody() override;

 protected:
  Status Add(const model::ForwardItem& r) {
    if (auto st = svc.RegisterForwarder(r); !st) return st;
    return svc.StartForwarders(r.Protocol, r.LanExport.Port, r.LanExport.NetType, r.LanExport.Addr);
  }
  bool Running(const model::ForwardItem& r) {
    auto f = svc.GetForwardersByPort(r.Protocol, r.LanExport.Port, r.LanExport.NetType, r.LanExport.Addr);
    if (!f) return false;
    RecordPtr rec = r.Protocol == "tcp" ? f->TCPForward->Record() : f->UDPForward->Record();
    return rec->Snapshot().RuntimeStatus.Value == "running";
  }
  static model::ForwardItem To(std::string proto, uint16_t port, std::string host, uint16_t targetPort) {
    auto r = Rule(std::move(proto), port, "DOMAIN", "127.0.0.1");
    r.TargetIngress = {"OTHER", std::move(host), targetPort};
    return r;
  }

  LogCapture logs;
  Runtime rt;
  ForwardService svc;
};

void LookupNetns::TestBody() {
  SilentNameServer dns;
  ASSERT_TRUE(dns.Bound());
  EchoServer echo;
  const auto slowTcp = To("tcp", FreePorts({"127.0.0.1"}), "slow.test", echo.Port());
  ASSERT_TRUE(Add(slowTcp));
  const auto fast = To("tcp", FreePorts({"127.0.0.1"}), "fast.test", echo.Port());
  ASSERT_TRUE(Add(fast));
  const uint16_t udpPort = FreeUdpPort();
  const auto slowUdp = To("udp", udpPort, "slow.test", echo.Port());
  ASSERT_TRUE(Add(slowUdp));
  ASSERT_TRUE(pf::test::WaitUntil([&] { return Running(slowTcp) && Running(fast) && Running(slowUdp); }));
  EXPECT_EQ(Client("127.0.0.1", static_cast<uint16_t>(fast.LanExport.Port)).RoundTrip("before", 6),
            std::to_string(echo.Port()) + ":before");

  const size_t flood = ks::kForwardLookups + 36;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < flood; ++i)
    clients.push_back(std::make_unique<Client>("127.0.0.1", static_cast<uint16_t>(slowTcp.LanExport.Port)));
  std::vector<int> senders;
  for (size_t i = 0; i < flood; ++i) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto to = Sin("127.0.0.1", udpPort);
    ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    senders.push_back(s);
  }
  // Every connection and datagram of the flood has its lookup running or
  // refused. (A failed TCP dial is logged twice.)
  auto settled = [&] {
    return logs.Count("failed to dial tcp target") / 2 + logs.Count("failed to resolve udp target address") +
               ks::LookupsInFlight() ==
           2 * flood;
  };
  EXPECT_TRUE(pf::test::WaitUntil(settled))
      << ks::LookupsInFlight() << " in flight, " << logs.Count("failed to dial tcp target") << " tcp and "
      << logs.Count("failed to resolve udp target address") << " udp failures";
  EXPECT_EQ(ks::LookupsInFlight(), 2 * ks::kRuleLookups);
  EXPECT_NE(logs.Find("failed to dial tcp target").find("too many name lookups in flight (8 for this rule)"),
            std::string::npos)
      << logs.Find("failed to dial tcp target");

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Client("127.0.0.1", static_cast<uint16_t>(fast.LanExport.Port)).RoundTrip("during", 6),
              std::to_string(echo.Port()) + ":during");

  // The name server answers at last: every held lookup ends, and its place
  // is free again.
  dns.Release();
  EXPECT_TRUE(pf::test::WaitUntil([] { return ks::LookupsInFlight() == 0; })) << ks::LookupsInFlight();
  for (int s : senders) ::close(s);
}

PF_TEST_CHILD_MODE(LookupNetns) {
  for (auto [name, t] : {std::pair{"Splicer", Threads::Pool}, std::pair{"Dialled", Threads::Context}})
    ::testing::RegisterTest("LookupNetns", (std::string("AFloodOnOneRuleLeavesTheOthersTheirLookups/") + name).c_str(),
                            nullptr, nullptr, __FILE__, __LINE__,
                            [t]() -> ::testing::Test* { return new LookupNetns(t); });
  int argc = 1;
  char arg0[] = "forward_test";
  char* argv[] = {arg0, nullptr};
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(filter, "LookupNetns.*");
  return RUN_ALL_TESTS();
}

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/pf_lookup_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return ok ? path : "";
}

TEST(Lookups, RunTheNamespaceCasesInAChild) {
  int st = 0;
  const std::string why = pf::test::RunShell("unshare -mn true 2>&1", &st);
  // Root (as in CI) can always have them: there, their lack is a failure.
  if (st != 0 && ::geteuid() != 0) GTEST_SKIP() << "no private network and mount namespaces here: " << why;
  ASSERT_EQ(st, 0) << "unshare -mn failed as root: " << why;
  // The longest wait glibc allows, so a query is still held when the test
  // ends unless the server answers.
  const std::string hosts = TempFile("127.0.0.1 localhost\n127.0.0.1 fast.test\n");
  const std::string resolv = TempFile("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  const std::string nss = TempFile("hosts: files dns\n");
  ASSERT_FALSE(hosts.empty() || resolv.empty() || nss.empty());
  std::string script = "set -e; ip link set lo up; mount --bind " + hosts + " /etc/hosts; mount --bind " + resolv +
                       " /etc/resolv.conf; mount --bind " + nss +
                       " /etc/nsswitch.conf; exec env PF_TEST_CHILD=LookupNetns " + "/proc/" +
                       std::to_string(getpid()) + "/exe";
  std::string out = pf::test::RunShell("unshare -mn sh -c \"" + script + "\" 2>&1", &st);
  for (const auto& f : {hosts, resolv, nss}) ::unlink(f.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
}

}  // namespace
}  // namespace pf::forward::test
