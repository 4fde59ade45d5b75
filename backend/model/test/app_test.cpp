/*
 * Checks the JSON written for running applications and the reading of application manifests.
 * Expected JSON is compared as complete text, so key order and null against [] count as much as
 * the values. The manifest tests go from one full example to a table of short edge cases.
 */
#include "backend/model/app.h"

#include <gtest/gtest.h>

namespace pf::model {
namespace {

TEST(AppJson, EveryKeyInOrderAndEmptyListsAsNull) {
  RunningAppInfo a;
  a.Name = "Files";
  a.Appid = "cloud.files";
  a.Running = true;
  EXPECT_EQ(json::Dump(ToJson(a)),
            R"({"name":"Files","appid":"cloud.files","icon":"","jvkdomain":"","domain":"","running":true,)"
            R"("multi_instance":false,"services":null,"manifest":""})");

  auto svc = std::make_shared<Service>();
  svc->Name = "app";
  svc->Domain = "app.cloud.files.box";
  a.Services = {svc, nullptr};
  // A handle filled in after it was listed shows in the record.
  svc->Port.push_back({"tcp", 8080});
  // svc was changed through its own handle after the list was built, so port 8080 appears only if
  // the list shares the object instead of copying it.
  EXPECT_EQ(json::Dump(ToJson(a)["services"]),
            R"([{"name":"app","domain":"app.cloud.files.box","port":[{"protocol":"tcp","port":8080}],)"
            R"("network_mode":"","ssres":""},null])");
  EXPECT_EQ(json::Dump(ToJson(Service{})), R"({"name":"","domain":"","port":null,"network_mode":"","ssres":""})");
  EXPECT_EQ(json::Dump(ToJson(std::vector<RunningAppInfo>{})), "[]");
}

TEST(AppManifest, ReadsTheKnownPartsOfTheFirstDocument) {
  auto m = ParseAppManifest(R"(
package: cloud.files
name: Files            # unknown keys are ignored
application:
  subdomain: files
  multi_instance: true
  user_app: false
  ingress:
    - protocol: udp
      port: 5353
      service: dns
      description: ignored
    - protocol: tcp
      port: 22
  routes:
    - /=http://web.cloud.files.box:80
services:
  web:
    image: nginx
    ports: [80, "8080:80", 127.0.0.1:9000:90]
    network_mode: host
  db: {}
---
package: second.document
)");
  // Stops the test on failure, before m is dereferenced below.
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->AppID, "cloud.files");
  EXPECT_TRUE(m->Application.MultiInstance);
  EXPECT_FALSE(m->Application.UserApp);
  // The second entry has no service key and still reads, with that field left blank.
  EXPECT_EQ(m->Application.Ingress, (std::vector<IngressItem>{{"udp", 5353, "dns"}, {"tcp", 22, ""}}));
  EXPECT_EQ(m->Application.Routes, std::vector<std::string>{"/=http://web.cloud.files.box:80"});
  // The size must be checked first: operator[] on a map inserts a missing key, so the "db"
  // comparison below would pass even if "db" had not been read.
  ASSERT_EQ(m->Services.size(), 2u);
  // The unquoted 80 is a YAML number, yet it arrives as the text "80" in its original place.
  EXPECT_EQ(m->Services["web"], (ManifestServiceItem{{"80", "8080:80", "127.0.0.1:9000:90"}, "host"}));
  EXPECT_EQ(m->Services["db"], ManifestServiceItem{});
}

// Keys without a value and a null document give defaults, and a broken second document does no
// harm because only the first is read. Wrong kinds, such as a negative port or a scalar in place
// of a list, must fail.
TEST(AppManifest, EdgeForms) {
  struct Case {
    const char* text;
    bool ok;
    AppManifest want;
  } cases[] = {
      {"package: a\n", true, {"a", {}, {}}},
      {"package: a\napplication:\nservices:\n", true, {"a", {}, {}}},
      {"~\n", true, {}},
      {"package: a\n---\n{ broken\n", true, {"a", {}, {}}},
      {"application:\n  ingress:\n    - port: -1\n", false, {}},
      {"application:\n  ingress:\n    - port: eighty\n", false, {}},
      {"application:\n  multi_instance: maybe\n", false, {}},
      {"application: [1, 2]\n", false, {}},
      {"services:\n  web:\n    ports: 80\n", false, {}},
      {"- a\n- b\n", false, {}},
      {"package: [unclosed\n", false, {}},
  };
  for (const auto& c : cases) {
    auto m = ParseAppManifest(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text << (m ? "" : m.error().Text());
    if (c.ok) {
      EXPECT_EQ(*m, c.want) << c.text;
    }
  }
  // These texts hold no document at all, unlike "~" above, which is a document whose value is null
  // and therefore succeeds.
  for (const char* empty : {"", "\n  \n", "# only a comment\n"}) {
    auto m = ParseAppManifest(empty);
    ASSERT_FALSE(m) << '"' << empty << '"';
    EXPECT_TRUE(m.error().Is(ErrKind::Eof)) << m.error().Text();
  }
}

}  // namespace
}  // namespace pf::model
