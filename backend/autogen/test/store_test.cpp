/*
 * Runs the package store on a real temporary folder: cleanup by age, the round trip of writing,
 * opening and removing, and refusal of a folder that others could alter. The fixture points the
 * store at a path that does not exist until Prepare or the test creates it. The tests then plant
 * files, links and folders behind the store's back, and check both what its calls return and what
 * is left on disk.
 */
#include "backend/autogen/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/autogen/test/util.h"
#include "tests/fakes/pki.h"

namespace pf::autogen {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Backdates access and modification time alike; not following links means link.xvd itself is aged,
// not its target. A failed ASSERT returns from this helper only, so the calling test goes on.
void SetAge(const fs::path& p, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class StoreTest : public ::testing::Test {
 protected:
  fakes::TempDir tmp_;
  // Members are initialised in the order declared, so tmp_ must stay above dir_, and dir_ above
  // store_.
  fs::path dir_ = tmp_.Path() / "a" / "portferry-autogen-xvd";
  PackageStore store_{{dir_.string()}};
  const std::string tok_ = "AAAAAAAAAAAAAAAAAAAAAAAA";
};

TEST_F(StoreTest, SweepRemovesOnlyPackageFilesPastTheAge) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(store_.cleanupAutogenXVDFiles(kPackageMaxAge));  // no folder yet
  ASSERT_TRUE(store_.Prepare());
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool dir;
    // 2h59min is kept and 3h plus a second is removed, which pins the limit between the two.
    bool kept;
  } cases[] = {
      {"old.xvd", 3h + 1s, false, false},     {"much-older.xvd", 100h, false, false},
      {"young.xvd", 2h + 59min, false, true}, {"old-dir.xvd", 5h, true, true},
      {"old.zip", 5h, false, true},           {"old.xvd.part", 5h, false, true},
  };
  for (const auto& c : cases) {
    if (c.dir)
      fs::create_directory(dir_ / c.name);
    else
      WriteFile(dir_ / c.name, "x");
    // Ageing has to follow the write, which would set the modification time back to now.
    SetAge(dir_ / c.name, c.age);
  }
  fs::create_symlink("/etc/hostname", dir_ / "link.xvd");
  SetAge(dir_ / "link.xvd", 5h);
  ASSERT_TRUE(store_.cleanupAutogenXVDFiles(kPackageMaxAge));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), c.kept) << c.name;
  // A link is removed as the link; what it names stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link.xvd")));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
}

TEST_F(StoreTest, WriteOpenAndRemove) {
  ASSERT_TRUE(store_.Prepare());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(store_.Write(tok_, "package bytes"));
  ASSERT_EQ(::stat(store_.PathOf(tok_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(store_.PathOf(tok_)), "package bytes");
  // A name is used once: no file is written over, nor through a link.
  EXPECT_FALSE(store_.Write(tok_, "other"));
  EXPECT_EQ(ReadFile(store_.PathOf(tok_)), "package bytes");
  const std::string t2 = "BBBBBBBBBBBBBBBBBBBBBBBB";
  // The link dangles: an open that followed it would create victim, so victim's absence shows that
  // nothing was written through.
  fs::create_symlink(tmp_.Path() / "victim", store_.PathOf(t2));
  EXPECT_FALSE(store_.Write(t2, "x"));
  EXPECT_FALSE(fs::exists(tmp_.Path() / "victim"));

  auto p = store_.Open(tok_);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->size, 13u);
  EXPECT_EQ(p->name, tok_ + ".xvd");
  for (std::string t : {t2 /* a link */, std::string("CCCCCCCCCCCCCCCCCCCCCCCC") /* missing */}) {
    auto o = store_.Open(t);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Kind(), ErrKind::NotFound);
  }
  fs::create_directory(store_.PathOf("DDDDDDDDDDDDDDDDDDDDDDDD"));
  EXPECT_EQ(store_.Open("DDDDDDDDDDDDDDDDDDDDDDDD").error().Kind(), ErrKind::NotFound);
  EXPECT_FALSE(store_.Open("short"));
  EXPECT_FALSE(store_.Write("../../etc/passwd", "x"));

  EXPECT_TRUE(store_.Remove(tok_));
  EXPECT_TRUE(store_.Remove(tok_));  // already gone
  EXPECT_FALSE(fs::exists(store_.PathOf(tok_)));
}

TEST_F(StoreTest, AFolderSomeoneElseCouldChangeIsRefused) {
  fs::create_directories(dir_.parent_path());
  fs::create_directories(tmp_.Path() / "elsewhere");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(tmp_.Path() / "elsewhere", dir_); }},
      {"a file", [&] { WriteFile(dir_, "x"); }},
      {"writable by everyone",
       [&] {
         // The mode is set by a separate chmod because the umask trims what create_directory asks
         // for.
         fs::create_directory(dir_);
         ::chmod(dir_.c_str(), 0777);
       }},
      {"writable by the group",
       [&] {
         fs::create_directory(dir_);
         ::chmod(dir_.c_str(), 0775);
       }},
      {"owned by another user",
       [&] {
         fs::create_directory(dir_);
         ::chmod(dir_.c_str(), 0755);
         ASSERT_EQ(::chown(dir_.c_str(), ::geteuid() + 1, ::getegid()), 0);
       }},
  };
  for (const auto& c : cases) {
    // Giving a folder to another user takes root, so this case is skipped for other users.
    if (std::string(c.what) == "owned by another user" && ::geteuid() != 0) continue;
    std::error_code ec;
    // This removes a link itself and leaves "elsewhere" in place for the last check.
    fs::remove_all(dir_, ec);
    c.make();
    // The other calls are made although Prepare has failed: each must refuse by itself.
    auto st = store_.Prepare();
    EXPECT_FALSE(st) << c.what;
    EXPECT_FALSE(store_.Write(tok_, "x")) << c.what;
    EXPECT_FALSE(store_.cleanupAutogenXVDFiles(kPackageMaxAge)) << c.what;
    EXPECT_FALSE(store_.Open(tok_)) << c.what;
    EXPECT_FALSE(fs::exists(tmp_.Path() / "elsewhere" / (tok_ + ".xvd"))) << c.what;
  }
}

}  // namespace
}  // namespace pf::autogen
