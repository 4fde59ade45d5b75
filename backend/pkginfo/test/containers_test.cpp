/*
 * Checks how the listening ports of running containers are found, from the text that ss prints up
 * to whole queries. Most tests build a ContainerPorts on settings_, which points at a fake engine
 * on a socket in a temporary directory; a query lists the containers, inspects each one and runs
 * ss through nsenter. Tests replace nsenter with a failing or hanging program where the ports
 * don't matter, or spawn real listeners in namespaces of their own. Settings are changed before
 * the ContainerPorts that should use them is built, and log lines are read through a LogCapture
 * that lives around the query.
 */
#include "backend/pkginfo/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "backend/pkginfo/test/log_capture.h"
#include "tests/fakes/fake_engine.h"
#include "tests/fakes/pki.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// keeps the test's environment.
extern char** environ;

namespace pf::pkginfo {
namespace {

using namespace std::chrono_literals;
using fakes::FakeEngine;
using ::testing::HasSubstr;

// Joins in the order given, without sorting, so a comparison such as "tcp/22,udp/53,tcp/80" checks
// the order of the ports as well as their values.
std::string Ports(const std::vector<model::PortItem>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : ",") + p.Protocol + "/" + std::to_string(p.Port);
  return out;
}

TEST(ParseSSResultTest, Table) {
  const std::string header = "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"tcp on all addresses", header + "tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,fd=3))\n",
       "tcp/22"},
      {"loopback v4 is skipped", header + "udp UNCONN 0 0 127.0.0.53%lo:53 0.0.0.0:*\n", ""},
      {"loopback v6 counts", header + "tcp LISTEN 0 5 [::1]:631 [::]:*\n", "tcp/631"},
      {"v6 without brackets is skipped", header + "tcp LISTEN 0 5 ::1:631 :::*\n", ""},
      {"v4 and v6 of one port once, udp apart",
       header +
           "tcp LISTEN 0 5 0.0.0.0:80 0.0.0.0:*\ntcp LISTEN 0 5 [::]:80 [::]:*\nudp UNCONN 0 0 0.0.0.0:80 0.0.0.0:*\n",
       "tcp/80,udp/80"},
      {"sorted by port", header + "udp UNCONN 0 0 0.0.0.0:53 *\ntcp LISTEN 0 5 *:80 *\ntcp LISTEN 0 5 *:22 *\n",
       "tcp/22,udp/53,tcp/80"},
      {"odd lines",
       header + "\n   \ntcp LISTEN 0\ntcp LISTEN 0 5 0.0.0.0 *\ntcp LISTEN 0 5 :81 *\n"
                "tcp LISTEN 0 5 0.0.0.0:65536 *\ntcp LISTEN 0 5 0.0.0.0:-1 *\ntcp LISTEN 0 5 0.0.0.0:+5 *\n"
                "tcp LISTEN 0 5 [::]]:82 *\ntcp LISTEN 0 5 0.0.0.0:83 *",
       "tcp/83"},
      {"scoped v6 host", header + "tcp LISTEN 0 5 [fe80::1%eth0]:8443 *\n", "tcp/8443"},
      {"only the header", header, ""},
  };
  auto log = log::GetLogger("AppInfo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, ended before the next begins, so a line logged by one case can't
    // affect the check of another.
    LogCapture logs;
    EXPECT_EQ(Ports(parseSSResult(c.text, *log)), c.want);
    EXPECT_FALSE(logs.Has("get ssresult is empty"));
  }
  LogCapture logs;
  // Empty text and a lone header both give no ports, but only the empty text is logged, since ss
  // prints a header even when nothing listens.
  EXPECT_TRUE(parseSSResult("", *log).empty());
  EXPECT_TRUE(logs.Has("get ssresult is empty"));
}

