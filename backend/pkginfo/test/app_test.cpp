/*
 * Tests App against a fake gateway, a fake container engine and manifests written below a
 * temporary compose directory. The fixture gives each test new fakes and an empty directory, while
 * one set of test certificates serves the whole suite. A test typically sets the gateway's records
 * with Apps, writes files with Manifest, creates the App with Connected, and then compares the
 * listing, the recorded calls or the captured log. The gateway's address travels through an
 * environment variable, which the fixture sets before a test creates its App.
 */
#include "backend/pkginfo/app.h"

#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/pkginfo/test/log_capture.h"
#include "tests/fakes/fake_engine.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/pki.h"

namespace pf::pkginfo {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;
using ::testing::HasSubstr;

// gRPC ends on a thread of its own otherwise, which the leak check at exit
// could catch half-way.
class GrpcEndsBeforeExit : public ::testing::Environment {
  void SetUp() override { grpc_init(); }
  void TearDown() override { grpc_shutdown_blocking(); }
};
// GoogleTest takes ownership of the environment, so it is not deleted here. Registering it from a
// static initializer puts it in place before the tests are run.
[[maybe_unused]] auto* const grpcEnv = ::testing::AddGlobalTestEnvironment(new GrpcEndsBeforeExit);

// A running application record. The title is set only when given, so that tests can tell an absent
// title from a present one; the subdomain is derived from the id, "sub-cloud.a" for "cloud.a".
sys::AppInfo Info(std::string appid, std::string deploy = "", std::string title = "") {
  sys::AppInfo a;
  a.set_appid(std::move(appid));
  a.set_deploy_id(std::move(deploy));
  if (!title.empty()) a.set_title(std::move(title));
  a.set_subdomain("sub-" + a.appid());
  a.set_instance_status(sys::Status_Running);
  return a;
}

class AppTest : public ::testing::Test {
 protected:
  // Made once per suite and held by static pointers, because the fixture object itself is new for
  // each test. If an assertion fails here, pki_ stays null, which the delete in TearDownTestSuite
  // accepts.
  static void SetUpTestSuite() {
    pkiDir_ = new fakes::TempDir();
    auto pki = fakes::TestPki::Make(pkiDir_->Path());
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = new fakes::TestPki(*pki);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pkiDir_;
  }

  void SetUp() override {
    // The certificate paths are set although the fake gateway runs without TLS: the client opens
    // these files anyway, as the test with a missing key shows.
    settings_.gateway.caPath = pki_->boxCa;
    settings_.gateway.appCertPath = pki_->appCert;
    settings_.gateway.appKeyPath = pki_->appKey;
    auto g = FakeGateway::Start({.socketPath = dir_ / "gw.sock", .tls = false});
    ASSERT_TRUE(g) << g.error().Text();
    gw_ = std::move(*g);
    ::setenv(gateway::kGatewayAddressEnv, gw_->Target().c_str(), 1);
    auto e = fakes::FakeEngine::Start(dir_ / "docker.sock");
    ASSERT_TRUE(e) << e.error().Text();
    engine_ = std::move(*e);
    std::filesystem::create_directories(compose());
    settings_.composeDir = compose();
    settings_.containers.engine.socketPath = dir_ / "docker.sock";
    settings_.containers.nsenter = "false";  // no namespace to enter here
  }
  // The variable belongs to the process, not to the fixture, so it would otherwise outlast this
  // test's gateway.
  void TearDown() override { ::unsetenv(gateway::kGatewayAddressEnv); }

  std::string compose() const { return dir_ / "compose"; }
  // Writes to the place where ManifestPath looks for k. Calling it again with the same k replaces
  // the text.
  void Manifest(const std::string& k, const std::string& text) {
    std::filesystem::create_directories(compose() + "/" + k + "/pkg");
    std::ofstream(compose() + "/" + k + "/pkg/manifest.yml") << text;
  }
  void Apps(std::vector<sys::AppInfo> list) {
    // The handler runs later, when a call arrives, so it holds its own copy of the list.
    gw_->OnQueryApplication([list](const sys::QueryApplicationRequest&, sys::QueryApplicationResponse* rep) {
      for (const auto& a : list) *rep->add_info_list() = a;
      return grpc::Status::OK;
    });
  }
  std::unique_ptr<App> Connected() { return NewApp(settings_); }
  // The 5 s limit keeps a call that gets no answer from hanging the test run.
  static GrpcContext Ctx(const std::string& uid = "u1") {
    return ToGrpcContext(Context::WithTimeout(Context::Background(), 5s), uid);
  }
  // The pointer leads into v and is null when no record has that id, so callers assert it before
  // use and keep the list alive.
  static const model::RunningAppInfo* Find(const std::vector<model::RunningAppInfo>& v, const std::string& appid) {
    for (const auto& a : v)
      if (a.Appid == appid) return &a;
    return nullptr;
  }

