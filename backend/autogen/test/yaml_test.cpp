#include "backend/autogen/yaml.h"

#include <gtest/gtest.h>

#include "backend/autogen/manifest.h"
#include "backend/autogen/test/util.h"
#include "base/json.h"
#include "tests/fakes/pki.h"

namespace pf::autogen {
namespace {

using testing::Python;
using testing::WriteFile;

// Reads a YAML file with PyYAML (a YAML 1.1 reader) and prints it as JSON,
// with each scalar's Python type name beside it.
constexpr const char* kReadBack = R"(
import json, sys, yaml
def typed(v):
    if isinstance(v, dict):
        return {k if isinstance(k, str) else "!" + type(k).__name__: typed(x) for k, x in v.items()}
    if isinstance(v, list):
        return [typed(x) for x in v]
    return [type(v).__name__, v if isinstance(v, (str, bool, int)) or v is None else str(v)]
print(json.dumps(typed(yaml.safe_load(open(sys.argv[1], encoding="utf-8")))))
)";

class YamlTest : public ::testing::Test {
 protected:
  Json ReadBack(const std::string& yaml) {
    WriteFile(dir_.Path() / "doc.yml", yaml);
    auto r = Python(dir_.Path(), kReadBack, "'" + (dir_.Path() / "doc.yml").string() + "'");
    EXPECT_EQ(r.status, 0) << r.out << "\n" << yaml;
    auto j = json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json();
  }
  fakes::TempDir dir_;
};

TEST_F(YamlTest, TextsThatLookLikeOtherTypesReadBackAsText) {
  const char* texts[] = {"0.1",
                         "on",
                         "On",
                         "OFF",
                         "yes",
                         "no",
                         "y",
                         "N",
                         "~",
                         "null",
                         "",
                         "true",
                         "False",
                         "12",
                         "-3",
                         "0x1f",
                         "0o17",
                         "017",
                         "1_000",
                         "1e5",
                         "1.5e-3",
                         ".5",
                         "+.inf",
                         ".NaN",
                         "1:30",
                         "190:20:30.15",
                         "2001-12-14",
                         "2001-12-14t21:59:43.10-05:00",
                         "<<",
                         "=",
                         "0b101",
                         "plain",
                         "a: b",
                         "- x",
                         "#c",
                         "'q'",
                         "\"dq\"",
                         "x #y",
                         " lead",
                         "trail ",
                         "\xc3\xa4\xe4\xb8\xad",
                         "multi\nline",
                         "tab\tin",
                         "@at",
                         "`tick",
                         "%pct",
                         "*star",
                         "&amp",
                         "!bang",
                         "|bar",
                         ">gt",
                         "[x]",
                         "{x}",
                         "?q",
                         ",c"};
  std::vector<YamlEntry> entries;
  std::vector<YamlNode> items;
  for (const char* t : texts) {
    entries.push_back({t, YamlNode::Text(t)});
    items.push_back(YamlNode::Text(t));
  }
  auto doc = EmitYaml(YamlNode::Map({{"map", YamlNode::Map(entries)}, {"list", YamlNode::List(items)}}));
  ASSERT_TRUE(doc) << doc.error().Text();
  Json got = ReadBack(*doc);
  size_t i = 0;
  for (const char* t : texts) {
    ASSERT_TRUE(got["map"].contains(t)) << "key " << t << " not read as text\n" << *doc;
    EXPECT_EQ(got["map"][t], Json::array({"str", t})) << t;
    EXPECT_EQ(got["list"][i++], Json::array({"str", t})) << t;
  }
  EXPECT_FALSE(Yaml11ReadsAsNonString("0.1-autogen"));
  EXPECT_FALSE(Yaml11ReadsAsNonString("request"));
}

TEST_F(YamlTest, BlockStyleFourSpacesAndExactLiterals) {
  auto doc = EmitYaml(YamlNode::Map({
      {"a", YamlNode::Map({{"b", YamlNode::List({YamlNode::Text("x")})}})},
      {"none", YamlNode::Literal("one\n  two\nthree")},
      {"one", YamlNode::Literal("one\n")},
      {"two", YamlNode::Literal("one\n\n")},
      {"lead", YamlNode::Literal("  indented first")},
      {"n", YamlNode::Int(33)},
      {"f", YamlNode::Bool(false)},
  }));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_NE(doc->find("a:\n    b:\n        -"), std::string::npos) << *doc;
  EXPECT_EQ(doc->find('{'), std::string::npos) << *doc;
  EXPECT_NE(doc->find("none: |-\n"), std::string::npos) << *doc;
  Json got = ReadBack(*doc);
  EXPECT_EQ(got["none"], Json::array({"str", "one\n  two\nthree"}));
  EXPECT_EQ(got["one"], Json::array({"str", "one\n"}));
  EXPECT_EQ(got["two"], Json::array({"str", "one\n\n"}));
  EXPECT_EQ(got["lead"], Json::array({"str", "  indented first"}));
  EXPECT_EQ(got["n"], Json::array({"int", 33}));
  EXPECT_EQ(got["f"], Json::array({"bool", false}));
  EXPECT_FALSE(EmitYaml(YamlNode::Text("\xff")));
  EXPECT_FALSE(EmitYaml(YamlNode::Map({{"\xc3", YamlNode::Text("x")}})));
}

TEST_F(YamlTest, ForwardManifestReadsBackWithItsTypes) {
  const std::string upstream = "HTTP://h/a\"b\\c?x=\xc3\xa4";
  for (bool skip : {false, true}) {
    auto doc = buildForwardManifest("web", "My App", upstream, "autogen.forward.h0123456789ab", skip);
    ASSERT_TRUE(doc) << doc.error().Text();
    Json got = ReadBack(*doc);
    const std::string script =
        "ctx.proxy.to(\"HTTP://h/a\\\"b\\\\c?x=\xc3\xa4\", {\n  via: ctx.net.via.host(),\n"
        "  use_target_host: true,\n});";
    Json app = {{"subdomain", {"str", "web"}}};
    if (skip) app["public_path"] = Json::array({Json::array({"str", "/"})});
    app.update(Json{
        {"routes", Json::array({Json::array({"str", "/=" + upstream})})},
        {"health_check", {{"disable", {"bool", true}}}},
        {"injects",
         {{{"id", {"str", "forward-via-host-network"}},
           {"on", {"str", "request"}},
           {"auth_required", {"bool", false}},
           {"when", Json::array({Json::array({"str", "/*"})})},
           {"do", {"str", script}}}}},
    });
    Json want = {
        {"jvk-sdk-version", {"str", "0.1"}},
        {"package", {"str", "autogen.forward.h0123456789ab"}},
        {"version", {"str", "0.0.1-autogen"}},
        {"name", {"str", "My App"}},
        {"description", {"str", "Auto generated forward application"}},
        {"application", app},
        {"ext_config", {{"disable_grpc_web_on_root", {"bool", true}}}},
    };
    EXPECT_EQ(got, want) << *doc;
    // Key order as listed.
    const char* order[] = {"jvk-sdk-version:", "package:",       "version:",   "name:",
                           "description:",     "application:",   "subdomain:", skip ? "public_path:" : "routes:",
                           "routes:",          "health_check:",  "injects:",   "id:",
                           "\"on\":",          "auth_required:", "when:",      "do: |-",
                           "ext_config:"};
    size_t at = 0;
    for (const char* k : order) {
      size_t p = doc->find(k, at);
      ASSERT_NE(p, std::string::npos) << k << " out of order in\n" << *doc;
      at = p;
    }
    EXPECT_NE(doc->find("\"0.1\""), std::string::npos) << *doc;
  }
}

}  // namespace
}  // namespace pf::autogen
