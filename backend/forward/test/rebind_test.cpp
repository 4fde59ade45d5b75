// A rule whose listener keeps failing and binding again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "backend/forward/service.h"
#include "backend/forward/tcp_forwarder.h"
#include "backend/forward/test/fixture.h"
#include "backend/forward/test/net.h"
#include "base/test/wait.h"

namespace pf::forward::test {
namespace {

// The process's listening sockets bound to port, as the forwarder holds
// them.
std::vector<int> ListenersOn(uint16_t port) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (PortOf(static_cast<int>(fd)) == port) out.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  return out;
}

TEST(Rebind, AFlappingListenerLeavesNoStopCallbackBehind) {
  LogCapture logs;
  Runtime rt(Threads::Pool);
  ForwardService svc(rt.MakeEnv());
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  auto rule = Rule("tcp", p, "DOMAIN", "127.0.0.1");
  rule.TargetIngress = {"OTHER", "127.0.0.1", echo.Port()};
  ASSERT_TRUE(svc.RegisterForwarder(rule));
  ASSERT_TRUE(svc.StartForwarders(rule.Protocol, rule.LanExport.Port, rule.LanExport.NetType, rule.LanExport.Addr));
  auto f = svc.GetForwardersByPort(rule.Protocol, rule.LanExport.Port, rule.LanExport.NetType, rule.LanExport.Addr);
  ASSERT_TRUE(f);
  auto fw = std::dynamic_pointer_cast<TCPForwarder>(f->TCPForward);
  ASSERT_TRUE(fw);

  // Serves once bound; the first bind's count is the one every later bind
  // must keep.
  const std::string echoed = std::to_string(echo.Port()) + ":x";
  auto serves = [&] {
    return pf::test::WaitUntil([&] { return Client("127.0.0.1", p).RoundTrip("x", echoed.size() - 1) == echoed; });
  };
  ASSERT_TRUE(serves());
  const size_t first = fw->StopCallbacks();
  constexpr size_t kRebinds = 20;
  for (size_t i = 1; i <= kRebinds; ++i) {
    // A listening socket shut for reading fails its accepts: the rule
    // binds a new one.
    auto fds = ListenersOn(p);
    ASSERT_FALSE(fds.empty());
    for (int fd : fds) ::shutdown(fd, SHUT_RD);
    ASSERT_TRUE(pf::test::WaitUntil([&] { return logs.Count("tcp listener accept failed, restarting") >= i; }));
    ASSERT_TRUE(pf::test::WaitUntil([&] { return logs.Count("tcp listener recovered") >= i; }));
    ASSERT_TRUE(serves()) << "rebind " << i;
  }
  EXPECT_EQ(fw->StopCallbacks(), first) << "after " << kRebinds << " rebinds";
  ASSERT_TRUE(svc.StopForwarders(rule.Protocol, rule.LanExport.Port, rule.LanExport.NetType, rule.LanExport.Addr));
}

}  // namespace
}  // namespace pf::forward::test
