// End to end: a rule whose export is a stored SSH server listens on that
// server and carries traffic to a local target.
#include "backend/ssher/export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <thread>

#include "backend/db/db.h"
#include "backend/forward/test/fixture.h"
#include "backend/forward/test/net.h"
#include "backend/ssher/settings.h"
#include "backend/ssher/sshd_check.h"
#include "backend/ssher/store.h"
#include "backend/ssher/test/sshd_fixture.h"
#include "base/fd.h"
#include "base/test/wait.h"

namespace pf::ssher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

class SSHExport : public ::testing::Test {
 protected:
  SSHExport() : svc(SlowEnv(rt)) { db::InitDB(rt.Dir().string()); }
  ~SSHExport() override { svc.StopAll(); }
  // A real server's key exchange and login can outlast the fixture's short
  // bind limit on a loaded machine; the product's own limit is kept. The
  // SSH routines are the ones the main program wires in.
  static forward::Env SlowEnv(forward::test::Runtime& rt) {
    auto e = rt.MakeEnv();
    e.opts.bindAttemptLimit = forward::Options{}.bindAttemptLimit;
    WireExport(e.deps, ssh);
    return e;
  }
  forward::RecordPtr Rec(const model::ForwardItem& r) {
    auto f = svc.GetForwardersByPort(r.Protocol, r.LanExport.Port, r.LanExport.NetType, r.LanExport.Addr);
    return f ? f->TCPForward->Record() : nullptr;
  }
  std::string WaitStatus(const forward::RecordPtr& rec, std::string_view want) {
    auto f = rec->Snapshot();
    for (auto until = std::chrono::steady_clock::now() + pf::test::kPatience;
         f.RuntimeStatus.Value != want && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      f = rec->Snapshot();
    }
    return f.RuntimeStatus.Value + " " + f.RuntimeMessage.Value;
  }

  // A rule that exports on stored server id and forwards to target on
  // 127.0.0.1, started; its port, or 0 when it never ran.
  uint16_t RunningRule(const std::string& id, uint16_t target) {
    uint16_t port = forward::test::FreePorts({"127.0.0.1"});
    auto rule = forward::test::Rule("tcp", port, "SSH", id);
    rule.TargetIngress = {"OTHER", "127.0.0.1", target};
    if (!svc.RegisterForwarder(rule) || !svc.StartForwarders("tcp", port, "SSH", id)) return 0;
    auto rec = Rec(rule);
    std::string status = rec ? WaitStatus(rec, "running") : "no record";
    EXPECT_EQ(status, "running ") << logs.All();
    return status == "running " ? port : 0;
  }

  test::TestSshd& sshd = test::TestSshd::Get();
  forward::test::LogCapture logs;
  forward::test::Runtime rt;
  forward::ForwardService svc;
  // Key file and known hosts beside the database, as in the main program.
  static inline const Settings ssh;
};

TEST_F(SSHExport, SSHRuleForwardsThroughTheStoredServer) {
  // As the control service does it: check the server, then store it.
  auto item = sshd.KeyItem();
  auto check = asio::co_spawn(rt.Ioc(), CheckSSHDConfig(item, DefaultDeps(ssh)), asio::use_future).get();
  ASSERT_TRUE(check.result) << (check.error ? check.error->AsError().Text() : "");
  ASSERT_TRUE(Save(item, ssh));
  auto stored = GetList();
  ASSERT_EQ(stored.size(), 1u);
  const std::string id = std::to_string(stored[0].Model.ID);

  forward::test::EchoServer echo;
  uint16_t port = forward::test::FreePorts({"127.0.0.1"});
  auto rule = forward::test::Rule("tcp", port, "SSH", id);
  rule.TargetIngress = {"OTHER", "127.0.0.1", echo.Port()};
  auto pretest = svc.PretestForwarder(rule);
  ASSERT_TRUE(pretest) << pretest.error().Text() << "\n" << logs.All();
  ASSERT_TRUE(svc.RegisterForwarder(rule));
  ASSERT_TRUE(svc.StartForwarders("tcp", port, "SSH", id));
  auto rec = Rec(rule);
  ASSERT_TRUE(rec);
  ASSERT_EQ(WaitStatus(rec, "running"), "running ");

  // The port is the server's: sshd listens on it and hands each client over.
  const std::string prefix = std::to_string(echo.Port()) + ":";
  for (const std::string msg : {"hello", "over ssh"}) {
    forward::test::Client c("127.0.0.1", port);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.RoundTrip(msg, prefix.size()), prefix + msg);
  }
  // The check was the first contact, so the key was on record before the row existed.
  EXPECT_EQ(logs.Count("recorded the host key of a stored ssh server on its first connection"), 0u);

  // Stopping the rule closes its SSH connection and so the remote listener.
  ASSERT_TRUE(svc.StopForwarders("tcp", port, "SSH", id));
  (void)pf::test::WaitUntil([&] { return !(test::CanConnect(port)); });
  EXPECT_FALSE(test::CanConnect(port)) << logs.All();
}

