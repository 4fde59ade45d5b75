/*
 * Checks the way from a package manifest to the services and ports it declares. The stages are
 * tested apart: locating and reading the file, rendering its template, decoding the YAML, and
 * building the service list from declared ports, ingress entries and routes. Most tests are tables
 * whose results are flattened to short strings, so one comparison covers names, order and ports.
 * Input that can't be read as a port or route is skipped, while a broken template or YAML fails
 * its manifest.
 */
#include "backend/pkginfo/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backend/pkginfo/test/log_capture.h"
#include "tests/fakes/pki.h"

namespace pf::pkginfo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hosts are built as service, app id and this suffix, as in web.cloud.a.jvkapp.internal for
// service web of app cloud.a.
constexpr const char* kSuffix = "jvkapp.internal";

std::string Ports(const model::Service& s) {
  std::string out;
  for (const auto& p : s.Port) out += (out.empty() ? "" : ",") + p.Protocol + "/" + std::to_string(p.Port);
  return out;
}

// name:network_mode:ports per service, ";" between.
std::string Describe(const std::vector<model::Service>& services) {
  std::string out;
  for (const auto& s : services) out += s.Name + ":" + s.NetworkMode + ":" + Ports(s) + ";";
  return out;
}

TEST(ManifestTest, BuildServicesFromManifest) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"no services: app alone", "package: cloud.a\n", "app::;"},
      {"the worked example",
       "package: cloud.a\n"
       "services:\n  web:\n    ports: [\"8080:80\"]\n"
       "application:\n  ingress:\n    - {protocol: tcp, port: 33}\n"
       "  routes:\n    - /=http://web.cloud.a.jvkapp.internal:8080/\n",
       "app::tcp/33;web::tcp/8080,tcp/80;"},
      {"host ip piece is logged and skipped", "package: a\nservices:\n  db:\n    ports: [\"127.0.0.1:8080:80\"]\n",
       "app::;db::tcp/8080,tcp/80;"},
      {"negative and huge port texts are skipped",
       "package: a\nservices:\n  db:\n    ports: [\"-1\", \"70000\", \"5432\"]\n", "app::;db::tcp/5432;"},
      {"repeated ports once", "package: a\nservices:\n  db:\n    ports: [\"80\", \"80:80\"]\n", "app::;db::tcp/80;"},
      {"ingress to a named service, unknown falls to app",
       "package: a\nservices:\n  web: {}\napplication:\n  ingress:\n    - {protocol: udp, port: 53, service: web}\n"
       "    - {protocol: tcp, port: 22, service: nosuch}\n",
       "app::tcp/22;web::udp/53;"},
      {"ingress protocol as written, out of range port skipped",
       "package: a\napplication:\n  ingress:\n    - {protocol: TCP, port: 80}\n    - {protocol: tcp, port: 99999}\n",
       "app::TCP/80;"},
      {"a declared app keeps its network mode", "package: a\nservices:\n  app:\n    network_mode: host\n",
       "app:host:;"},
      {"routes that add nothing",
       "package: a\napplication:\n  routes:\n    - /=http://web.a.jvkapp.internal/\n"
       "    - /x=http://web.other.jvkapp.internal:80/\n    - /y=http://.a.jvkapp.internal:80/\n    - noequals\n",
       "app::;"},
      {"route to an undeclared service goes to app",
       "package: a\napplication:\n  routes:\n    - /=http://api.a.jvkapp.internal:9000\n", "app::tcp/9000;"},
      {"sorted by name in byte order", "package: a\nservices:\n  b: {}\n  B: {}\n  a: {}\n", "B::;a::;app::;b::;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = model::ParseAppManifest(c.yaml);
    ASSERT_TRUE(m) << m.error().Text();
    LogCapture logs;
    auto got = buildServicesFromManifest(*m, kSuffix, *log::GetLogger("AppInfo"));
    EXPECT_EQ(Describe(got), c.want);
  }
  auto m = model::ParseAppManifest("package: cloud.a\nservices:\n  web:\n    ports: [\"127.0.0.1:80\"]\n");
  ASSERT_TRUE(m);
  LogCapture logs;
  auto got = buildServicesFromManifest(*m, kSuffix, *log::GetLogger("AppInfo"));
  EXPECT_TRUE(logs.Has("port str to num\t{\"port\": \"127.0.0.1\"}")) << logs.lines[0];
  // The list is sorted by name, so the added app comes at index 0 and web at index 1.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Domain, "web.cloud.a.jvkapp.internal");
  EXPECT_EQ(got[0].Domain, "app.cloud.a.jvkapp.internal");
}

