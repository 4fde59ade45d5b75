/*
 * Covers writing JSON, reading typed fields and parsing hostile text. Parse and ParseFirst hand
 * back a result that is checked before use, and the Read functions fill a variable of the caller's
 * and report a status. Several tests start that variable at a known value to see whether it was
 * touched.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace pf {

TEST(Json, DumpEscapesMarkupAndLineSeparatorsKeepsOrder) {
  Json v = Json::object();
  // Keys go in as z, a, m and must come out so, not sorted. The lone \xFF is not UTF-8 and becomes
  // the replacement character, the three bytes EF BF BD.
  v["z"] = "<a href=\"x\">&</a>";
  v["a"] = "\xE2\x80\xA8|\xE2\x80\xA9";
  v["m"] = "bad\xFFutf8";
  EXPECT_EQ(json::Dump(v), R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"\u2028|\u2029","m":"bad)"
                           "\xEF\xBF\xBD"
                           R"(utf8"})");
}

// The largest uint64_t, 18446744073709551615, is read; one more is refused. "80.0" and "1e2" are
// whole numbers in value but not written as integers, so they fail as well.
TEST(Json, ReadPortRejectsNonIntegers) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"80", true},
               {"80.0", false},
               {"1e2", false},
               {"\"80\"", false},
               {"-1", false},
               {"true", false},
               {"18446744073709551615", true},
               {"18446744073709551616", false}};
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    uint64_t port = 7;
    EXPECT_EQ(json::Read(*v, port, "port").has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(port, 7u) << "failed read must not change the field";
    }
  }
  uint64_t port = 7;
  // A null counts as success and leaves the field as it was.
  EXPECT_TRUE(json::Read(Json(nullptr), port, "port"));
  EXPECT_EQ(port, 7u);
}

TEST(Json, ReadObjectMatchesKeysIgnoringCaseExactFirst) {
  auto v = json::Parse(R"({"PROTOCOL":"udp","unknown":1,"Port":8,"port":9})");
  ASSERT_TRUE(v);
  std::string proto;
  uint64_t port = 0;
  // i is the position in the list of names, so 0 is "protocol" and 1 is "port". Both "Port" and
  // "port" match the second name, and the exact spelling wins: port ends as 9, not 8. "unknown" is
  // passed over.
  auto st = json::ReadObject(*v, "Rec", {"protocol", "port"}, [&](size_t i, const Json& x) -> Status {
    return i == 0 ? json::Read(x, proto, "protocol") : json::Read(x, port, "port");
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(proto, "udp");
  EXPECT_EQ(port, 9u);
  EXPECT_FALSE(json::ReadObject(Json::array(), "Rec", {"a"}, [](size_t, const Json&) -> Status { return {}; }));
}

TEST(Json, ParseFirstIgnoresTrailingText) {
  auto v = json::ParseFirst(R"({"ip":"1.2.3.4","port":5} trailing {")");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["port"], 5);
  EXPECT_FALSE(json::ParseFirst(""));
  EXPECT_FALSE(json::Parse(R"({"a":1} x)"));
}

// Inputs that made the parser throw or eat memory: every one is an error value.
TEST(Json, ParseFailuresAreErrorsNeverExceptions) {
  // One level past the limit of 64, and exactly at it.
  const std::string deep(65, '[');
  const std::string deepOk = std::string(64, '[') + std::string(64, ']');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"port": 1e400})", false},
      {R"([-1e400])", false},
      {"[1e308]", true},
      {deep + std::string(65, ']'), false},
      {std::string(20'000'000, '['), false},
      {deepOk, true},
      {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},  // brackets in a string
  };
  // Both entry points must agree on each text, so neither one can skip the depth or number checks.
  for (const auto& c : cases) {
    Result<Json> whole, first;
    ASSERT_NO_THROW(whole = json::Parse(c.text)) << c.text.substr(0, 40);
    ASSERT_NO_THROW(first = json::ParseFirst(c.text)) << c.text.substr(0, 40);
    EXPECT_EQ(whole.has_value(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(first.has_value(), c.ok) << c.text.substr(0, 40);
  }
  // The brackets are never closed either, yet the depth is what gets reported.
  auto e = json::Parse(deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "json: nesting deeper than 64");
}

}  // namespace pf
