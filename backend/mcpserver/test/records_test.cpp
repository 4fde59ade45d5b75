/*
 * Pins the JSON schemas generated for the tools' input and output records, and the JSON those
 * records encode to. The input schemas are compared whole with literal texts, where shared
 * fragments for an address, a key and a rule are nested into the larger records. Application
 * outputs are checked partly whole and partly by selected members, then encoded to show how unset,
 * empty and null values come out. A changed field, type or required list in a record shows up here
 * as a changed contract for clients.
 */
#include "backend/mcpserver/records.h"

#include <gtest/gtest.h>

#include "backend/mcpserver/mcp/schema_check.h"

namespace pf::mcpserver::test {

namespace {

// The parse result is dereferenced unchecked, so a typo in a schema literal breaks the test itself
// rather than failing a comparison.
Json J(std::string_view s) { return *json::Parse(s); }

// Shared by both ends of a rule. Just net_type is required, an unsigned port becomes an integer
// with minimum 0, and unknown members are refused.
constexpr const char* kExport =
    R"({"type":"object","properties":{"net_type":{"type":"string"},"addr":{"type":"string"},)"
    R"("port":{"type":"integer","minimum":0}},"required":["net_type"],"additionalProperties":false})";
// Port is required although 0 is a permitted value. The same text is nested under "key" in the
// enable record.
constexpr const char* kKey =
    R"({"type":"object","properties":{"protocol":{"type":"string"},"port":{"type":"integer","minimum":0},)"
    R"("net_type":{"type":"string"},"addr":{"type":"string"}},"required":["protocol","port"],"additionalProperties":false})";

// enabled and range_port accept null, but comment does not: a client without a comment has to
// leave it out. Used for the create input and, nested under "forward", for the update input.
std::string ItemSchema() {
  return std::string(
             R"({"type":"object","properties":{"enabled":{"type":["null","boolean"]},"protocol":{"type":"string"},)"
             R"("is_range":{"type":"boolean"},"range_port":{"type":["null","array"],"items":{"type":"integer"}},)"
             R"("user_id":{"type":"string"},"multi_instance":{"type":"boolean"},"lan_export":)") +
         kExport + R"(,"target_ingress":)" + kExport +
         R"(,"comment":{"type":"string"}},"required":["protocol","lan_export","target_ingress"],"additionalProperties":false})";
}

}  // namespace

TEST(Records, SchemaOfEveryRecord) {
  // Schemas are generated while the table is built. In the update record just forward is required,
  // which is what lets callers leave out the old_ fields.
  struct Case {
    const char* record;
    Json got;
    std::string want;
  } cases[] = {
      {"NoInput", mcp::SchemaOf<NoInput>(), R"({"type":"object","additionalProperties":false})"},
      {"ForwardLanExportInput", mcp::SchemaOf<ForwardLanExportInput>(), kExport},
      {"ForwardTargetIngressInput", mcp::SchemaOf<ForwardTargetIngressInput>(), kExport},
      {"ForwardItemInput", mcp::SchemaOf<ForwardItemInput>(), ItemSchema()},
      {"ForwardKeyInput", mcp::SchemaOf<ForwardKeyInput>(), kKey},
      {"ForwardUpdateInput", mcp::SchemaOf<ForwardUpdateInput>(),
       R"({"type":"object","properties":{"old_protocol":{"type":"string"},"old_port":{"type":"integer","minimum":0},)"
       R"("old_net_type":{"type":"string"},"old_addr":{"type":"string"},"forward":)" +
           ItemSchema() + R"(},"required":["forward"],"additionalProperties":false})"},
      {"ForwardEnableInput", mcp::SchemaOf<ForwardEnableInput>(),
       std::string(R"({"type":"object","properties":{"key":)") + kKey +
           R"(,"enabled":{"type":"boolean"}},"required":["key","enabled"],"additionalProperties":false})"},
      {"SSHItemInput", mcp::SchemaOf<SSHItemInput>(),
       R"({"type":"object","properties":{"id":{"type":"string"},"user_id":{"type":"string"},"user":{"type":"string"},)"
       R"("value":{"type":"string"},"stype":{"type":"string"},"server_ip":{"type":"string"},)"
       R"("server_port":{"type":"integer","minimum":0}},"required":["user","value","stype","server_ip","server_port"],)"
       R"("additionalProperties":false})"},
      {"SSHItemIDInput", mcp::SchemaOf<SSHItemIDInput>(),
       R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"],"additionalProperties":false})"},
      {"AppManifestServicesInput", mcp::SchemaOf<AppManifestServicesInput>(),
       R"({"type":"object","properties":{"appid":{"type":"string"},"multi":{"type":"boolean"}},"required":["appid"],)"
       R"("additionalProperties":false})"},
      {"SimpleActionOutput", mcp::SchemaOf<SimpleActionOutput>(),
       R"({"type":"object","properties":{"ok":{"type":"boolean"},"message":{"type":"string"}},"required":["ok"],)"
       R"("additionalProperties":false})"},
  };
  for (const auto& c : cases) {
    // Compared as parsed values, so spacing in the literals is irrelevant; the dump is there for
    // the failure message.
    EXPECT_EQ(c.got, J(c.want)) << c.record << ": " << json::Dump(c.got);
    // Each schema must also stay within what InCheckedSubset accepts, so a field type that leads
    // outside it fails here.
    EXPECT_TRUE(mcp::InCheckedSubset(c.got)) << c.record;
  }
}

// The application outputs: the schema of the HTTP API's JSON form of each
// record, and that form itself.
TEST(Records, ApplicationOutputs) {
  const std::string port =
      R"({"type":"object","properties":{"protocol":{"type":"string"},"port":{"type":"integer","minimum":0}},)"
      R"("required":["protocol","port"],"additionalProperties":false})";
  // Embeds the port schema; the port list itself may be null, as a service without ports is
  // written that way.
  const std::string service =
      R"({"type":"object","properties":{"name":{"type":"string"},"domain":{"type":"string"},)"
      R"("port":{"type":["null","array"],"items":)" +
      port +
      R"(},"network_mode":{"type":"string"},)"
      R"("ssres":{"type":"string"}},"required":["name","domain","port","network_mode","ssres"],)"
      R"("additionalProperties":false})";
  // Same schema with a nullable type, for services held by pointer. It cuts off the leading
  // {"type":"object" by length, so service must begin with exactly those characters.
  const std::string serviceRef =
      R"({"type":["null","object"])" + service.substr(std::string(R"({"type":"object")").size());
  EXPECT_EQ(
      mcp::SchemaOf<JvkAppPortsOutput>(),
      J(R"({"type":"object","properties":{"items":{"type":["null","array"],"items":{"type":"object","properties":)"
        R"({"appid":{"type":"string"},"name":{"type":"string"},"ports":{"type":["null","array"],"items":)" +
        port +
        R"(},"ss":{"type":"string"}},"required":["appid","name","ports","ss"],"additionalProperties":false}}},)"
        R"("required":["items"],"additionalProperties":false})"));
  // From here selected members are checked instead of the whole text.
  Json list = mcp::SchemaOf<JvkAppListOutput>();
  EXPECT_EQ(list["properties"]["list"]["items"]["properties"]["services"]["items"], J(serviceRef));
  EXPECT_EQ(list["properties"]["list"]["items"]["type"], J(R"(["null","object"])"));
  Json manifest = mcp::SchemaOf<AppManifestOutput>();
  // Array order counts in this comparison, so the fields must be listed in this sequence.
  EXPECT_EQ(manifest["required"], J(R"(["manifest","services","appinfo"])"));
  const Json& info = manifest["properties"]["appinfo"];
  EXPECT_EQ(info["type"], J(R"(["null","object"])"));
  // Nothing in appinfo is required, because fields that were never set are left out of its JSON,
  // as the encoding below shows.
  EXPECT_FALSE(info.contains("required"));
  EXPECT_EQ(info["properties"]["title"], J(R"({"type":["null","string"]})"));
  EXPECT_EQ(info["properties"]["status"], J(R"({"type":"integer"})"));
  EXPECT_EQ(info["properties"]["unsupported_platforms"], J(R"({"type":["null","array"],"items":{"type":"string"}})"));
  EXPECT_EQ(info["properties"]["download_progress"]["properties"]["total"], J(R"({"type":"integer","minimum":0})"));
  for (const Json& s : {list, manifest, mcp::SchemaOf<JvkAppPortsOutput>()}) EXPECT_TRUE(mcp::InCheckedSubset(s));

  // Encoded as the HTTP API writes them, and fitting their schemas.
  AppManifestOutput out;
  out.Manifest = "package: a\n";
  out.AppInfo.emplace();
  out.AppInfo->set_appid("a");
  // Set to an empty string on purpose: title still appears in the output, while the fields never
  // set do not.
  out.AppInfo->set_title("");
  EXPECT_EQ(json::Dump(mcp::Encode(out)),
            R"({"manifest":"package: a\n","services":null,"appinfo":{"appid":"a","title":""}})");
  JvkAppListOutput apps;
  // The list is optional and starts without a value, so it is created before anything is pushed
  // into it.
  apps.List.emplace();
  model::RunningAppInfo a;
  a.Appid = "a";
  apps.List->push_back(a);
  // An application without services is written with null, not with an empty array.
  EXPECT_EQ(mcp::Encode(apps)["list"][0]["services"], Json(nullptr));
  // A list that was never filled is also null, which the nullable array type in the schema allows.
  EXPECT_EQ(json::Dump(mcp::Encode(JvkAppPortsOutput{})), R"({"items":null})");
}

// An empty message is dropped rather than written as "", which fits the schema, where ok alone is
// required.
TEST(Records, SimpleActionOutputIsOkAlone) {
  EXPECT_EQ(json::Dump(mcp::Encode(SimpleActionOutput{true, ""})), R"({"ok":true})");
}

}  // namespace pf::mcpserver::test
