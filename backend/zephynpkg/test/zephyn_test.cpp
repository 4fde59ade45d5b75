/*
 * Tests the checks and file handling behind a Zephyn package: which target hosts are accepted, how
 * the asset folder is found and read, and how a program and its docs become a tar archive. The
 * asset tests share a fixture that builds a small asset folder on disk for each test. Archives are
 * written to a file and read back with python3 and tar, so both must be installed. Their listings
 * are compared as whole texts, which pins order, modes, owners and times at once.
 */
#include "backend/zephynpkg/zephyn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pf::zephynpkg {
namespace {

namespace fs = std::filesystem;
// The stream is a temporary, so it is flushed and closed when the statement ends and the file is
// complete on return. The parent folder must already exist.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A shell command's standard output and error.
std::string Sh(const std::string& cmd) {
  std::string out;
  // Error output is merged into the result, so a missing tool or a Python traceback shows up in
  // the failed comparison. The exit status is not looked at; callers judge by the text alone.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ZephynTarget, PassAndFailLists) {
  // A target is a bare host name or IP address: ports, brackets, schemes, users and paths are
  // refused. The longest accepted name has four labels of 63 bytes and three dots, 4 * 63 + 3 =
  // 255. A zone after "%" is accepted on an IPv6 address but not on an IPv4 one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"nas", true},
      {"NAS-Box.home.LAN", true},
      {"10.0.0.5", true},
      {"fd00::12", true},
      {"::1", true},
      {"::ffff:10.0.0.5", true},
      {"fe80::1%eth0", true},
      {"fe80::1%br-lan.10_x", true},
      {"fe80::1%abcdefghijklmno", true},  // 15
      {"a.b-c.d", true},
      {std::string(63, 'a') + ".b", true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
       true},  // 255 bytes
      {"", false},
      {std::string(256, 'a'), false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') +
           "e",
       false},  // 256 bytes of valid labels
      {"10.0.0.5:80", false},
      {"nas:", false},
      {"[fd00::12]", false},
      {"[fd00::12]:80", false},
      {"fd00::12]", false},
      {"nas/path", false},
      {"http://nas", false},
      {"user@nas", false},
      {"nas box", false},
      {"nas\t", false},
      {"na\"s", false},
      {"na's", false},
      {"na\\s", false},
      {"nas?x", false},
      {"nas#x", false},
      {std::string(64, 'a') + ".b", false},
      {"-nas", false},
      {"nas-", false},
      {"nas.-x", false},
      {"nas.", false},
      {".nas", false},
      {"na..s", false},
      {"na_s", false},
      {"n\xC3\xA4s", false},
      {"fd00::zz", false},
      {"1:2:3:4:5:6:7:8:9", false},
      // The zone goes into a launch command: no shell characters, 1 to 15 long.
      {"fe80::1%", false},
      {"fe80::1%eth0;reboot", false},
      {"fe80::1%$(id)", false},
      {"fe80::1%`id`", false},
      {"fe80::1%a|b", false},
      {"fe80::1%a&b", false},
      {"fe80::1%a>b", false},
      {"fe80::1%abcdefghijklmnop", false},  // 16
      {"fe80::1%eth0%1", false},
      {"10.0.0.5%eth0", false},
  };
  for (const auto& [target, ok] : cases) EXPECT_EQ(isValidZephynTarget(target), ok) << target;
}

class ZephynAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    // Removing the folder first clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("zephyn-assets-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "zephyn-assets/docs/a");
    assets_ = (dir_ / "zephyn-assets").string();
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF would be read as part of it.
    WriteFile(assets_ + "/zephyn",
              "\x7f"
              "ELF relay");
    WriteFile(assets_ + "/icon.png", "\x89PNG icon");
    WriteFile(assets_ + "/docs/a/b.html", "<p>b</p>");
    WriteFile(assets_ + "/docs/a-c.html", "<p>c</p>");
    // The modes below are set after the writes, since mode 0 would stop an ordinary user from
    // opening the file again. Setting them explicitly also keeps the umask from deciding what the
    // tests see.
    WriteFile(assets_ + "/docs/ro.txt", "read only");
    ::chmod((assets_ + "/docs/ro.txt").c_str(), 0);
    ::chmod((assets_ + "/docs/a/b.html").c_str(), 0640);
    ::chmod((assets_ + "/docs/a-c.html").c_str(), 0644);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary root. Archives are written here, beside the asset folder and not in it, so they
  // can't turn up among the docs.
  fs::path dir_;
  std::string assets_;
};

