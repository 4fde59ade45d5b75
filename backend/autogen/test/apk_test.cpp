/*
 * Checks the build trigger request against a fake store server run over TLS with a test
 * certificate. The fixture starts one server for the whole suite; a test sets the server's answer,
 * calls triggerAndroidAPKBuild and looks at the returned status or at the request the server
 * recorded. Answers and recorded requests outlive a single test, so each test sets the answer it
 * needs and counts requests from a starting point. The last two tests need no server.
 */
#include "backend/autogen/apk.h"

#include <gtest/gtest.h>

#include "backend/autogen/test/util.h"
#include "tests/fakes/fake_store.h"
#include "tests/fakes/pki.h"

namespace pf::autogen {
namespace {

using namespace std::chrono_literals;

// Padded base64, written out here so that the expected parts do not depend on the code under test.
// Full groups of three bytes come first, then a tail of one or two. For "a" (0x61) the tail gives
// indexes 24 and 16, so "YQ==".
std::string B64(std::string_view s) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8 |
                 static_cast<unsigned char>(s[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (s.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

class StoreRequestTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns early and leaves the later pointers null, which delete accepts in the
  // teardown.
  static void SetUpTestSuite() {
    tmp_ = new fakes::TempDir;
    auto pki = fakes::TestPki::Make(tmp_->Path());
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = new fakes::TestPki(*pki);
    auto s = fakes::FakeStore::Start(PF_FAKE_STORE_PY, pki_->storeCert, pki_->storeKey, tmp_->Path() / "store");
    ASSERT_TRUE(s) << s.error().Text();
    // Ownership moves to the static pointer; TearDownTestSuite deletes it.
    store_ = s->release();
  }
  // Reverse order of creation: the server goes before the keys and the folder it was started with.
  static void TearDownTestSuite() {
    delete store_;
    delete pki_;
    delete tmp_;
  }
  // The base URL ends in a slash on purpose of the path check below: joining must still give
  // "/api/...", not "//api/...".
  StoreSettings Settings() const { return {store_->BaseUrl() + "/", pki_->boxCa, 20s}; }

  static inline fakes::TempDir* tmp_;
  static inline fakes::TestPki* pki_;
  static inline fakes::FakeStore* store_;
};

TEST_F(StoreRequestTest, PartsInOrderAndOnlyWhenThereIsSomethingToSend) {
  // The explicit length keeps the zero byte in the middle. The bytes also hold a line break
  // followed by "--", the way a multipart delimiter begins, so the body must carry them through
  // unharmed.
  const std::string icon("\x89PNG\r\n\0binary\r\n--", 18);
  // The three cases cover a name that is trimmed, a blank name that drops app_name_map, and an
  // empty icon that drops app_icon.
  struct Case {
    const char* name;
    std::string icon;
    Json parts;
  } cases[] = {
      {"  My App ", icon,
       Json::array({{{"name", "app_id"}, {"filename", nullptr}, {"content_type", nullptr}, {"data", B64("pkg.id")}},
                    {{"name", "app_name_map"},
                     {"filename", nullptr},
                     {"content_type", nullptr},
                     {"data", B64(R"({"en":"My App","zh":"My App"})")}},
                    {{"name", "app_icon"},
                     {"filename", "icon.png"},
                     {"content_type", "application/octet-stream"},
                     {"data", B64(icon)}}})},
      {" \t ", icon,
       Json::array({{{"name", "app_id"}, {"filename", nullptr}, {"content_type", nullptr}, {"data", B64("pkg.id")}},
                    {{"name", "app_icon"},
                     {"filename", "icon.png"},
                     {"content_type", "application/octet-stream"},
                     {"data", B64(icon)}}})},
      {"名前", "",
       Json::array({{{"name", "app_id"}, {"filename", nullptr}, {"content_type", nullptr}, {"data", B64("pkg.id")}},
                    {{"name", "app_name_map"},
                     {"filename", nullptr},
                     {"content_type", nullptr},
                     {"data", B64(R"({"en":"名前","zh":"名前"})")}}})},
  };
  store_->Answer("201");
  for (const auto& c : cases) {
    // The server keeps earlier requests, so the new one is found by the growth of the list.
    size_t before = store_->Requests().size();
    auto st = triggerAndroidAPKBuild(Settings(), "pkg.id", c.name, c.icon);
    ASSERT_TRUE(st) << st.error().Text();
    auto reqs = store_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const Json& r = reqs.back();
    EXPECT_EQ(r["path"], "/api/trigger_latest_for_app");
    EXPECT_TRUE(r["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
    EXPECT_TRUE(r["expect"].is_null());
    EXPECT_EQ(r["parts"], c.parts) << c.name;
  }
}

TEST_F(StoreRequestTest, RefusalsTimeoutsAndBadCertificates) {
  store_->Answer("404", "no such app");
  auto st = triggerAndroidAPKBuild(Settings(), "a", "n", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "status 404: no such app");

  // Of the 5000 bytes answered, the error text keeps the first 1024.
  store_->Answer("500", std::string(5000, 'x'));
  st = triggerAndroidAPKBuild(Settings(), "a", "n", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "status 500: " + std::string(1024, 'x'));

  // A 2xx with a long body is still success.
  store_->Answer("200", std::string(5000, 'y'));
  EXPECT_TRUE(triggerAndroidAPKBuild(Settings(), "a", "n", ""));

  // Checked against the system's CAs, the test certificate fails.
  store_->Answer("201");
  auto s = Settings();
  s.caFile.clear();
  st = triggerAndroidAPKBuild(s, "a", "n", "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("post " + store_->BaseUrl() + "/api/trigger_latest_for_app: "), std::string::npos)
      << st.error().Text();

  // Plain HTTP is never spoken.
  s = Settings();
  s.baseUrl = "http://127.0.0.1:1";
  EXPECT_FALSE(triggerAndroidAPKBuild(s, "a", "n", ""));

  store_->Answer("silent");
  s = Settings();
  s.timeout = 300ms;
  st = triggerAndroidAPKBuild(s, "a", "n", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrKind::Timeout)) << st.error().Text();
  // The server is shared, so "silent" must not stay set for a test that runs later.
  store_->Answer("201");
}

// Default settings are refused with their own text, so no fixture is needed.
TEST(StoreSettingsTest, NoStoreConfigured) {
  auto st = triggerAndroidAPKBuild({}, "a", "n", "i");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "store host not configured");
}

TEST(StoreBodyTest, BoundariesDiffer) {
  // The same input twice: the content type can differ only through its boundary.
  auto a = buildAPKBuildTriggerMultipartBody("a", "n", "i"), b = buildAPKBuildTriggerMultipartBody("a", "n", "i");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->contentType, b->contentType);
  // The closing delimiter ends in "--" and a line break.
  EXPECT_TRUE(a->body.ends_with("--\r\n"));
}

}  // namespace
}  // namespace pf::autogen