  static fakes::TempDir* pkiDir_;
  static fakes::TestPki* pki_;
  fakes::TempDir dir_;
  std::unique_ptr<FakeGateway> gw_;
  std::unique_ptr<fakes::FakeEngine> engine_;
  AppSettings settings_;
};
fakes::TempDir* AppTest::pkiDir_ = nullptr;
fakes::TestPki* AppTest::pki_ = nullptr;

TEST_F(AppTest, ConnectsAndSendsTheUserOnEveryCall) {
  auto app = Connected();
  Apps({Info("cloud.a")});
  // The empty user id is tried too: both metadata keys must still be sent, with an empty value.
  for (const std::string uid : {"alice", ""}) {
    auto info = app->GetAppInfoByAppId(Ctx(uid), "cloud.a");
    ASSERT_TRUE(info) << info.error().Text();
    auto calls = gw_->Calls();
    ASSERT_FALSE(calls.empty());
    const auto& md = calls.back().metadata;
    EXPECT_EQ(calls.back().request, "");  // an empty QueryApplicationRequest
    EXPECT_EQ(md.count("x-nd-user-id"), 1u);
    EXPECT_EQ(md.count("x_jvkapi_uid"), 1u);
    EXPECT_EQ(md.find("x-nd-user-id")->second, uid);
    EXPECT_EQ(md.find("x_jvkapi_uid")->second, uid);
  }
  // Metadata that a context carried is replaced, not merged.
  GrpcContext other = Ctx("bob");
  other.metadata.emplace_back("x-extra", "1");
  GrpcContext replaced = ToGrpcContext(other, "carol");
  // Two entries are left, the pair for "carol": both "bob" and the extra key are gone. Names are
  // set in mixed case here, while the gateway above sees them in lower case.
  ASSERT_EQ(replaced.metadata.size(), 2u);
  EXPECT_EQ(replaced.metadata[0], (std::pair<std::string, std::string>{"X-Nd-User-Id", "carol"}));

  auto none = app->GetAppInfoByAppId(Ctx(), "cloud.nosuch");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "app info not found");
  // A user id that cannot travel as metadata fails the call, nothing more.
  auto bad = app->GetAppInfoByAppId(Ctx("bad\nid"), "cloud.a");
  ASSERT_FALSE(bad);
}

TEST_F(AppTest, AFailedConnectionEndsTheProcessWithStatus2) {
  settings_.gateway.appKeyPath = dir_ / "missing.key";
  int status = -1;
  AppDeps deps;
  // Stands in for ending the process, so that the test can go on and see the status. The start
  // value -1 shows whether it was called at all.
  deps.exit = [&status](int s) { status = s; };
  LogCapture logs;
  auto app = NewApp(settings_, deps);
  EXPECT_EQ(status, 2);
  // The slash binds tighter than the plus, so the path is joined first and then appended to the
  // message.
  EXPECT_TRUE(logs.Has("failed to init jvkappis open " + dir_ / "missing.key"));
  // Once only, also after a failure.
  status = -1;
  app->lazyinit();
  EXPECT_EQ(status, -1);
}

TEST_F(AppTest, AFailedFirstListingSettlesApplicationIdMode) {
  auto app = Connected();
  gw_->OnQueryApplication([](const sys::QueryApplicationRequest&, sys::QueryApplicationResponse*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  });
  LogCapture logs;
  auto first = app->GetRunningAppInfo(Ctx(), "u1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "fail to get app info list: rpc error: code = Unavailable desc = down");
  EXPECT_TRUE(logs.Has("failed to get application list rpc error"));
  // The record now carries a deploy id, but the mode was already settled by the failed call. The
  // manifest is stored under the application id alone, so it can be found only if that mode still
  // holds.
  Apps({Info("cloud.a", "dep-1")});
  Manifest("cloud.a", "package: cloud.a\n");
  auto later = app->GetRunningAppInfo(Ctx(), "u1");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_FALSE(app->IsDeployIDMode());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].Manifest, "package: cloud.a\n");  // found by the application id
}