// The test stream: each 8-byte block is a hash of its index, so any stretch
// can be made and checked alone.
uint64_t StreamBlock(uint64_t block) {
  uint64_t z = (block + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void FillStream(uint64_t at, std::span<uint8_t> out) {
  size_t k = 0;
  while (k < out.size()) {
    uint64_t pos = at + k, z = StreamBlock(pos / 8);
    size_t skip = pos % 8, n = std::min<size_t>(8 - skip, out.size() - k);
    std::memcpy(out.data() + k, reinterpret_cast<const uint8_t*>(&z) + skip, n);
    k += n;
  }
}

// Takes one connection and checks every byte of it against the test stream.
// Until it has slow bytes it reads a little at a time, so a sender that is
// not held back runs far ahead of it; sent is the sender's count.
class CheckingSink {
 public:
  CheckingSink(const std::atomic<uint64_t>& sent, uint64_t slow) : sent_(sent), slow_(slow) {
    fd_ = forward::test::ListenOn("127.0.0.1", 0);
    port_ = forward::test::PortOf(fd_);
    th_ = std::thread([this] { Run(); });
  }
  ~CheckingSink() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // After the stream ended: how many bytes came, the first offset that was
  // wrong (or none) and the most the sender was ever ahead.
  struct Outcome {
    uint64_t got = 0;
    std::optional<uint64_t> bad;
    uint64_t maxAhead = 0;
    std::string end;
  };
  Outcome Wait() {
    th_.join();
    th_ = std::thread([] {});
    return out_;
  }

 private:
  void Run() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      out_.end = "accept failed";
      return;
    }
    timeval tv{60, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(256 * 1024), want(buf.size());
    for (;;) {
      size_t ask = out_.got < slow_ ? 16 * 1024 : buf.size();
      ssize_t n = ::recv(c, buf.data(), ask, 0);
      if (n <= 0) {
        out_.end = n == 0 ? "eof" : std::string("recv: ") + std::strerror(errno);
        break;
      }
      FillStream(out_.got, std::span(want.data(), static_cast<size_t>(n)));
      if (!out_.bad && std::memcmp(buf.data(), want.data(), static_cast<size_t>(n)) != 0) {
        size_t k = 0;
        while (buf[k] == want[k]) ++k;
        out_.bad = out_.got + k;
      }
      out_.got += static_cast<uint64_t>(n);
      out_.maxAhead = std::max(out_.maxAhead, sent_.load() - out_.got);
      if (out_.got < slow_) std::this_thread::sleep_for(1ms);
    }
    ::close(c);
  }
  const std::atomic<uint64_t>& sent_;
  const uint64_t slow_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
  Outcome out_;
};

// A long upload as fast as the client can send, to a target that is slow at
// first: every byte arrives in order, and the sender is held back by what
// the target takes, so the bytes between them stay within the socket
// buffers and SSH windows on the way.
TEST_F(SSHExport, LongUploadArrivesWholeAndTheSenderIsHeldBack) {
  ASSERT_TRUE(Save(sshd.KeyItem(), ssh));
  const std::string id = std::to_string(GetList().at(0).Model.ID);
  std::atomic<uint64_t> sent{0};
  constexpr uint64_t kTotal = 192ull << 20, kSlow = 16ull << 20;
  // What the sockets and SSH windows on the way hold: some 10-15 MiB here.
  // A relay that reads the channel in small pieces without holding the
  // server back lets libssh take in hundreds of MiB (and fail past 256).
  constexpr uint64_t kMaxAhead = 64ull << 20;
  CheckingSink sink(sent, kSlow);
  const uint16_t port = RunningRule(id, sink.Port());
  ASSERT_NE(port, 0);

  forward::test::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Connected());
  std::string sendErr;
  std::thread sender([&] {
    std::vector<uint8_t> buf(256 * 1024);
    for (uint64_t at = 0; at < kTotal;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kTotal - at));
      FillStream(at, std::span(buf.data(), n));
      sent += n;  // counted before it leaves, so never behind the sink
      if (!client.Send(std::string(reinterpret_cast<const char*>(buf.data()), n))) {
        sendErr = std::strerror(errno);
        break;
      }
      at += n;
    }
    client.CloseWrite();
  });
  auto out = sink.Wait();
  client.CloseWrite();  // a sender still blocked gives up
  sender.join();
  EXPECT_EQ(sendErr, "");
  EXPECT_EQ(out.end, "eof");
  EXPECT_EQ(out.got, kTotal);
  EXPECT_FALSE(out.bad) << "first wrong byte at " << *out.bad;
  EXPECT_LE(out.maxAhead, kMaxAhead);
}

