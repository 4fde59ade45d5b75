/*
 * Builds the zephyn manifest and the package around it, and has Python read both back. The
 * manifest test flattens the parsed document into one line, so that order, types and values are
 * compared together. The package tests lay out a small asset folder with a program, an icon and
 * docs, then build from it complete and with pieces missing. Folder names carry the process id,
 * which keeps runs side by side apart.
 */
#include "backend/autogen/zephyn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "backend/autogen/test/util.h"

namespace pf::autogen {
namespace {

namespace fs = std::filesystem;
using testing::Python;
using testing::WriteFile;

TEST(ZephynManifest, ReadsBackInOrderWithItsTypes) {
  auto yaml = buildZephynManifest("autogen.forward.h0123456789ab", "nas", "10.0.0.5");
  ASSERT_TRUE(yaml) << yaml.error().Text();
  fs::path dir = fs::temp_directory_path() / ("zephyn-manifest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  WriteFile(dir / "manifest.yml", *yaml);
  // shape turns {a: [1]} into "{a:[int=1]}". Dictionaries keep the order of the document, so a
  // moved key changes the line, and an unquoted 0.1 would show as float.
  auto r = Python(dir, R"(
import sys, yaml
m = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
def shape(v):
    if isinstance(v, dict):
        return "{" + ",".join(k + ":" + shape(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(shape(x) for x in v) + "]"
    return type(v).__name__ + "=" + str(v)
print(shape(m))
)",
                  (dir / "manifest.yml").string());
  // r already holds the output, so the folder can go before the checks.
  fs::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  // The Chinese name is compared as UTF-8 bytes, so Python must print in that encoding.
  EXPECT_EQ(r.out,
            "{jvk-sdk-version:str=0.1,package:str=autogen.forward.h0123456789ab,version:str=0.0.1-autogen,"
            "name:str=zephyn to 10.0.0.5,min_os_version:str=1.3.9,"
            "locales:{en:{name:str=zephyn to 10.0.0.5},zh:{name:str=Zephyn \xE5\x88\xB0 10.0.0.5}},"
            "application:{subdomain:str=nas,"
            "upstreams:[{location:str=/,backend_launch_command:str=/jvkapp/pkg/content/zephyn -target=10.0.0.5 "
            "-port=33,backend:str=file:///jvkapp/var/docs/}],"
            "ingress:[{protocol:str=tcp,port:int=33,publish_port:str=0-65536,send_port_info:bool=True,"
            "yes_i_want_80_443:bool=True}]},"
            "ext_config:{default_prefix_domain:str=config,disable_grpc_web_on_root:bool=True}}\n");
}

// The archive's own order and headers are checked with the relay-tool
// pieces; here, that the package wraps them in the right entries.
class ZephynPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zephyn-package-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    assets_ = (dir_ / "zephyn-assets").string();
    fs::create_directories(assets_ + "/docs");
    WriteFile(assets_ + "/zephyn", "relay");
    WriteFile(assets_ + "/icon.png", "\x89PNG icon");
    WriteFile(assets_ + "/docs/index.html", "<p>page</p>");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string assets_;
};

TEST_F(ZephynPackage, HoldsManifestContentAndIconInOrder) {
  auto zip = buildZephynXVDFromAssets(assets_, "name: x\n");
  ASSERT_TRUE(zip) << zip.error().Text();
  auto docs = zephynpkg::loadZephynDocsFiles(assets_ + "/docs");
  ASSERT_TRUE(docs);
  // Building the tar a second time from the same input must give identical bytes for the
  // comparison to hold.
  auto tar = zephynpkg::buildZephynContentTar("relay", *docs);
  ASSERT_TRUE(tar);
  WriteFile(dir_ / "p.xvd", *zip);
  WriteFile(dir_ / "want.tar", *tar);
  // Cutting the five characters of "p.xvd" off the argument leaves the folder, where want.tar
  // lies.
  auto r = Python(dir_, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print([(i.filename, i.compress_type == zipfile.ZIP_DEFLATED) for i in z.infolist()])
print(z.read("content.tar") == open(sys.argv[1][:-5] + "want.tar", "rb").read(), z.read("icon.png"), z.read("manifest.yml"))
)",
                  (dir_ / "p.xvd").string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "[('manifest.yml', True), ('content.tar', True), ('icon.png', True)]\n"
            "True b'\\x89PNG icon' b'name: x\\n'\n");
}

TEST_F(ZephynPackage, MissingPiecesFail) {
  fs::remove_all(assets_ + "/docs");
  // Folders without a single file still count as empty docs.
  fs::create_directories(assets_ + "/docs/empty/sub");
  auto zip = buildZephynXVDFromAssets(assets_, "m");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().Text(), "zephyn docs is empty");

  // The program is read first, then the icon, then the docs.
  for (const char* gone : {"docs", "icon.png", "zephyn"}) {
    // Pieces stay removed from one round to the next, in the reverse of the reading order. With
    // all three gone the error must still name the program, which shows that it is read first.
    fs::remove_all(assets_ + "/" + gone);
    zip = buildZephynXVDFromAssets(assets_, "m");
    ASSERT_FALSE(zip) << gone;
    EXPECT_NE(zip.error().Text().find(gone), std::string::npos) << zip.error().Text();
  }
}

}  // namespace
}  // namespace pf::autogen
