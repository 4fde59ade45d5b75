#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace pf
