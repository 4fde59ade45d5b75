/*
 * Runs CheckSchema over a table of values against one schema, matching the exact error text, and
 * checks through dumped text how SortedKeys orders object keys.
 */
#include "backend/mcpserver/mcp/schema_check.h"

#include <gtest/gtest.h>

namespace pf::mcp::test {

namespace {
Json J(std::string_view s) { return *json::Parse(s); }
}  // namespace

TEST(SchemaCheck, NamesTheMemberAndTheRule) {
  // enabled, range and key are not required, so they may be absent; the first two may also be
  // null. Unknown members are refused at both object levels.
  const Json schema = J(R"({"type":"object","properties":{
      "protocol":{"type":"string"},
      "port":{"type":"integer","minimum":0},
      "enabled":{"type":["null","boolean"]},
      "range":{"type":["null","array"],"items":{"type":"integer"}},
      "key":{"type":"object","properties":{"addr":{"type":"string"}},"required":["addr"],"additionalProperties":false}},
    "required":["protocol","port"],"additionalProperties":false})");
  // Whole numbers pass as integers however they are written, so 80.0 and 2e3 are accepted while
  // -0.5 fails on its type before its minimum is looked at. The value with "Port" breaks two
  // rules, an unknown member and a missing port, and the unknown member is the one reported.
  struct Case {
    const char* value;
    const char* err;  // "" passes
  } cases[] = {
      {R"({"protocol":"tcp","port":0})", ""},
      {R"({"protocol":"","port":80,"enabled":null,"range":null,"key":{"addr":""}})", ""},
      {R"({"protocol":"tcp","port":80.0,"range":[1,2e3]})", ""},
      {R"({"protocol":"tcp","port":18446744073709551615})", ""},
      {R"([])", "type: want object, got array"},
      {R"(null)", "type: want object, got null"},
      {R"({"port":1})", R"(member "protocol": required: missing)"},
      {R"({"protocol":"tcp","Port":1})", R"(member "Port": additionalProperties: not allowed)"},
      {R"({"protocol":"tcp","port":-1})", R"(member "port": minimum: -1 is less than 0)"},
      {R"({"protocol":"tcp","port":-0.5})", R"(member "port": type: want integer, got number)"},
      {R"({"protocol":"tcp","port":"80"})", R"(member "port": type: want integer, got string)"},
      {R"({"protocol":1,"port":1})", R"(member "protocol": type: want string, got integer)"},
      {R"({"protocol":"tcp","port":1,"enabled":"yes"})", R"(member "enabled": type: want null or boolean, got string)"},
      {R"({"protocol":"tcp","port":1,"range":[1,"2"]})", R"(member "range[1]": type: want integer, got string)"},
      {R"({"protocol":"tcp","port":1,"key":{}})", R"(member "key.addr": required: missing)"},
      {R"({"protocol":"tcp","port":1,"key":{"addr":"a","x":1}})",
       R"(member "key.x": additionalProperties: not allowed)"},
  };
  for (const auto& c : cases) {
    auto st = CheckSchema(schema, J(c.value));
    if (*c.err == 0) {
      EXPECT_TRUE(st) << c.value << ": " << (st ? "" : st.error().Text());
    } else {
      // Stops the test on an unexpected pass, as there would be no error to read below.
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().Text(), c.err) << c.value;
    }
  }
}

TEST(SchemaCheck, SortedKeysInByteOrderAtEveryLevel) {
  // By byte value "B" comes before "z" and "_" before "a"; the object inside the array checks that
  // sorting reaches through arrays too.
  Json v = J(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":0},"_":null})");
  EXPECT_EQ(json::Dump(SortedKeys(v)), R"({"_":null,"a":{"B":0,"z":[{"x":2,"y":1}]},"b":1})");
}

}  // namespace pf::mcp::test