TEST_F(AppTest, TheFirstRecordDecidesTheMode) {
  {
    // The first record has no deploy id, so the second one's "dep-b" does not count. The same two
    // records in the opposite order give the other mode below. Each half uses an App of its own,
    // since the mode is settled once per App.
    auto app = Connected();
    Apps({Info("cloud.a", ""), Info("cloud.b", "dep-b")});
    LogCapture logs;
    ASSERT_TRUE(app->GetRunningAppInfo(Ctx(), "u1"));
    EXPECT_FALSE(app->IsDeployIDMode());
    EXPECT_TRUE(logs.Has("isDeployID  false"));
  }
  auto app = Connected();
  Apps({Info("cloud.b", "dep-b"), Info("cloud.a", "")});
  LogCapture logs;
  ASSERT_TRUE(app->GetRunningAppInfo(Ctx(), "u1"));
  EXPECT_TRUE(app->IsDeployIDMode());
  EXPECT_TRUE(logs.Has("isDeployID  true"));
}

TEST_F(AppTest, DeployIdListing) {
  auto app = Connected();
  sys::AppInfo plain = Info("cloud.plain", "dep-p");
  plain.set_instance_status(sys::Status_Paused);
  sys::AppInfo full = Info("cloud.full", "dep-f", "Full");
  full.set_icon("icon.png");
  full.set_domain("full.box");
  // Seven records with six different deploy ids, as dup1 and dup2 share "dep-d". Besides the two
  // good manifests there is one missing, one that fails as a template and one that fails as YAML.
  Apps({plain, full, Info("cloud.nomanifest", "dep-n"), Info("cloud.badtmpl", "dep-t"), Info("cloud.dup1", "dep-d"),
        Info("cloud.dup2", "dep-d"), Info("cloud.noyaml", "dep-y")});
  Manifest("dep-p", "services:\n  web:\n    ports: [\"8080:80\"]\n");
  Manifest("dep-f",
           "package: cloud.full\napplication:\n  multi_instance: true\n"
           "  routes:\n    - /=http://web.cloud.full.jvkapp.internal:81/\n"
           "services:\n  web:\n    network_mode: \"{{ .U.mode }}\"\n    image: '{{ stable_secret \"x\" }}'\n");
  // The function is unknown, so this fails when the template is parsed and no YAML is decoded.
  Manifest("dep-t", "{{ nosuch }}");
  Manifest("dep-d", "application:\n  user_app: true\n");
  // Valid as a template, but it renders to "[unclosed", an open YAML list, so the failure comes at
  // the later decoding step.
  Manifest("dep-y", "{{ \"[unclosed\" }}");
  LogCapture logs;
  auto list = app->GetAllAppWithDeployID(Ctx(), "u1");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 6u);  // one per deploy id

  const auto* p = Find(*list, "cloud.plain");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "");
  // No domain was set on this record, so its subdomain is reported; the record below has one,
  // which wins.
  EXPECT_EQ(p->Domain, "sub-cloud.plain");
  EXPECT_FALSE(p->Running);
  EXPECT_EQ(p->JvkDomain, "app.cloud.plain.jvkapp.internal");
  // The manifest declares only web; "app" is added to it. Services are sorted by name, so index 1
  // is web here and in the checks below.
  ASSERT_EQ(p->Services.size(), 2u);
  EXPECT_EQ(p->Services[1]->Domain, "web.cloud.plain.jvkapp.internal");  // the application's id filled in

  const auto* f = Find(*list, "cloud.full");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "Full");
  EXPECT_EQ(f->Icon, "icon.png");
  EXPECT_EQ(f->Domain, "full.box");
  EXPECT_TRUE(f->Running);
  EXPECT_TRUE(f->MultiInstance);
  EXPECT_THAT(f->Manifest, HasSubstr("{{ .U.mode }}"));  // as stored, before rendering
  ASSERT_EQ(f->Services.size(), 2u);
  // This service declares no ports, so 81 can come only from the route. Its host ends in the
  // application's id and the suffix, which leaves "web" as the service.
  EXPECT_EQ(f->Services[1]->Port, (std::vector<model::PortItem>{{"tcp", 81}}));

  const auto* n = Find(*list, "cloud.nomanifest");
  ASSERT_TRUE(n);
  // A manifest that cannot be read costs the services, not the application: the record is still
  // listed with its running state.
  EXPECT_TRUE(n->Services.empty());
  EXPECT_EQ(n->Manifest, "");
  EXPECT_TRUE(n->Running);
  EXPECT_TRUE(logs.Has("failed read manifest.yml open "));
  EXPECT_TRUE(logs.Has("parse xvd manifest.yml template create template: manifest.yml:1: function \"nosuch\""));
  EXPECT_TRUE(logs.Has("\tdecode\t{\"file\": \"" + compose() + "/dep-y/pkg/manifest.yml\""));

  // Two applications of one deploy id: the later record, both manifests read.
  EXPECT_FALSE(Find(*list, "cloud.dup1"));
  const auto* d = Find(*list, "cloud.dup2");
  ASSERT_TRUE(d);
  // This manifest sets user_app and not multi_instance, and the flag is reported all the same.
  EXPECT_TRUE(d->MultiInstance);

  Json j = model::ToJson(*list);
  EXPECT_EQ(j[0]["services"].is_null() || j[0]["services"].is_array(), true);
}

