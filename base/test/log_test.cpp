/*
 * Checks log lines at three levels: the layout function alone, loggers writing into a captured
 * string, and whole child processes. The children are needed because the level comes from the
 * environment when the process logger is first built, and because Fatal ends its process. Each
 * child's output and exit status come back through RunChild.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/test/child.h"
#include "base/test/shell.h"

namespace pf::log {
namespace {

using namespace std::chrono_literals;

TEST(LogLine, LayoutToTheByte) {
  // The instant is 22:13:20 UTC on the 14th; eight hours on, it is 06:13:20 on the 15th. The
  // nanoseconds are cut to .123.
  Time t = Time::FromUnix(1700000000, 123456789, 8 * 3600);
  EXPECT_EQ(FormatLine(t, Level::Info, "TCP", "forward/tcp.cpp:42", "listening", {}),
            "2023-11-15T06:13:20.123+0800\t\x1b[34mINFO\x1b[0m\tTCP\tforward/tcp.cpp:42\tlistening\n");
  Json any = Json::object();
  any["a"] = Json::array({1, 2});
  // An offset of zero prints as Z. The duration of 1500ms is written in nanoseconds, 1500000000.
  // Unlike json::Dump, this form leaves < and > alone and puts a space after colons and commas.
  EXPECT_EQ(FormatLine(Time::FromUnix(0, 0, 0), Level::Warn, "Forward", "x/y.cpp:1", "m",
                       {F("protocol", "tcp"), F("is_range", false), F("export_port", uint64_t{8080}),
                        F("range_start", int64_t{-1}), F("took", 1500ms), Err(Error("boom <x>")), Any("obj", any)}),
            "1970-01-01T00:00:00.000Z\t\x1b[33mWARN\x1b[0m\tForward\tx/y.cpp:1\tm\t"
            "{\"protocol\": \"tcp\", \"is_range\": false, \"export_port\": 8080, \"range_start\": -1, "
            "\"took\": 1500000000, \"error\": \"boom <x>\", \"obj\": {\"a\": [1, 2]}}\n");
}

TEST(LogLine, LevelColours) {
  struct Case {
    Level l;
    const char* text;
  } cases[] = {{Level::Debug, "\x1b[35mDEBUG\x1b[0m"},
               {Level::Info, "\x1b[34mINFO\x1b[0m"},
               {Level::Warn, "\x1b[33mWARN\x1b[0m"},
               {Level::Error, "\x1b[31mERROR\x1b[0m"},
               {Level::Fatal, "\x1b[31mFATAL\x1b[0m"}};
  for (const auto& c : cases) {
    std::string line = FormatLine(Time(), c.l, "n", "a/b:1", "m", {});
    EXPECT_NE(line.find(std::string("\t") + c.text + "\t"), std::string::npos) << line;
  }
}

TEST(LogLine, CallerIsLastFolderAndFile) {
  EXPECT_EQ(ShortCaller("/work/main/backend/forward/tcp.cpp", 7), "forward/tcp.cpp:7");
  EXPECT_EQ(ShortCaller("tcp.cpp", 7), "tcp.cpp:7");
}

// Collects what the loggers write during a test. The output function holds a pointer to the
// fixture, so TearDown must take it away before the fixture is destroyed.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutputForTest([this](std::string_view l) { lines += l; });
  }
  void TearDown() override {
    SetOutputForTest(nullptr);
    SetLevelForTest(EnvLevel());
  }
  std::string lines;
};

TEST_F(Capture, ChildrenWriteTheirNameCallerAndDropLowerLevels) {
  // Set outright, so that a DEBUG value in the test run's own environment cannot change the
  // outcome.
  SetLevelForTest(Level::Info);
  auto lg = GetLogger("Kits");
  lg->Debug("hidden");
  lg->Infof("ips [{}]", "10.0.0.1 10.0.0.2");
  // Must stay on the line right after the Infof call, whose line number it works out.
  int line = __LINE__ - 1;
  lg->Info(Join("a", 1, true));
  EXPECT_EQ(lines.find("hidden"), std::string::npos);
  EXPECT_NE(lines.find("\tKits\ttest/log_test.cpp:"), std::string::npos) << lines;
  EXPECT_NE(lines.find("test/log_test.cpp:" + std::to_string(line) + "\tips [10.0.0.1 10.0.0.2]\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\ta 1 true\n"), std::string::npos) << lines;
}

// Runs this binary again in a child mode with the given DEBUG value, and
// returns what it wrote.
std::string RunChild(const char* mode, const char* debug, int* status) {
  // The path names this process by its id, because /proc/self would mean the shell or env that
  // starts the child. A null debug removes an inherited DEBUG, while "" sets it to nothing. The
  // value stands in single quotes, so it must not contain one.
  std::string cmd = std::string("PF_TEST_CHILD=") + mode + " " +
                    (debug ? std::string("DEBUG='") + debug + "' " : "env -u DEBUG ") + "/proc/" +
                    std::to_string(getpid()) + "/exe 2>/dev/null";
  return pf::test::RunShell(cmd, status);
}

PF_TEST_CHILD_MODE(LogEmitDebug) {
  GetLogger("early")->Debug("debug-from-early");
  GetLogger("main")->Debug("debug-from-main");
  std::printf("child done\n");
  return 0;
}

PF_TEST_CHILD_MODE(LogEmitFatal) {
  GetLogger("DB")->Fatal("cant open db file ", {Err(Error("no such dir"))});
  // Not reached, as Fatal does not return; a status of 0 would show that it did.
  return 0;
}

TEST(LogEnv, DebugOnlyWhenExactlyOne) {
  struct Case {
    const char* value;
    bool shown;
  } cases[] = {{"1", true}, {nullptr, false}, {"true", false}, {"01", false}, {"", false}};
  for (const auto& c : cases) {
    int st = 0;
    std::string out = RunChild("LogEmitDebug", c.value, &st);
    // A clean exit and the closing line come first: without them, missing debug lines could just
    // mean that the child never ran.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    ASSERT_NE(out.find("child done\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("debug-from-early") != std::string::npos, c.shown) << (c.value ? c.value : "unset");
    EXPECT_EQ(out.find("debug-from-main") != std::string::npos, c.shown) << (c.value ? c.value : "unset");
  }
}

TEST(LogEnv, FatalWritesWholeLineThenExitsOne) {
  int st = 0;
  std::string out = RunChild("LogEmitFatal", nullptr, &st);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(out.find("\x1b[31mFATAL\x1b[0m\tDB\t"), std::string::npos) << out;
  EXPECT_NE(out.find("cant open db file \t{\"error\": \"no such dir\"}\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace pf::log
