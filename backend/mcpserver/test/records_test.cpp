#include "backend/mcpserver/records.h"

#include <gtest/gtest.h>

#include "backend/mcpserver/mcp/schema_check.h"

namespace pf::mcpserver::test {

namespace {

Json J(std::string_view s) { return *json::Parse(s); }

constexpr const char* kExport =
    R"({"type":"object","properties":{"net_type":{"type":"string"},"addr":{"type":"string"},)"
    R"("port":{"type":"integer","minimum":0}},"required":["net_type"],"additionalProperties":false})";
constexpr const char* kKey =
    R"({"type":"object","properties":{"protocol":{"type":"string"},"port":{"type":"integer","minimum":0},)"
    R"("net_type":{"type":"string"},"addr":{"type":"string"}},"required":["protocol","port"],"additionalProperties":false})";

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
    EXPECT_EQ(c.got, J(c.want)) << c.record << ": " << json::Dump(c.got);
    EXPECT_TRUE(mcp::InCheckedSubset(c.got)) << c.record;
  }
}

TEST(Records, SimpleActionOutputIsOkAlone) {
  EXPECT_EQ(json::Dump(mcp::Encode(SimpleActionOutput{true, ""})), R"({"ok":true})");
}

}  // namespace pf::mcpserver::test
