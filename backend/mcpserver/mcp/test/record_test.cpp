/*
 * Checks how records described by the PF_MCP_RECORD macros map to JSON: the schema SchemaOf
 * derives, the text Encode leads to, and what Decode takes in or refuses. The record Every mixes
 * plain, optional, list and nested members and runs through all three tests, which compare parsed
 * documents, dumped text or exact error messages.
 */
#include "backend/mcpserver/mcp/record.h"

#include <gtest/gtest.h>

#include "backend/mcpserver/mcp/schema_check.h"

namespace pf::mcp::test {

struct Inner {
  std::string Name;
  uint16_t Port = 0;
};
PF_MCP_RECORD(Inner, (Name, "name", required), (Port, "port", optional))

struct Every {
  std::string Text;
  bool Flag = false;
  int32_t Signed = 0;
  uint64_t Unsigned = 0;
  std::vector<int64_t> List;
  // Required and yet able to be empty: it is then written as null, where an optional member would
  // be left out.
  std::optional<std::vector<std::string>> MaybeList;
  std::optional<bool> Ref;
  std::optional<Inner> RefRecord;
  Inner Nested;
  std::vector<std::optional<Inner>> Refs;
};
PF_MCP_RECORD(Every, (Text, "text", required), (Flag, "flag", optional), (Signed, "signed", optional),
              (Unsigned, "unsigned", optional), (List, "list", optional), (MaybeList, "maybe_list", required),
              (Ref, "ref", optional), (RefRecord, "ref_record", optional), (Nested, "nested", required),
              (Refs, "refs", optional))

struct Nothing {};
PF_MCP_EMPTY_RECORD(Nothing)

namespace {
// Dereferences the parse result without a check, so the literals given to it must be valid JSON.
Json J(std::string_view s) { return *json::Parse(s); }
}  // namespace

TEST(Record, SchemaFollowsTheDescription) {
  const Json inner = J(
      R"({"type":"object","properties":{"name":{"type":"string"},"port":{"type":"integer","minimum":0}},"required":["name"],"additionalProperties":false})");
  // The nulls at ref_record, nested and the items of refs are placeholders, replaced below by the
  // schema of Inner.
  Json want = J(R"({"type":"object","properties":{
    "text":{"type":"string"},
    "flag":{"type":"boolean"},
    "signed":{"type":"integer"},
    "unsigned":{"type":"integer","minimum":0},
    "list":{"type":["null","array"],"items":{"type":"integer"}},
    "maybe_list":{"type":["null","array"],"items":{"type":"string"}},
    "ref":{"type":["null","boolean"]},
    "ref_record":null,
    "nested":null,
    "refs":{"type":["null","array"],"items":null}},
    "required":["text","maybe_list","nested"],"additionalProperties":false})");
  Json refInner = inner;
  // An optional record differs from a plain one only in also admitting null, so this copy serves
  // both ref_record and the elements of refs.
  refInner["type"] = Json::array({"null", "object"});
  want["properties"]["ref_record"] = refInner;
  want["properties"]["nested"] = inner;
  want["properties"]["refs"]["items"] = refInner;
  EXPECT_EQ(SchemaOf<Every>(), want);
  EXPECT_TRUE(InCheckedSubset(SchemaOf<Every>()));
  EXPECT_EQ(SchemaOf<Nothing>(), J(R"({"type":"object","additionalProperties":false})"));
}

TEST(Record, EncodeLeavesOutEmptyOptionalMembers) {
  Every e;
  e.Text = "a<b";
  e.Nested.Name = "n";
  EXPECT_EQ(json::Dump(Encode(e)), R"({"text":"a\u003cb","maybe_list":null,"nested":{"name":"n"}})");

  e.Flag = true;
  e.Unsigned = 7;
  e.List = {1, -2};
  // Set but empty gives [], unlike the null of an unset optional above.
  e.MaybeList = std::vector<std::string>{};
  e.Ref = false;  // present, though false
  e.RefRecord = Inner{"r", 0};
  // An unset element is written as null and keeps its place in the array; it is not dropped as an
  // optional member is.
  e.Refs = {std::nullopt, Inner{"x", 1}};
  EXPECT_EQ(json::Dump(Encode(e)),
            R"({"text":"a\u003cb","flag":true,"unsigned":7,"list":[1,-2],"maybe_list":[],"ref":false,)"
            R"("ref_record":{"name":"r"},"nested":{"name":"n"},"refs":[null,{"name":"x","port":1}]})");
  // What is written reads back the same.
  Every back;
  ASSERT_TRUE(Decode(Encode(e), back));
  // Compared in encoded form, since Every declares no equality of its own.
  EXPECT_EQ(Encode(back), Encode(e));
}

TEST(Record, DecodeNullsAndNumbersThatDoNotFit) {
  Every e;
  // Filled beforehand, so the checks below show that null clears a member and does not merely
  // leave it alone.
  e.List = {9};
  e.Ref = true;
  ASSERT_TRUE(
      Decode(J(R"({"text":"t","list":null,"ref":null,"maybe_list":null,"nested":{"name":"n","port":65535}})"), e));
  EXPECT_TRUE(e.List.empty());
  EXPECT_FALSE(e.Ref.has_value());
  EXPECT_FALSE(e.MaybeList.has_value());
  EXPECT_EQ(e.Nested.Port, 65535);

  // Each number lies just outside its type or is no integer as written: 65536 is one past uint16,
  // and 1e3 is refused for uint64 although its value is whole, since it parses as the
  // floating-point 1000.0. The path in the message counts list elements from 0. The documents also
  // lack required members such as text, yet the number is what gets reported.
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"nested":{"port":65536}})", "json: cannot unmarshal number 65536 into field nested.port of type uint16"},
      {R"({"unsigned":18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field unsigned of type uint64"},
      {R"({"unsigned":1e3})", "json: cannot unmarshal number 1000.0 into field unsigned of type uint64"},
      {R"({"signed":2147483648})", "json: cannot unmarshal number 2147483648 into field signed of type int32"},
      {R"({"list":[1,2.5]})", "json: cannot unmarshal number 2.5 into field list[1] of type int64"},
  };
  for (const auto& c : cases) {
    Every x;
    auto st = Decode(J(c.doc), x);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().Text(), c.err) << c.doc;
  }
}

}  // namespace pf::mcp::test
