/*
 * Builds archives in memory with Write, then checks them with readers that share no code with it,
 * Python's tarfile and the tar command, and finally byte by byte. The fixture saves the archive to
 * a temporary path that the shell commands read, so Save has to come before them. A second test
 * covers names that must be refused.
 */
#include "backend/tar/tar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace pf::tar {
namespace {

// Returns standard output only, unless the command redirects its errors. The exit status is
// ignored, so a failed command shows up as output that does not match.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Tar : public ::testing::Test {
 protected:
  // The process ID keeps test processes running in parallel from sharing a file.
  void SetUp() override { path_ = "/tmp/pf-tar-test-" + std::to_string(::getpid()) + ".tar"; }
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before a
  // reader starts.
  void Save(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string path_;
};

// 125 characters, and the file below it 241: both beyond the 100 bytes of the ustar name field.
const std::string kLongDir = "docs/" + std::string(120, 'd');
const std::string kLongFile = kLongDir + "/" + std::string(110, 'f') + ".html";

TEST_F(Tar, EntriesReadBackInOrderWithZeroTimesAndOwners) {
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape. The whole is 18 bytes, the size expected in the listing below.
  std::string program =
                  "\x7f"
                  "ELF program bytes",
              big(1000, 'x');
  std::vector<Entry> in = {
      {Entry::Type::Dir, "docs", 0755, {}},
      {Entry::Type::Dir, "docs/res", 0755, {}},
      {Entry::Type::Dir, kLongDir, 0755, {}},
      {Entry::Type::File, "zephyn", 0755, program},
      {Entry::Type::File, "docs/h\xC3\xA9.html", 0600, "<p>caf\xC3\xA9</p>"},
      {Entry::Type::File, kLongFile, 0644, big},
      {Entry::Type::File, "docs/empty", 0640, {}},
  };
  auto tar = Write(in);
  ASSERT_TRUE(tar) << tar.error().Text();
  Save(*tar);

  // Python's reader: names, types, modes, sizes, times, owners, bytes.
  std::string got = Shell(
      "python3 -c '\n"
      "import sys, tarfile\n"
      "for m in tarfile.open(sys.argv[1]).getmembers():\n"
      "    print(m.name, m.type.decode(), oct(m.mode), m.size, m.mtime, m.uid, m.gid,\n"
      "          repr(m.uname), repr(m.gname), repr(m.linkname), sorted(m.pax_headers))\n"
      "' " +
      path_);
  std::string want;
  for (const auto& e : in) {
    bool dir = e.type == Entry::Type::Dir;
    // Names longer than 100 bytes or with a non-ASCII letter need an extended header; \xC3 is the
    // first byte of the accented letter used here.
    bool pax = e.name.size() > 100 || e.name.find('\xC3') != std::string::npos;
    char mode[16];
    std::snprintf(mode, sizeof mode, "0o%o", e.mode);
    want += e.name + (dir ? " 5 " : " 0 ") + mode + " " + std::to_string(dir ? 0 : e.data.size()) + " 0 0 0 '' '' '' " +
            (pax ? "['path']" : "[]") + "\n";
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Shell("python3 -c 'import sys, tarfile; t = tarfile.open(sys.argv[1]); "
                  "sys.stdout.buffer.write(t.extractfile(\"zephyn\").read())' " +
                  path_),
            program);

  // GNU tar agrees, and stores directory names as given.
  std::string listing = Shell("LC_ALL=C.UTF-8 tar --numeric-owner -tvf " + path_ + " 2>&1");
  EXPECT_NE(listing.find("drwxr-xr-x 0/0               0 1970-01-01 00:00 docs\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rwxr-xr-x 0/0              18 1970-01-01 00:00 zephyn\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" " + kLongDir + "\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("tar:"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("PaxHeader"), std::string::npos) << listing;

  // ustar headers as stored: "ustar\0" "00", no trailing "/" on directories.
  EXPECT_EQ(tar->compare(0, 5, "docs\0", 5), 0);
  EXPECT_EQ(tar->compare(257, 8,
                         "ustar\0"
                         "00",
                         8),
            0);
  // Ends with exactly two zero blocks.
  ASSERT_EQ(tar->size() % 512, 0u);
  ASSERT_GE(tar->size(), 1024u);
  EXPECT_EQ(tar->substr(tar->size() - 1024), std::string(1024, '\0'));
  // The block before the marker is the header of docs/empty, which has no data. If it were zero
  // too, the end marker would be longer than two blocks.
  EXPECT_NE(tar->substr(tar->size() - 1536, 512), std::string(512, '\0'));
}

TEST_F(Tar, RefusesNamesItCannotStore) {
  // The byte \xFF cannot occur in UTF-8.
  for (std::string name : {std::string(), std::string("docs/\xFF.html")}) {
    auto tar = Write({{Entry::Type::File, name, 0644, "x"}});
    ASSERT_FALSE(tar) << name;
    EXPECT_TRUE(tar.error().Is(ErrKind::InvalidArgument)) << tar.error().Text();
  }
}

}  // namespace
}  // namespace pf::tar