size_t RssBytes() {
  size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// While the rule has no descriptors to take its connections, the remote
// listener holds 128 of them, confirming none, and refuses the rest: the
// server closes those clients' connections, and what hundreds of senders
// push stays with them. Once descriptors come back the rule serves.
TEST_F(SSHExport, PendingConnectionsAreBoundedWhileDescriptorsAreShort) {
  ASSERT_TRUE(Save(sshd.KeyItem(), ssh));
  const std::string id = std::to_string(GetList().at(0).Model.ID);
  forward::test::EchoServer echo;
  const uint16_t port = RunningRule(id, echo.Port());
  ASSERT_NE(port, 0);
  const std::string prefix = std::to_string(echo.Port()) + ":";
  auto serves = [&] {
    forward::test::Client c("127.0.0.1", port);
    return c.Connected() && c.RoundTrip("ping", prefix.size()) == prefix + "ping";
  };
  ASSERT_TRUE(serves());

  // Every descriptor of the forwarders' share is taken: the accept loop
  // takes the one connection it waits for, then pauses.
  static DescriptorBudget budget(1 << 20, 0);
  DescriptorBudget::SetProcess(&budget);
  struct Unbounded {
    ~Unbounded() { DescriptorBudget::SetProcess(nullptr); }
  } restore;
  auto all = budget.Take(budget.Free());
  ASSERT_TRUE(all);

  constexpr size_t kClients = 300, kHeld = kMaxPendingChannels, kEach = 4u << 20;
  const size_t rss0 = RssBytes();
  struct Flood {
    int fd = -1;
    size_t sent = 0;
    bool closed = false;
  };
  std::vector<Flood> flood(kClients);
  for (auto& f : flood) {
    f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = forward::test::Sin("127.0.0.1", port);
    ASSERT_EQ(::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  // Each sends what it can, up to kEach; a refused one sees its end.
  const std::vector<char> chunk(64 << 10, 'x');
  size_t closed = 0;
  auto push = [&] {
    for (auto& f : flood) {
      if (f.closed) continue;
      char c;
      ssize_t r = ::recv(f.fd, &c, 1, MSG_DONTWAIT);
      bool ended = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      while (!ended && f.sent < kEach) {
        ssize_t n = ::send(f.fd, chunk.data(), std::min(chunk.size(), kEach - f.sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          ended = errno != EAGAIN && errno != EWOULDBLOCK;
          break;
        }
        f.sent += static_cast<size_t>(n);
      }
      if (ended) {
        f.closed = true;
        ++closed;
      }
    }
    return closed >= kClients - kHeld - 1;
  };
  EXPECT_TRUE(pf::test::WaitUntil(push)) << closed << " of " << kClients << " refused\n" << logs.All();
  push();
  EXPECT_LE(closed, kClients - kHeld) << "the listener holds " << kHeld;
  size_t pushed = 0;
  for (const auto& f : flood) pushed += f.sent;
  const size_t rss1 = RssBytes(), grown = rss1 > rss0 ? rss1 - rss0 : 0;
  // What the held channels may hold: a first window each, some 4 MB.
  EXPECT_LT(grown, 96u << 20) << "clients pushed " << (pushed >> 20) << " MiB";
  for (auto& f : flood) ::close(f.fd);

  all.Reset();
  EXPECT_TRUE(pf::test::WaitUntil(serves)) << logs.All();
}

TEST_F(SSHExport, RemovedServerIsNotFound) {
  ASSERT_TRUE(Save(sshd.PasswordItem(), ssh));
  const std::string id = std::to_string(GetList().at(0).Model.ID);
  ASSERT_TRUE(Remove(id));
  uint16_t port = forward::test::FreePorts({"127.0.0.1"});
  auto st = svc.PretestForwarder(forward::test::Rule("tcp", port, "SSH", id));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("record not found"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(logs.WaitFor("failed to load ssh export config"));
}

}  // namespace
}  // namespace pf::ssher
