#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace pf {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    UniqueFd r(p[0]);
    UniqueFd w(p[1]);
    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r);
    EXPECT_EQ(moved.Get(), p[0]);
    // Assignment closes the descriptor it replaces.
    moved = std::move(w);
    EXPECT_FALSE(IsOpen(p[0]));
    EXPECT_TRUE(IsOpen(p[1]));
    EXPECT_EQ(moved.Release(), p[1]);
    EXPECT_FALSE(moved);
  }
  // Released: still open, the caller's to close.
  EXPECT_TRUE(IsOpen(p[1]));
  { UniqueFd again(p[1]); }
  EXPECT_FALSE(IsOpen(p[1]));
}

// Whatever others put at a path is read only when it is a regular file, and
// nothing there can hold the reader: a FIFO without a writer is refused at
// once instead of waiting for one.
TEST(ReadRegularFile, ReadsRegularFilesOnlyAndNeverWaits) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/pf-fd-test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string file = dir / "file", fifo = dir / "fifo", link = dir / "link";
  std::ofstream(file) << "hello";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);

  auto r = ReadRegularFile(file, 5);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "hello");
  r = ReadRegularFile(link, 5);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "hello");

  struct Case {
    std::string path;
    size_t max;
    std::string error;
  } cases[] = {
      {fifo, 100, fifo + " is not a regular file"},
      {dir.string(), 100, dir.string() + " is not a regular file"},
      {"/dev/zero", 100, "/dev/zero is not a regular file"},
      {file, 4, "read " + file + ": larger than 4 bytes"},
      {(dir / "none").string(), 100, "open " + (dir / "none").string() + ": "},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(c.path, c.max);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
  }
  fs::remove_all(dir);
}

TEST(DescriptorBudgetTest, TakesUpToTheShareAndGivesBack) {
  EXPECT_EQ(DescriptorBudget::ReserveFor(20000), 256u);
  EXPECT_EQ(DescriptorBudget::ReserveFor(1024), 102u);
  DescriptorBudget b(1024, 22);  // 1024 - 102 reserved - 22 open
  EXPECT_EQ(b.Share(), 900u);
  std::vector<DescriptorBudget::Hold> held;
  for (int i = 0; i < 450; ++i) {
    held.push_back(b.Take(2));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_EQ(b.Free(), 0u);
  EXPECT_FALSE(b.Take(1)) << "the reserve is never taken";
  DescriptorBudget::Hold moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(b.Free(), 0u) << "a moved hold still holds";
  moved.Reset();
  EXPECT_EQ(b.Free(), 2u);
  EXPECT_FALSE(b.Take(3));
  EXPECT_TRUE(b.Take(2));  // let go at once
  held.clear();
  EXPECT_EQ(b.Free(), 900u);
  // A limit below what is open and reserved leaves the forwarders nothing.
  EXPECT_FALSE(DescriptorBudget(100, 95).Take(1));
}

}  // namespace
}  // namespace pf