TEST_F(AppTest, ApplicationIdListing) {
  auto app = Connected();
  Apps({Info("cloud.a", "", "A"), Info("cloud.multi"), Info("cloud.bad"), Info("cloud.gone")});
  Manifest("cloud.a", "services:\n  db:\n    ports: [\"5432\"]\n");
  // Two directories whose manifests name the same package, so the application id comes from the
  // manifest here and not from the directory name.
  Manifest("u1@cloud.multi", "package: cloud.multi\napplication:\n  multi_instance: true\n");
  Manifest("u2@cloud.multi", "package: cloud.multi\napplication:\n  multi_instance: true\n");
  // Reported as a decoding failure in this listing, unlike the broken template in the deploy id
  // listing.
  Manifest("cloud.bad", "{{ not yaml: [");
  Manifest("cloud.stranger", "package: cloud.stranger\n");
  // A directory without a manifest and a plain file among the directories: both must be logged and
  // passed over without failing the listing.
  std::filesystem::create_directories(compose() + "/cloud.empty");
  std::ofstream(compose() + "/a-file") << "x";
  LogCapture logs;
  auto list = app->GetAllAppWithAppid(Ctx(), "u1");
  ASSERT_TRUE(list) << list.error().Text();

  const auto* a = Find(*list, "cloud.a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Services.size(), 2u);
  EXPECT_EQ(a->Services[1]->Name, "db");
  EXPECT_EQ(a->Services[1]->Domain, "db.cloud.a.jvkapp.internal");  // the directory name as the id

  const auto* m = Find(*list, "cloud.multi");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->MultiInstance);
  EXPECT_TRUE(logs.Has("appmap dont match appid,  cloud.multi"));  // the second directory
  EXPECT_TRUE(logs.Has("appmap dont match appid,  cloud.stranger"));
  EXPECT_TRUE(logs.Has(compose() + "/cloud.empty/pkg/manifest.yml\t{\"\": \" is not existed\"}"));
  EXPECT_TRUE(logs.Has(compose() + "/a-file/pkg/manifest.yml\t{\"\": \" is not existed\"}"));
  EXPECT_TRUE(logs.Has("\tdecode\t{\"file\": \"" + compose() + "/cloud.bad/pkg/manifest.yml\""));
  const auto* bad = Find(*list, "cloud.bad");
  // Applications with a broken manifest or with no directory at all stay in the list; only their
  // services are missing.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->Services.empty());
  EXPECT_TRUE(Find(*list, "cloud.gone"));

  // An unreadable compose directory does fail the whole call, in contrast to a single bad entry.
  // The second capture keeps the earlier messages out of the check.
  std::filesystem::remove_all(compose());
  LogCapture logs2;
  auto failed = app->GetAllAppWithAppid(Ctx(), "u1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(logs2.Has("open dir"));
}

TEST_F(AppTest, ManifestByName) {
  auto app = Connected();
  Manifest("dep-1", "package: a\n");
  // The manifest path exists but is a directory, so a check for mere existence would not be
  // enough.
  std::filesystem::create_directories(compose() + "/dir-as-file/pkg/manifest.yml");
  EXPECT_EQ(app->GetRunningManifest("dep-1").value_or("?"), "package: a\n");
  for (const std::string& k :
       std::vector<std::string>{".", "..", "dep-1/../dep-1", "../compose/dep-1", "dir-as-file", "missing",
                                std::string(10000, 'a'), std::string("dep-1\0x", 7)}) {
    SCOPED_TRACE(k.substr(0, 40));
    auto r = app->GetRunningManifest(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "app manifest.yml not existed");
  }
}

TEST_F(AppTest, ServicesOfOneApplication) {
  auto app = Connected();
  Manifest("dep-1",
           "package: cloud.a\nservices:\n  app:\n    network_mode: host\n  web:\n    network_mode: bridge\n"
           "  db: {}\n");
  // Only the first two containers carry the requested application's id. The one for db belongs to
  // another application, so db is left out although the manifest declares it. The containers are
  // given with web first, while the result is sorted by name.
  engine_->SetContainers({
      {"c1", {{"com.docker.compose.service", "web"}, {"ferro-nest.app-id", "cloud.a"}}, 0},
      {"c2", {{"com.docker.compose.service", "app"}, {"ferro-nest.app-id", "cloud.a"}}, 0},
      {"c3", {{"com.docker.compose.service", "db"}, {"ferro-nest.app-id", "cloud.other"}}, 0},
  });
  auto s = app->GetServicesByAppID("cloud.a", "dep-1");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].Name, "app");
  EXPECT_EQ((*s)[0].NetworkMode, "");  // replaced by an empty entry
  EXPECT_EQ((*s)[1].Name, "web");
  EXPECT_EQ((*s)[1].NetworkMode, "bridge");
  EXPECT_EQ((*s)[1].Domain, "web.cloud.a.jvkapp.internal");

  // No containers is an ordinary answer: the call succeeds with an empty list. A missing manifest,
  // a broken one and a failing engine are errors, as the rest of the test shows.
  engine_->SetContainers({});
  auto none = app->GetServicesByAppID("cloud.a", "dep-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto missing = app->GetServicesByAppID("cloud.a", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "app manifest.yml not existed");
  // An open list is invalid YAML; the log line names the deployment, so the bad manifest can be
  // found.
  Manifest("dep-bad", "x: [");
  LogCapture logs;
  ASSERT_FALSE(app->GetServicesByAppID("cloud.a", "dep-bad"));
  EXPECT_TRUE(logs.Has("decode dep-bad yaml:"));

  engine_->SetMode(fakes::FakeEngine::Mode::Fail);
  auto failed = app->GetServicesByAppID("cloud.a", "dep-1");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("failed to list containers"));
}

