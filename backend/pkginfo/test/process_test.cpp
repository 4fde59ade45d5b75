/*
 * Runs real commands through RunTool and checks what comes back: the two output strings, the
 * status text, the timeout, the output cap and the descriptors a child sees. The tests that leave
 * a process behind have the shell print that process's pid, then poll /proc through Gone until it
 * has ended, so they need a Linux host.
 */
#include "backend/pkginfo/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace pf::pkginfo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Alive and not a zombie: a killed process that nobody reaps yet is gone
// for our purposes.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself hold ')', hence the search from the end.
  // In "12 (sh) S" the state letter is two past the last ')'. An ended process has no stat file,
  // which leaves the string empty and the answer false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// SIGKILL takes effect a moment after it is sent.
bool Gone(pid_t pid) {
  // Up to 500 waits of 10 ms, about 5 s in all.
  for (int i = 0; i < 500 && Running(pid); ++i) ::usleep(10000);
  return !Running(pid);
}

TEST(RunToolTest, CollectsOutputsApartAndTheStatus) {
  ToolRun ok = RunTool({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  ToolRun bad = RunTool({"sh", "-c", "echo why >&2; exit 3"});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Text(), "exit status 3");
  EXPECT_EQ(bad.err, "why\n");

  ToolRun missing = RunTool({"no-such-tool-on-path"});
  ASSERT_FALSE(missing.status);
  EXPECT_THAT(missing.status.error().Text(), HasSubstr("exec no-such-tool-on-path"));

  // No shell: the argument is one word, not a command line.
  ToolRun literal = RunTool({"echo", "a; echo b"});
  EXPECT_EQ(literal.out, "a; echo b\n");
}

TEST(RunToolTest, AHungToolIsKilledWithItsGroup) {
  auto start = std::chrono::steady_clock::now();
  // The pid is printed before the foreground sleep hangs, so the output gathered up to the timeout
  // must be kept.
  ToolRun run = RunTool({"sh", "-c", "sleep 100 & echo $!; sleep 100"}, {.timeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().Is(ErrKind::Timeout)) << run.status.error().Text();
  pid_t background = std::stoi(run.out);
  EXPECT_TRUE(Gone(background));
}

TEST(RunToolTest, WhatAnEndedToolLeftBehindGoesToo) {
  // The background sleep keeps the output pipe open after the tool ended.
  ToolRun run = RunTool({"sh", "-c", "sleep 100 & echo $!"}, {.timeout = 20s});
  EXPECT_TRUE(run.status) << run.status.error().Text();
  pid_t background = std::stoi(run.out);
  EXPECT_TRUE(Gone(background));
}

TEST(RunToolTest, InheritsNoDescriptor) {
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  // A lower number would hide among the three standard descriptors expected below.
  ASSERT_GE(leaked, 3);
  ToolRun run = RunTool({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  ASSERT_TRUE(run.status) << run.err;
  std::istringstream in(run.out);
  std::vector<std::string> fds;
  for (std::string fd; in >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << run.out;
}

TEST(RunToolTest, OutputIsCapped) {
  ToolRun run = RunTool({"head", "-c", "5000000", "/dev/zero"}, {.maxOutput = 1 << 16});
  ASSERT_FALSE(run.status);
  EXPECT_THAT(run.status.error().Text(), HasSubstr("output exceeds 65536 bytes"));
  EXPECT_LE(run.out.size(), 1u << 16);
}

}  // namespace
}  // namespace pf::pkginfo