// A process in a network namespace of its own, listening on the given
// addresses: what ss shows inside it is the real output of the real tools.
class NetnsListener {
 public:
  // Returns once the child has reported or its end of the pipe is closed. Failures don't throw;
  // they leave ready_ false, so callers check Ready() before they use Pid().
  explicit NetnsListener(const std::vector<std::string>& addrs) {
    // A new network namespace starts with lo down, so it is brought up before the listener binds
    // loopback addresses. The listener's path becomes $0 and the addresses "$@". Both unshare and
    // sh replace themselves by exec, so the spawned pid ends up as the listener's own, the one
    // whose namespace nsenter has to enter.
    std::vector<std::string> argv = {"unshare",       "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                     PF_FAKE_LISTENER};
    argv.insert(argv.end(), addrs.begin(), addrs.end());
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which must not change from here until the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int p[2];
    if (::pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, over which the listener says that it is ready.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    int rc = ::posix_spawnp(&pid_, "unshare", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // A failed spawn leaves pid_ unspecified, so it is set back to -1 to keep the destructor from
    // killing an unrelated process.
    if (rc != 0) {
      pid_ = -1;
      ::close(p[0]);
      return;
    }
    char buf[16] = {};
    // The parent has closed its own write end, so a child that dies early ends this read with 0
    // instead of blocking it. Reading one byte less than the zeroed buffer holds keeps the text
    // terminated.
    ssize_t n = ::read(p[0], buf, sizeof(buf) - 1);
    ::close(p[0]);
    ready_ = n > 0 && std::string(buf).starts_with("ready");
  }
  // The test for a positive pid matters: kill with -1 would signal every process the user may
  // reach. Waiting after the kill reaps the child, so no zombie stays behind.
  ~NetnsListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class ContainerPortsTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests may use engine_ without
  // checking it.
  void SetUp() override {
    auto e = FakeEngine::Start(dir_ / "docker.sock");
    ASSERT_TRUE(e) << e.error().Text();
    engine_ = std::move(*e);
    settings_.engine.socketPath = dir_ / "docker.sock";
    settings_.engine.callTimeout = 5s;
  }
  static bool CanEnterNamespaces() { return ::geteuid() == 0; }

  // Declared before engine_ and so destroyed after it: the directory with the socket outlives the
  // engine that serves on it.
  fakes::TempDir dir_;
  std::unique_ptr<FakeEngine> engine_;
  ContainerSettings settings_;
};

TEST_F(ContainerPortsTest, RealPortsOfRealProcesses) {
  if (!CanEnterNamespaces()) GTEST_SKIP() << "needs root for unshare and nsenter";
  NetnsListener web({"tcp:0.0.0.0:8080", "tcp:[::]:8080", "udp:0.0.0.0:5353", "tcp:127.0.0.1:9999", "tcp:[::1]:631"});
  NetnsListener db({"tcp:0.0.0.0:5432"});
  ASSERT_TRUE(web.Ready());
  ASSERT_TRUE(db.Ready());
  // One container carries the current app id label and the other the old one, so both keys are
  // read in the same query.
  engine_->SetContainers({
      {"aaaaaaaaaaaaaaaa1", {{std::string(kServiceLabel), "web"}, {std::string(kAppIdLabel), "cloud.a"}}, web.Pid()},
      {"bbbbbbbbbbbbbbbb2", {{std::string(kServiceLabel), "db"}, {std::string(kAppIdLabelOld), "cloud.b"}}, db.Pid()},
  });
  ContainerPorts cp(settings_);
  LogCapture logs;
  auto all = cp.JvkappContainerSSInfos();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].appid, "cloud.a");
  EXPECT_EQ((*all)[0].name, "web");
  EXPECT_EQ(Ports((*all)[0].ports), "tcp/631,udp/5353,tcp/8080");
  // The raw listing keeps the loopback socket that the parsed ports leave out.
  EXPECT_THAT((*all)[0].ss, HasSubstr("127.0.0.1:9999"));
  EXPECT_EQ((*all)[1].appid, "cloud.b");
  EXPECT_EQ(Ports((*all)[1].ports), "tcp/5432");
  EXPECT_TRUE(logs.Has("找到 2 个运行中的容器:\n"));

  auto one = cp.JvkappContainerSSInfosByAppId("cloud.b");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "db");

  Json j = ToJson(*one);
  EXPECT_EQ(j[0]["ports"], Json::parse(R"([{"protocol":"tcp","port":5432}])"));
}