TEST_F(ZephynAssets, ContentArchiveOfTheDocsReadsBack) {
  auto docs = loadZephynDocsFiles(assets_ + "/docs");
  ASSERT_TRUE(docs) << docs.error().Text();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].Path, "a-c.html");  // byte order puts "-" before "/"
  EXPECT_EQ((*docs)[1].Path, "a/b.html");
  EXPECT_EQ((*docs)[1].Mode, 0640u);
  EXPECT_EQ((*docs)[2].Mode, 0u);
  auto tar = buildZephynContentTar(
      "\x7f"
      "ELF relay",
      *docs);
  ASSERT_TRUE(tar) << tar.error().Text();
  WriteFile(dir_ / "c.tar", *tar);
  // The script is passed to the shell in single quotes, so it must not contain any itself.
  std::string py =
      Sh("python3 -c '\n"
         "import sys, tarfile\n"
         "t = tarfile.open(sys.argv[1])\n"
         "for m in t.getmembers():\n"
         "    body = t.extractfile(m).read().decode() if m.isfile() else \"\"\n"
         "    print(m.name, m.type.decode(), oct(m.mode), m.mtime, m.uid, m.gid, repr(m.uname), repr(body))\n"
         "' " +
         (dir_ / "c.tar").string());
  // Folders come first, then the program, then the docs in byte order. Mode 0640 is carried over,
  // while the recorded mode 0 of ro.txt becomes 0644 in the archive. Times and owners are zero, so
  // equal input does not differ by when or by whom it was packed.
  EXPECT_EQ(py,
            "docs 5 0o755 0 0 0 '' ''\n"
            "docs/a 5 0o755 0 0 0 '' ''\n"
            "zephyn 0 0o755 0 0 0 '' '\\x7fELF relay'\n"
            "docs/a-c.html 0 0o644 0 0 0 '' '<p>c</p>'\n"
            "docs/a/b.html 0 0o640 0 0 0 '' '<p>b</p>'\n"
            "docs/ro.txt 0 0o644 0 0 0 '' 'read only'\n");
  // A second reader also checks the sizes, such as 10 bytes for the program. It matters for folder
  // names too: Python strips a trailing slash from them, so only this listing can show that none
  // is stored.
  EXPECT_EQ(Sh("tar --numeric-owner -tvf '" + (dir_ / "c.tar").string() + "'"),
            "drwxr-xr-x 0/0               0 1970-01-01 00:00 docs\n"
            "drwxr-xr-x 0/0               0 1970-01-01 00:00 docs/a\n"
            "-rwxr-xr-x 0/0              10 1970-01-01 00:00 zephyn\n"
            "-rw-r--r-- 0/0               8 1970-01-01 00:00 docs/a-c.html\n"
            "-rw-r----- 0/0               8 1970-01-01 00:00 docs/a/b.html\n"
            "-rw-r--r-- 0/0               9 1970-01-01 00:00 docs/ro.txt\n");
  auto icon = loadZephynIconPNGFromAssets(assets_);
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, "\x89PNG icon");
  auto program = loadZephynProgramFromAssets(assets_);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program,
            "\x7f"
            "ELF relay");
}

TEST_F(ZephynAssets, DirectoriesSortByDepthThenBytes) {
  // The docs are given out of order and no folder is listed, so the builder has to derive every
  // parent and sort for itself. Depth goes before bytes: docs/b precedes docs/a/b, although plain
  // byte order would reverse them. z/y/x/deep.html alone yields docs/z, docs/z/y and docs/z/y/x.
  std::vector<zephynDocsFile> docs = {
      {"z/y/x/deep.html", "1", 0644}, {"b/x.html", "2", 0644}, {"a/b/c.html", "3", 0644}, {"a.html", "4", 0}};
  auto tar = buildZephynContentTar("p", docs);
  ASSERT_TRUE(tar);
  WriteFile(dir_ / "d.tar", *tar);
  EXPECT_EQ(Sh("tar -tf '" + (dir_ / "d.tar").string() + "'"),
            "docs\ndocs/a\ndocs/b\ndocs/z\ndocs/a/b\ndocs/z/y\ndocs/z/y/x\nzephyn\n"
            "docs/a.html\ndocs/a/b/c.html\ndocs/b/x.html\ndocs/z/y/x/deep.html\n");
}

TEST_F(ZephynAssets, MissingPiecesFail) {
  fs::remove_all(assets_ + "/docs");
  // An existing docs folder without files is a success with an empty list, whereas a missing one,
  // tried next, is an error. Error texts must name the missing piece.
  fs::create_directories(assets_ + "/docs/empty/sub");
  auto docs = loadZephynDocsFiles(assets_ + "/docs");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty()) << "folders alone are no docs";
  fs::remove_all(assets_ + "/docs");
  docs = loadZephynDocsFiles(assets_ + "/docs");
  ASSERT_FALSE(docs);
  EXPECT_NE(docs.error().Text().find("docs"), std::string::npos) << docs.error().Text();
  fs::remove(assets_ + "/icon.png");
  auto icon = loadZephynIconPNGFromAssets(assets_);
  ASSERT_FALSE(icon);
  EXPECT_NE(icon.error().Text().find("icon.png"), std::string::npos) << icon.error().Text();
}

TEST(ZephynAssetsDir, BesideTheExecutable) {
  auto base = resolveAssetBaseDir();
  ASSERT_TRUE(base);
  // On Linux /proc/self/exe links to the running binary, so the expected folder is that of the
  // real file, with symbolic links resolved, and not the current directory.
  EXPECT_EQ(*base, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(ZephynAssetsDir("/opt/pf"), "/opt/pf/zephyn-assets");
}

}  // namespace
}  // namespace pf::zephynpkg