TEST(ManifestTest, ParseRoutePort) {
  struct Case {
    const char* route;
    const char* appid;
    const char* want;  // "name tcp/port", or "" for nothing found
  };
  // The route is split at its first "=" and the rest must be a URL with an explicit port from 1 to
  // 65535; no default is taken from the scheme. The service is whatever precedes
  // ".cloud.a.jvkapp.internal", so a.b is one name, and an empty name or another app's host finds
  // nothing. User info, path, query and fragment don't disturb the port, and blanks around the URL
  // are trimmed.
  const Case cases[] = {
      {"/=http://web.cloud.a.jvkapp.internal:8080/", "cloud.a", "web tcp/8080"},
      {"/api/= https://api.cloud.a.jvkapp.internal:443/v1 ", "cloud.a", "api tcp/443"},
      {"/=http://a.b.cloud.a.jvkapp.internal:81", "cloud.a", "a.b tcp/81"},
      {"/=http://user:pw@web.cloud.a.jvkapp.internal:82/x?y=1#z", "cloud.a", "web tcp/82"},
      {"/p=q=http://web.cloud.a.jvkapp.internal:83", "cloud.a", ""},  // the rest after the first "=" is no URL
      {"/=http://web.cloud.a.jvkapp.internal/", "cloud.a", ""},
      {"/=http://web.cloud.a.jvkapp.internal:0/", "cloud.a", ""},
      {"/=http://web.cloud.a.jvkapp.internal:65536/", "cloud.a", ""},
      {"/=http://web.cloud.a.jvkapp.internal:8x/", "cloud.a", ""},
      {"/=http://web.cloud.b.jvkapp.internal:80/", "cloud.a", ""},
      {"/=http://.cloud.a.jvkapp.internal:80/", "cloud.a", ""},
      {"/=http://cloud.a.jvkapp.internal:80/", "cloud.a", ""},
      {"/=web.cloud.a.jvkapp.internal:80", "cloud.a", ""},
      {"/=http://web .cloud.a.jvkapp.internal:80/", "cloud.a", ""},
      {"/=http://[::1]:80/", "cloud.a", ""},
      {"no equals sign", "cloud.a", ""},
      {"", "cloud.a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto got = parseRoutePort(c.route, c.appid, kSuffix);
    // Flattens the optional pair, with nothing found as an empty string, so both outcomes go
    // through one comparison.
    std::string text = got ? got->first + " " + got->second.Protocol + "/" + std::to_string(got->second.Port) : "";
    EXPECT_EQ(text, c.want);
  }
}

TEST(ManifestTest, Rendering) {
  auto log = log::GetLogger("AppInfo");
  struct Case {
    const char* src;
    const char* want;  // nullptr: fails
    const char* err = "";
  };
  // An unknown value renders as empty text, and so do stable_secret and stable_secrt when given an
  // argument, but an unknown function is refused when the template is created. The last case
  // splits 100000 characters into single pieces and prints 100 bytes for each, about 10 MB, so the
  // limit has to hold for the output as a whole and not just for one call.
  const Case cases[] = {
      {"package: a\npassword: \"{{.U.password}}\"\n", "package: a\npassword: \"\"\n"},
      {"secret: '{{ stable_secret \"db\" }}{{stable_secrt \"x\"}}'", "secret: ''"},
      {"{{ .SysParams.x | default \"d\" }}", "d"},
      {"{{if}}", nullptr, "template create template: manifest.yml:1:"},
      {"{{ nosuch_func }}", nullptr, "template create template: manifest.yml:1: function \"nosuch_func\" not defined"},
      {"{{ stable_secret }}", nullptr, "template execute template: manifest.yml:1:"},
      {"{{ repeat 2000000 \"a\" }}", nullptr, "template execute "},
      {"{{range splitList \"\" (repeat 50000 \"ab\")}}{{repeat 100 \"x\"}}{{end}}", nullptr,
       "template execute template: manifest.yml:1: executing \"manifest.yml\": output exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    LogCapture logs;
    auto out = parseXvdManifest(c.src, *log);
    if (c.want) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(*out, c.want);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Text(), StartsWith(c.err));
    // The "new template" line belongs to failures in creating the template. Failures while
    // executing it must not log that line, so the expected error text decides which way the check
    // goes.
    bool create = std::string(c.err).starts_with("template create");
    EXPECT_EQ(logs.Has("new template"), create);
  }
}

TEST(ManifestTest, PathsAndFiles) {
  EXPECT_EQ(ManifestPath("/c", "dep1"), "/c/dep1/pkg/manifest.yml");
  EXPECT_EQ(ManifestPath("/c//", "u@app"), "/c/u@app/pkg/manifest.yml");
  // The name must be a single path component. Empty, dotted or slashed names would lead to a
  // directory other than one directly below the root.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "/abs"}) EXPECT_FALSE(ManifestPath("/c", bad)) << bad;
  // The explicit length keeps the zero byte in the view; built from the plain literal, it would
  // end after "a". System calls would cut the path at that byte.
  EXPECT_FALSE(ManifestPath("/c", std::string_view("a\0b", 3)));

  fakes::TempDir dir;
  std::string big = dir / "big";
  // One byte over the limit, the smallest size that must be refused. The temporary stream is
  // closed at the end of the statement, so the content is on disk before it is read.
  std::ofstream(big) << std::string(kMaxManifestBytes + 1, 'a');
  auto r = ReadManifestFile(big);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("larger than"));
  std::string ok = dir / "ok";
  std::ofstream(ok) << "package: a\n";
  // The "?" stands for a failed read and can't be mistaken for the expected content.
  EXPECT_EQ(ReadManifestFile(ok).value_or("?"), "package: a\n");
  EXPECT_FALSE(ReadManifestFile(dir / "missing"));
}

}  // namespace
}  // namespace pf::pkginfo

namespace pf::pkginfo {
namespace {

// Deep nesting fails that manifest's decoding on a thread of ordinary stack
// size, the way a request's thread of the blocking pool meets it.
TEST(ManifestTest, DeepYamlNestingFailsOnlyItsManifest) {
  // The brackets are balanced, so it is the depth that has to be refused, not a missing end. The
  // first text nests lists at the root, the second nests maps below a service.
  for (const std::string& text : {std::string(200000, '[') + std::string(200000, ']'),
                                  "services:\n  a: " + std::string(100000, '{') + std::string(100000, '}')}) {
    // Starts as a failure whose text lacks "yaml", so the check below can't pass unless the thread
    // has really stored a result.
    Result<model::AppManifest> m = Fail("not run");
    std::thread t([&] { m = model::ParseAppManifest(text); });
    // The thread writes m through a reference, so it must be joined before m is read.
    t.join();
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), HasSubstr("yaml"));
  }
}

}  // namespace
}  // namespace pf::pkginfo