TEST_F(ContainerPortsTest, LabelsAndTheFilter) {
  // pid 0 names no process: the tool fails, so no port and no listing.
  engine_->SetContainers({
      {"c1", {{std::string(kAppIdLabel), "new"}, {std::string(kAppIdLabelOld), "old"}}, 0},
      {"c2", {{std::string(kAppIdLabelOld), "old"}}, 0},
      {"c3", {{std::string(kAppIdLabel), ""}, {std::string(kAppIdLabelOld), "old"}}, 0},
      {"c4", {}, 0},
  });
  // The standard tool false ignores its arguments, prints nothing and exits with 1. A failed tool
  // doesn't fail the query; the container stays in the result without ports.
  settings_.nsenter = "false";
  ContainerPorts cp(settings_);
  LogCapture logs;
  auto all = cp.JvkappContainerSSInfos();
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> ids;
  for (const auto& s : *all) {
    ids.push_back(s.appid);
    EXPECT_EQ(s.name, "");
    EXPECT_TRUE(s.ports.empty());
    EXPECT_EQ(s.ss, "");
  }
  // In listing order: c1 has both labels and the current one wins, c2 has the old one alone, c3
  // falls back to the old one because its current label is empty, and c4 has neither and gets an
  // empty id.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "old", ""}));
  EXPECT_TRUE(logs.Has("nsenter with ss  ,exit status 1"));

  auto none = cp.JvkappContainerSSInfosByAppId("nosuch");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty result is rendered as JSON null, not as an empty array.
  EXPECT_EQ(ToJson(*none), Json(nullptr));
  // An empty id is matched like any other and finds c4, the one container without an app id; it
  // does not mean "all containers".
  auto unlabelled = cp.JvkappContainerSSInfosByAppId("");
  ASSERT_TRUE(unlabelled);
  EXPECT_EQ(unlabelled->size(), 1u);
}

TEST_F(ContainerPortsTest, NoRunningContainers) {
  ContainerPorts cp(settings_);
  LogCapture logs;
  auto all = cp.JvkappContainerSSInfos();
  // No containers is a success with an empty list, which callers can tell from an engine that
  // could not be asked.
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(logs.Has("找到 0 个运行中的容器:\n"));
}

TEST_F(ContainerPortsTest, VersionNegotiation) {
  struct Case {
    const char* engine;
    const char* want;
  };
  // 1.41 is used as offered, 1.99 and 2.0 are capped at 1.43, and an empty or malformed version
  // falls back to 1.24. The last case shows that the engine's text is not pasted into the request
  // path unchecked.
  for (const auto& c : {Case{"1.41", "/v1.41/containers/json"}, Case{"1.99", "/v1.43/containers/json"},
                        Case{"2.0", "/v1.43/containers/json"}, Case{"", "/v1.24/containers/json"},
                        Case{"1.4x/../..", "/v1.24/containers/json"}}) {
    SCOPED_TRACE(c.engine);
    engine_->SetApiVersion(c.engine);
    ContainerPorts cp(settings_);
    ASSERT_TRUE(cp.JvkappContainerSSInfos());
    auto targets = engine_->Targets();
    // Looks from the end of the recorded requests, so those of earlier cases don't matter. With no
    // containers to inspect, the last two are the ping and the listing.
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[targets.size() - 2], "/_ping");
    EXPECT_EQ(targets.back(), c.want);
  }
}

TEST_F(ContainerPortsTest, BadEngineAnswers) {
  auto log = log::GetLogger("AppInfo");
  settings_.nsenter = "false";
  // One undecodable entry fails the whole listing. "[{}]" is among them: an entry without an Id is
  // an error, not a container with an empty id.
  for (const char* body : {"not json", "{}", "[1]", "[{\"Id\": 5}]", "[{}]"}) {
    SCOPED_TRACE(body);
    engine_->SetRawList(body);
    ContainerPorts cp(settings_);
    LogCapture logs;
    auto all = cp.JvkappContainerSSInfos();
    ASSERT_FALSE(all);
    EXPECT_THAT(all.error().Text(), ::testing::StartsWith("failed to list containers: decode container list"));
  }
  // Drops the raw body so that the engine serves the containers set next.
  engine_->SetRawList(std::nullopt);
  engine_->SetContainers({{"c1", {}, 0}, {"c2", {}, 0}, {"c3", {}, 0}, {"c4", {}, 0}, {"c5", {}, 0}, {"ok", {}, 0}});
  engine_->SetRawInspect("c1", "not json");
  // Unlike a bad listing, a bad inspection loses just its own container. These four are valid JSON
  // of the wrong shape: labels as an array, a pid as a string, a label value that is a number, and
  // a negative pid.
  engine_->SetRawInspect("c2", R"({"Config": {"Labels": []}, "State": {"Pid": 1}})");
  engine_->SetRawInspect("c3", R"({"Config": {}, "State": {"Pid": "1"}})");
  engine_->SetRawInspect("c4", R"({"Config": {"Labels": {"a": 1}}, "State": {"Pid": 1}})");
  engine_->SetRawInspect("c5", R"({"Config": {}, "State": {"Pid": -4}})");
  ContainerPorts cp(settings_);
  LogCapture logs;
  auto all = cp.JvkappContainerSSInfos();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 1u);  // only "ok"
  EXPECT_TRUE(logs.Has("无法获取容器 c1 的详细信息: decode container"));
  EXPECT_TRUE(logs.Has("无法获取容器 c5 的详细信息"));

  engine_->SetMode(FakeEngine::Mode::Fail);
  auto failed = ContainerPorts(settings_).JvkappContainerSSInfos();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(),
              HasSubstr("failed to list containers: Error response from daemon: status 500: engine failure"));
}

