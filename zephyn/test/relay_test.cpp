/*
 * Checks how target addresses are written and how the documentation page is generated, without
 * opening a connection. The page tests run GenIndexHtml on a folder tree of their own, built
 * afresh for each test and removed after it, and read the page, the link and the folder mode back
 * from disk.
 */
#include "zephyn/relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zephyn {
namespace {

namespace fs = std::filesystem;

TEST(Relay, TargetAddressBracketsIPv6) {
  EXPECT_EQ(TargetAddress("10.0.0.5", 80), "10.0.0.5:80");
  EXPECT_EQ(TargetAddress("fe80::1", 22), "[fe80::1]:22");
  EXPECT_EQ(TargetAddress("fe80::1%eth0", 22), "[fe80::1%eth0]:22");
  // Port 0 is what ServeConn uses when the two header bytes do not arrive.
  EXPECT_EQ(TargetAddress("", 0), ":0");
}

class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zephyn-page-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Only the template side exists beforehand, so GenIndexHtml has to make the three levels of
    // var/a/docs itself.
    fs::create_directories(root_ / "pkg/docs/res");
    p_.templateFile = (root_ / "pkg/docs/index.html").string();
    p_.resTarget = (root_ / "pkg/docs/res/").string();
    p_.pageDir = (root_ / "var/a/docs").string();
    p_.pageFile = p_.pageDir + "/index.html";
    p_.resLink = p_.pageDir + "/res";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before
  // GenIndexHtml reads it.
  void WriteTemplate(const std::string& text) { std::ofstream(p_.templateFile) << text; }
  std::string Page_() {
    std::ifstream in(p_.pageFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  Paths p_;
};

TEST_F(Page, RendersTheFourKeysAndLinksTheResources) {
  WriteTemplate(R"(<a href="{{.SetupIndex}}">{{.Target}}</a> {{.TargetDomain}}:{{.ListenPort}})");
  Options opt{.port = "33", .target = "<b>10.0.0.5</b>"};
  ASSERT_TRUE(GenIndexHtml(p_, opt, "app.x.box"));
  EXPECT_EQ(Page_(), R"(<a href="/_jvk/sys/setup/index">&lt;b&gt;10.0.0.5&lt;/b&gt;</a> app.x.box:33)");
  EXPECT_EQ(fs::read_symlink(p_.resLink).string(), p_.resTarget);
  struct stat st {};
  ASSERT_EQ(::stat(p_.pageDir.c_str(), &st), 0);
  // umask can only be read by setting it, so it is put back at once. mkdir applies it: 0755 under
  // a mask of 077 gives 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // A second start finds the page and the link: the page is rewritten whole.
  WriteTemplate("short {{.ListenPort}}");
  ASSERT_TRUE(GenIndexHtml(p_, opt, ""));
  // The new page is shorter, so a file that was not truncated would still end in the old markup.
  EXPECT_EQ(Page_(), "short 33");
  EXPECT_EQ(fs::read_symlink(p_.resLink).string(), p_.resTarget);
}

TEST_F(Page, FailsWithoutATemplateOrAPageFile) {
  Options opt;
  auto st = GenIndexHtml(p_, opt, "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(p_.templateFile), std::string::npos) << st.error().Text();

  WriteTemplate("<p>{{.Target</p>");
  st = GenIndexHtml(p_, opt, "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("index.html:1: unclosed action"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(fs::exists(p_.pageFile)) << "a bad template writes no page";

  WriteTemplate("<p>ok</p>");
  // Opening a folder for writing fails even for root, which permission bits would not stop.
  fs::create_directories(p_.pageFile);  // a folder where the page goes
  st = GenIndexHtml(p_, opt, "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("open " + p_.pageFile), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace zephyn