TEST_F(AppTest, InstallSendsOnlyWhatIsGiven) {
  auto app = Connected();
  // Empty arguments must leave the optional fields unset, which the has_ checks below tell apart
  // from fields set to empty text.
  ASSERT_TRUE(app->InstallXVDByURL(Ctx(), "http://h/p.xvd", "", "", ""));
  ASSERT_TRUE(app->InstallXVDByURL(Ctx(), "http://h/p.xvd", "autogen.forward.habc", "sub", "Title"));
  auto calls = gw_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  sys::InstallRequest bare, full;
  ASSERT_TRUE(bare.ParseFromString(calls[0].request));
  ASSERT_TRUE(full.ParseFromString(calls[1].request));
  EXPECT_EQ(calls[0].method, "/cloud.tovrile.apis.sys.PackageManager/Install");
  EXPECT_FALSE(bare.has_appid() || bare.has_subdomain() || bare.has_title());
  // Compares the raw bytes, so that any additional field would show. The length is given because
  // the text starts with two prefix bytes: 2 plus the 14 characters of the URL make 16.
  EXPECT_EQ(calls[0].request, std::string("\x12\x0ehttp://h/p.xvd", 16));
  EXPECT_TRUE(full.has_appid() && full.has_subdomain() && full.has_title());
  EXPECT_EQ(full.sha256(), "");
  // The gateway's refusal must reach the caller with its code and text, and with no prefix of its
  // own.
  gw_->OnInstall([](const sys::InstallRequest&) { return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"); });
  auto st = app->InstallXVDByURL(Ctx(), "u", "", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rpc error: code = PermissionDenied desc = no");
}

TEST(IsFileExistTest, FilesOnly) {
  fakes::TempDir d;
  std::ofstream(d / "f") << "x";
  EXPECT_TRUE(IsFileExist(d / "f"));
  // A directory exists as well but does not count as a file.
  EXPECT_FALSE(IsFileExist(d.Path().string()));
  EXPECT_FALSE(IsFileExist(d / "nope"));
}

}  // namespace
}  // namespace pf::pkginfo
