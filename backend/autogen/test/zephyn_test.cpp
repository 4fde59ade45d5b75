#include "backend/autogen/zephyn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
  fs::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.out;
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

class ZephynAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zephyn-assets-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "zephyn-assets/docs/a");
    assets_ = (dir_ / "zephyn-assets").string();
    WriteFile(assets_ + "/zephyn",
              "\x7f"
              "ELF relay");
    WriteFile(assets_ + "/icon.png", "\x89PNG icon");
    WriteFile(assets_ + "/docs/a/b.html", "<p>b</p>");
    WriteFile(assets_ + "/docs/a-c.html", "<p>c</p>");
    WriteFile(assets_ + "/docs/ro.txt", "read only");
    ::chmod((assets_ + "/docs/ro.txt").c_str(), 0);
    ::chmod((assets_ + "/docs/a/b.html").c_str(), 0640);
    ::chmod((assets_ + "/docs/a-c.html").c_str(), 0644);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string assets_;
};

TEST_F(ZephynAssets, PackageHoldsManifestContentAndIcon) {
  auto zip = buildZephynXVDFromAssets(assets_, "name: x\n");
  ASSERT_TRUE(zip) << zip.error().Text();
  WriteFile(dir_ / "p.xvd", *zip);
  auto r = Python(dir_, R"(
import io, sys, tarfile, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.compress_type == zipfile.ZIP_DEFLATED)
t = tarfile.open(fileobj=io.BytesIO(z.read("content.tar")))
for m in t.getmembers():
    body = t.extractfile(m).read().decode() if m.isfile() else ""
    print(m.name, m.type.decode(), oct(m.mode), m.mtime, m.uid, m.gid, repr(m.uname), repr(m.gname), repr(body))
print(repr(z.read("icon.png")), repr(z.read("manifest.yml")))
)",
                  (dir_ / "p.xvd").string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "manifest.yml True\ncontent.tar True\nicon.png True\n"
            "docs 5 0o755 0 0 0 '' '' ''\n"
            "docs/a 5 0o755 0 0 0 '' '' ''\n"
            "zephyn 0 0o755 0 0 0 '' '' '\\x7fELF relay'\n"
            "docs/a-c.html 0 0o644 0 0 0 '' '' '<p>c</p>'\n"
            "docs/a/b.html 0 0o640 0 0 0 '' '' '<p>b</p>'\n"
            "docs/ro.txt 0 0o644 0 0 0 '' '' 'read only'\n"
            "b'\\x89PNG icon' b'name: x\\n'\n");

  // GNU tar reads the same order, directories stored without a trailing "/".
  WriteFile(dir_ / "c.tar", "");
  auto t = testing::Sh("cd '" + dir_.string() +
                       "' && python3 -c \"import zipfile,sys; sys.stdout.buffer.write("
                       "zipfile.ZipFile('p.xvd').read('content.tar'))\" > c.tar && tar --numeric-owner -tvf c.tar");
  EXPECT_EQ(t.out,
            "drwxr-xr-x 0/0               0 1970-01-01 00:00 docs\n"
            "drwxr-xr-x 0/0               0 1970-01-01 00:00 docs/a\n"
            "-rwxr-xr-x 0/0              10 1970-01-01 00:00 zephyn\n"
            "-rw-r--r-- 0/0               8 1970-01-01 00:00 docs/a-c.html\n"
            "-rw-r----- 0/0               8 1970-01-01 00:00 docs/a/b.html\n"
            "-rw-r--r-- 0/0               9 1970-01-01 00:00 docs/ro.txt\n");
}

TEST_F(ZephynAssets, MissingPiecesFail) {
  fs::remove_all(assets_ + "/docs");
  fs::create_directories(assets_ + "/docs/empty/sub");
  auto zip = buildZephynXVDFromAssets(assets_, "m");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().Text(), "zephyn docs is empty");

  for (const char* gone : {"docs", "icon.png", "zephyn"}) {
    fs::remove_all(assets_ + "/" + gone);
    zip = buildZephynXVDFromAssets(assets_, "m");
    ASSERT_FALSE(zip) << gone;
    EXPECT_NE(zip.error().Text().find(gone), std::string::npos) << zip.error().Text();
  }
  EXPECT_FALSE(zephynpkg::loadZephynIconPNGFromAssets(assets_));
}

}  // namespace
}  // namespace pf::autogen
