/*
 * Checks the optional values, JSON form and addresses of forward rules. The JSON tests parse text
 * and compare the dumped result or single fields, while the address tests fill a ForwardItem by
 * hand and compare strings. Address tests run in a fixture that collects log output, because a
 * failed lookup or decode reports its cause only there.
 */
#include "backend/model/forward_item.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace pf::model {
namespace {

using kits::Optional;

// Three outcomes are kept apart: null clears the value, a proper bool sets it, and a value of
// another type fails and leaves the old one in place.
TEST(Optional, JsonStates) {
  struct Case {
    Json in;
    bool ok;
    Optional<bool> want;
  } bools[] = {{Json(nullptr), true, Optional<bool>::None()},
               {Json(false), true, Optional<bool>::Some(false)},
               {Json(true), true, Optional<bool>::Some(true)},
               {Json(0), false, Optional<bool>::Some(true)},
               {Json("true"), false, Optional<bool>::Some(true)}};
  for (const auto& c : bools) {
    // Starting from Some(true) makes both effects visible: null has to change it, and a refused 0
    // or "true" must not.
    auto o = Optional<bool>::Some(true);
    EXPECT_EQ(kits::FromJson(c.in, o, "enabled").has_value(), c.ok) << c.in.dump();
    EXPECT_EQ(o, c.want) << c.in.dump();
    // A refused input is not written back, since o still holds the earlier value.
    if (c.ok) {
      EXPECT_EQ(kits::ToJson(o), c.in);
    }
  }
  auto s = Optional<std::string>::Some("keep");
  EXPECT_FALSE(kits::FromJson(Json(1), s, "comment"));
  EXPECT_EQ(s.Value, "keep");
  EXPECT_EQ(json::Dump(kits::ToJson(Optional<std::string>::Some(""))), "\"\"");
  EXPECT_EQ(json::Dump(kits::ToJson(Optional<std::string>::Some("a<b>&c"))), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(json::Dump(kits::ToJson(Optional<std::string>::None())), "null");
}

TEST(ForwardItemJson, EmptyObjectWritesAllFourteenKeys) {
  auto f = ParseForwardItem("{}");
  ASSERT_TRUE(f);
  EXPECT_EQ(json::Dump(ToJson(*f)),
            R"({"enabled":null,"protocol":"","is_range":false,"range_port":null,"runtime_status":null,)"
            R"("runtime_message":null,"last_error_at":"0001-01-01T00:00:00Z","user_id":"","multi_instance":false,)"
            R"("lan_export":{"net_type":"","addr":"","port":0},"target_ingress":{"net_type":"","addr":"","port":0},)"
            R"("comment":null,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

// The input is already in the writer's own form, with keys in field order and < escaped, so the
// dump must reproduce it exactly. That includes the +08:00 offset and the fractions of different
// length.
TEST(ForwardItemJson, RoundTripKeepsEveryField) {
  const char* text =
      R"({"enabled":false,"protocol":"tcp","is_range":true,"range_port":[8000,8010],"runtime_status":"running",)"
      R"("runtime_message":"","last_error_at":"2024-05-01T10:00:00.5+08:00","user_id":"u1","multi_instance":true,)"
      R"("lan_export":{"net_type":"DOMAIN","addr":"box.local","port":8000},)"
      R"("target_ingress":{"net_type":"OTHER","addr":"app","port":80},"comment":"x\u003cy",)"
      R"("created_at":"2024-05-01T10:00:00.123456789Z","updated_at":"2024-05-02T10:00:00Z"})";
  auto f = ParseForwardItem(text);
  ASSERT_TRUE(f) << f.error().Text();
  // The escape is decoded on reading; only the writer puts it back.
  EXPECT_EQ(f->Comment.Value, "x<y");
  EXPECT_EQ(json::Dump(ToJson(*f)), text);
  // An empty list must not collapse into null, which stands for no list.
  f->RangePort = std::vector<int64_t>{};
  EXPECT_EQ(ToJson(*f)["range_port"], Json::array());
}

// Keys match in any letter case and unknown ones are skipped. Ports must be written as plain
// non-negative integers, so 80.0 and 1e2 fail although their values are whole. Null is accepted
// for ordinary fields, but a second document after the first is not.
TEST(ForwardItemJson, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"Protocol":"udp","LAN_EXPORT":{"NET_TYPE":"DOMAIN","Port":9}})", true},
      {R"({"unknown":{"deep":[1,2]},"protocol":"tcp"})", true},
      {R"({"lan_export":{"port":80.0}})", false},
      {R"({"lan_export":{"port":1e2}})", false},
      {R"({"lan_export":{"port":"80"}})", false},
      {R"({"lan_export":{"port":-1}})", false},
      {R"({"enabled":1})", false},
      {R"({"created_at":12})", false},
      {R"({"created_at":"yesterday"})", false},
      {R"({"range_port":[1,"2"]})", false},
      {R"({"protocol":null,"lan_export":null,"range_port":null,"created_at":null})", true},
      {R"([])", false},
      {R"({"protocol":"tcp"} {})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseForwardItem(c.text).has_value(), c.ok) << c.text;
  // The table checks only success or failure; parsing its first text again, with a null added,
  // shows that the values land in the right fields.
  auto f = ParseForwardItem(R"({"Protocol":"udp","LAN_EXPORT":{"NET_TYPE":"DOMAIN","Port":9},"enabled":null})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Protocol, "udp");
  EXPECT_EQ(f->LanExport.NetType, "DOMAIN");
  EXPECT_EQ(f->LanExport.Port, 9u);
  EXPECT_FALSE(f->Enabled.Exists);
  EXPECT_FALSE(f->RangePort.has_value());
}

// GoogleTest builds a new fixture for each test, so lines starts empty every time.
class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutputForTest([this](std::string_view l) { lines += l; });
  }
  // The output callback holds this, so it must be removed before the fixture and its lines member
  // are destroyed.
  void TearDown() override { log::SetOutputForTest(nullptr); }
  std::string lines;
};

// Each row gives the address for the rule's own port 8080 and for range port 9000. The two
// wildcard spellings differ only in the single form, and the lower-case "nodrel" row shows that
// net types are case-sensitive. The "lo" row relies on a loopback interface of that name at
// 127.0.0.1.
TEST_F(Addresses, ExportAddressPerNetType) {
  struct Case {
    std::string net, addr;
    std::string single, ranged;  // port 8080 / range port 9000
  } cases[] = {
      {"SSH", "3", "0.0.0.0:8080", "0.0.0.0:9000"},
      {"DOMAIN", "box.local", "box.local:8080", "box.local:9000"},
      {"DOMAIN", "::1", "::1:8080", "::1:9000"},
      {"NODREL", "peer", "127.0.0.1:8080", "127.0.0.1:9000"},
      {"INTERFACE", "lo", "127.0.0.1:8080", "127.0.0.1:9000"},
      {"INTERFACE", "no-such-if0", "not found ipv4", "not found ipv4"},
      {"WILDCARD_ADDR", "*", ":8080", "0.0.0.0:9000"},
      {"WILDCARD_ADDR", "[::]", "[::]:8080", "0.0.0.0:9000"},
      {"WILDCARD_ADDR", "", "0.0.0.0:8080", "0.0.0.0:9000"},
      {"VIRTUAL_INTERFACE", "eth0", "not found ipv4", "not found ipv4"},
      {"nodrel", "peer", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    ForwardItem f;
    f.LanExport = {c.net, c.addr, 8080};
    EXPECT_EQ(f.LanExportAddr(), c.single) << c.net << " " << c.addr;
    EXPECT_EQ(f.LanExportAddrPort(9000), c.ranged) << c.net << " " << c.addr;
  }
  // The name eth0 occurs only in the virtual interface row, so this line shows that the failure of
  // that lookup is logged with its cause.
  EXPECT_NE(lines.find("not found ip4, \t{\"error\": \"not found ip4 in device eth0 \"}"), std::string::npos) << lines;
}

// The well-formed NODREL row covers three rules at once: text after the JSON value is ignored,
// port 22 from the item replaces 80, and the multi-instance flag adds no user prefix.
TEST_F(Addresses, TargetAddressPerNetType) {
  struct Case {
    std::string net, addr;
    bool multi;
    std::string want, ranged;
  } cases[] = {
      {"OTHER", "10.0.0.5", false, "10.0.0.5:80", "10.0.0.5:9000"},
      {"OTHER", "app", true, "u1.app:80", "u1.app:9000"},
      {"nodrel", "app", false, "app:80", "app:9000"},
      {"NODREL", R"({"nodrel":"p","ip":"192.168.1.2","port":22,"protocol":"tcp"} trailing)", true, "192.168.1.2:22",
       "192.168.1.2:9000"},
      {"NODREL", "", false, "", ""},
      {"NODREL", R"({"ip":1})", false, "", ""},
  };
  for (const auto& c : cases) {
    ForwardItem f;
    // Set for every row, so the rows without the flag also show that a user ID alone does not
    // change the host.
    f.UserID = "u1";
    f.MultiInstance = c.multi;
    f.TargetIngress = {c.net, c.addr, 80};
    EXPECT_EQ(f.TargetCombAddr(), c.want) << c.addr;
    EXPECT_EQ(f.TargetCombAddrPort(9000), c.ranged) << c.addr;
  }
  // The search text ends before the error's wording, so the check does not depend on how the JSON
  // reader phrases it.
  EXPECT_NE(lines.find("decode target nodrel item failed\t{\"error\": "), std::string::npos) << lines;
}

}  // namespace
}  // namespace pf::model