TEST_F(ContainerPortsTest, NoEngine) {
  // Nothing listens at this path, so the client is created and the error comes from dialling for
  // the first call.
  settings_.engine.socketPath = dir_ / "nothing.sock";
  LogCapture logs;
  auto r = ContainerPorts(settings_).JvkappContainerSSInfos();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("failed to list containers: dial unix"));
  // A Unix socket address holds about a hundred bytes of path, so 200 fail while the client is
  // being created, under another error prefix.
  settings_.engine.socketPath = std::string(200, 'x');
  r = ContainerPorts(settings_).JvkappContainerSSInfos();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("failed to create Docker client: "));
}

// The engine calls and the tool runs are bounded: a stalled engine or a
// hung tool costs one call its limit, not a thread for ever.
TEST_F(ContainerPortsTest, StalledEngineAndHungTool) {
  settings_.engine.callTimeout = 300ms;
  engine_->SetMode(FakeEngine::Mode::Stall);
  auto stalled = ContainerPorts(settings_).JvkappContainerSSInfos();
  // A stalled listing fails the query with a timeout, while the hung tool below costs its
  // container the ports and nothing more.
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(ErrKind::Timeout)) << stalled.error().Text();
  EXPECT_THAT(stalled.error().Text(), HasSubstr("failed to list containers: engine call"));

  engine_->SetMode(FakeEngine::Mode::Serve);
  engine_->SetContainers({{"c1", {{std::string(kAppIdLabel), "a"}}, 1}});
  std::string hung = dir_ / "hung-nsenter";
  // The script prints before it hangs, to show that partial output of a timed-out tool is
  // discarded. With exec, sleep takes over the shell's pid, so killing that pid leaves no child
  // holding the output open. The temporary stream closes at the end of the statement; a file still
  // open for writing could not be executed.
  std::ofstream(hung) << "#!/bin/sh\necho partial\nexec sleep 100\n";
  ::chmod(hung.c_str(), 0755);
  settings_.nsenter = hung;
  settings_.toolTimeout = 300ms;
  LogCapture logs;
  auto items = ContainerPorts(settings_).JvkappContainerSSInfos();
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE((*items)[0].ports.empty());
  EXPECT_EQ((*items)[0].ss, "");
  EXPECT_TRUE(logs.Has("nsenter with ss  ,timed out after 300ms"));
}

// A listing and its inspections share one deadline: a silent engine costs
// a query its limit, not one call limit per container.
TEST_F(ContainerPortsTest, OneDeadlineForAWholeQuery) {
  std::vector<FakeEngine::Container> cs;
  for (int i = 0; i < 20; ++i) cs.push_back({"c" + std::to_string(i), {}, 1});
  engine_->SetContainers(cs);
  engine_->SetMode(FakeEngine::Mode::StallInspect);
  settings_.engine.callTimeout = 300ms;
  // Without the shared deadline 20 stalled inspections would take 20 x 300ms = 6s. With it, two
  // use 600ms and a third gets the 100ms or so that remain.
  settings_.engine.queryTimeout = 700ms;
  LogCapture logs;
  auto items = ContainerPorts(settings_).JvkappContainerSSInfos();
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_TRUE(items->empty());
  size_t inspections = 0;
  // Adds one for each inspection request; the listing's "/containers/json" doesn't match.
  for (const auto& t : engine_->Targets()) inspections += t.find("/containers/c") != std::string::npos;
  // Each stalled inspection waits its whole limit, so no more than three fit.
  EXPECT_GE(inspections, 1u);
  EXPECT_LE(inspections, 3u);
  EXPECT_TRUE(logs.Has("the query's 700ms are over"));
}

}  // namespace
}  // namespace pf::pkginfo
