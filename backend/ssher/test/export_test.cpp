// End to end: a rule whose export is a stored SSH server listens on that
// server and carries traffic to a local target.
#include "backend/ssher/export.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "backend/db/db.h"
#include "backend/forward/test/fixture.h"
#include "backend/forward/test/net.h"
#include "backend/ssher/settings.h"
#include "backend/ssher/sshd_check.h"
#include "backend/ssher/store.h"
#include "backend/ssher/test/sshd_fixture.h"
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
