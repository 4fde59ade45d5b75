/*
 * Checks the YAML emitter by letting PyYAML read its output, so that the verdict comes from an
 * independent reader. The fixture writes a document to a temporary folder, runs a script that
 * turns each scalar into a pair of type name and value, and hands the result back as JSON. The
 * tests cover texts that resemble other types, characters that break raw YAML, layout, and a whole
 * forward manifest. They need python3 and a PyYAML that has the libyaml loaders.
 */
#include "backend/autogen/yaml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "backend/autogen/manifest.h"
#include "backend/autogen/test/util.h"
#include "base/json.h"
#include "tests/fakes/pki.h"

namespace pf::autogen {
namespace {

using testing::Python;
using testing::WriteFile;

// Dereferences the parse result unchecked, so it is only for JSON spelled out in a test.
Json J(std::string_view s) { return *json::Parse(s); }

// Reads a YAML file with PyYAML (a YAML 1.1 reader), in Python and with
// libyaml, and prints it as JSON, with each scalar's Python type name beside
// it; the two readers must agree.
constexpr const char* kReadBack = R"(
import json, sys, yaml
def typed(v):
    if isinstance(v, dict):
        return {k if isinstance(k, str) else "!" + type(k).__name__: typed(x) for k, x in v.items()}
    if isinstance(v, list):
        return [typed(x) for x in v]
    return [type(v).__name__, v if isinstance(v, (str, bool, int)) or v is None else str(v)]
text = open(sys.argv[1], "rb").read()
py = typed(yaml.load(text, Loader=yaml.SafeLoader))
c = typed(yaml.load(text, Loader=yaml.CSafeLoader))
if py != c:
    sys.exit("the readers disagree:\n%r\n%r" % (py, c))
print(json.dumps(py))
)";

class YamlTest : public ::testing::Test {
 protected:
  // A document "n: 33" comes back as {"n": ["int", 33]}. Failures are noted with EXPECT because
  // ASSERT cannot be used in a function that returns a value; the caller then gets a default Json,
  // which its own comparisons reject.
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
  // Left unquoted, several of these change value in a YAML 1.1 reader: 1:30 is the base-60 integer
  // 90, 017 is octal 15 and 1_000 is 1000. The texts must differ from one another, since each also
  // serves as a key.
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
    // Keys and values take separate paths through the emitter, so each text is tried as a key, as
    // a map value and as a list item.
    entries.push_back({t, YamlNode::Text(t)});
    items.push_back(YamlNode::Text(t));
  }
  auto doc = EmitYaml(YamlNode::Map({{"map", YamlNode::Map(entries)}, {"list", YamlNode::List(items)}}));
  ASSERT_TRUE(doc) << doc.error().Text();
  Json got = ReadBack(*doc);
  size_t i = 0;
  for (const char* t : texts) {
    // The script renames a key that is not text after its type, so a bare "on" would arrive as
    // "!bool" and be missed here.
    ASSERT_TRUE(got["map"].contains(t)) << "key " << t << " not read as text\n" << *doc;
    EXPECT_EQ(got["map"][t], Json::array({"str", t})) << t;
    EXPECT_EQ(got["list"][i++], Json::array({"str", t})) << t;
  }
  // Needless quoting would still read back correctly, so the round trip cannot reveal it. These
  // texts are put to the predicate directly: "0.1-autogen" begins like a number, but the pattern
  // has to match the whole text.
  EXPECT_FALSE(Yaml11ReadsAsNonString("0.1-autogen"));
  EXPECT_FALSE(Yaml11ReadsAsNonString("request"));
}

// Texts that a YAML 1.1 reader takes apart or refuses when written raw: line
// and paragraph separators, NEL, carriage returns, other characters that are
// not printable, blanks at either end, indicators and document markers.
TEST_F(YamlTest, EveryTextReadsBackAsItWas) {
  std::vector<std::string> texts = {
      "a\u2028b",
      "a\u2029b",
      "a\u0085b",
      "\u2028",
      "a\rb",
      "a\r\nb",
      "\r",
      std::string("nul\0x", 5),
      "\x01\x1b[31m",
      "del\x7f",
      "\ufeffbom",
      "x\ufeff",
      "\ufffe",
      "\U0010ffff",
      "\ue000",
      "a\u200bb",
      "soft\u00adhy",
      "\u00a0lead",
      "trail\u00a0",
      "\u3000",
      "\t",
      "\ttab",
      "tab\t",
      "a\tb",
      " ",
      "  ",
      " x ",
      "x\n",
      "\n",
      "\nx",
      "a\n\nb\n\n",
      "a\n  \nb",
      "-",
      "- x",
      "-x",
      "--- x",
      "---",
      "...",
      "... x",
      "?",
      "? x",
      ":",
      ":x",
      "a:",
      "a: b",
      "a #b",
      "a#b",
      "#",
      "\"",
      "'",
      "\\",
      "\\n",
      "a\\u2028b",
      "h\u00e9\u4e2d\U0001f600",
      "e\u0301",
      "%x",
      "@x",
      "`x",
      "!x",
      "&x",
      "*x",
      "|",
      ">",
      "[",
      "]x",
      "{",
      ",",
      "x,[]{}",
      "http://h/a?b=c#d",
      std::string(3000, 'x') + "\u2028",
  };
  // And random ones over an alphabet of such characters.
  const char* alphabet[] = {"a",      "Z",      "0",      " ",      "\t",     "\n",     "\r",         ":",
                            "#",      "-",      "?",      "\"",     "'",      "\\",     ",",          "[",
                            "}",      "&",      "*",      "!",      "|",      ">",      "%",          "@",
                            "`",      ".",      "\x01",   "\x7f",   "\u0085", "\u00a0", "\u00e9",     "\u2028",
                            "\u2029", "\u200b", "\ufeff", "\ufffe", "\ue000", "\u4e2d", "\U0001f600", "\u0301",
                            "\u3000", "~",      "y",      "1",      "e"};
  // The seed is fixed and the generator's raw output is reduced with %, not passed through a
  // library distribution, whose results may differ between implementations. Every run thus tries
  // the same texts.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 400; ++i) {
    std::string t;
    // The length is drawn once, from 0 to 9 pieces, so empty and repeated texts can occur.
    for (size_t n = rng() % 10; n > 0; --n) t += alphabet[rng() % std::size(alphabet)];
    texts.push_back(t);
  }
  std::vector<YamlEntry> entries;
  std::vector<YamlNode> items, literals;
  for (const auto& t : texts) {
    // Only keys are filtered. The emitter refuses a key whose written form exceeds 1024 bytes,
    // which rules out the text of 3000 x's, and a repeated key would collapse in the Python
    // dictionary and upset the size check below.
    if (t.size() < 1024 && std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.key == t; }))
      entries.push_back({t, YamlNode::Text(t)});
    items.push_back(YamlNode::Text(t));
    // Texts that a block literal cannot carry, such as "x\n" or " x ", are written in double
    // quotes instead, so both forms are exercised here.
    literals.push_back(YamlNode::Literal(t));
  }
  auto doc = EmitYaml(YamlNode::Map(
      {{"map", YamlNode::Map(entries)},
       {"list", YamlNode::List(items)},
       {"literals", YamlNode::List(literals)},
       {"nested",
        YamlNode::List({YamlNode::Map({{"do", YamlNode::Literal("a\u2028b")}, {" k ", YamlNode::Text("\u0085")}})})}}));
  ASSERT_TRUE(doc) << doc.error().Text();
  Json got = ReadBack(*doc);
  ASSERT_TRUE(got.is_object()) << *doc;
  for (const auto& e : entries) {
    ASSERT_TRUE(got["map"].contains(e.key)) << json::Dump(Json(e.key)) << " not read back as a key";
    EXPECT_EQ(got["map"][e.key], Json::array({"str", e.key})) << json::Dump(Json(e.key));
  }
  // Equal sizes show that no stray key appeared beside the expected ones.
  EXPECT_EQ(got["map"].size(), entries.size());
  // Both lists received every text, repeats included, so one index serves all three.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got["list"][i], Json::array({"str", texts[i]})) << json::Dump(Json(texts[i]));
    EXPECT_EQ(got["literals"][i], Json::array({"str", texts[i]})) << json::Dump(Json(texts[i]));
  }
  EXPECT_EQ(got["nested"], J(R"([{"do": ["str", "a\u2028b"], " k ": ["str", "\u0085"]}])"));
  // Printable text past ASCII stays as it is.
  auto plain = EmitYaml(YamlNode::Map({{"name", YamlNode::Text("h\u00e9 \u4e2d")}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "name: h\u00e9 \u4e2d\n");
  auto quoted = EmitYaml(YamlNode::Map({{"name", YamlNode::Text("a\u2028b\u00a0")}}));
  ASSERT_TRUE(quoted);
  // A single character that is not printable moves the whole scalar into double quotes, where
  // U+2028 and U+00A0 both appear as escapes.
  EXPECT_EQ(*quoted, "name: \"a\\u2028b\\u00a0\"\n");
  // 1025 plain bytes is one past the limit for a key.
  EXPECT_FALSE(EmitYaml(YamlNode::Map({{std::string(1025, 'k'), YamlNode::Text("x")}})));
}

// "none" is the one literal here that fits the block form. "one" and "two" end in a line break,
// which "|-" would strip, and "lead" starts with a blank, which a reader would take for
// indentation; these three are written quoted.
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
  // Each level adds four columns: a stands at 0, b at 4 and the dash at 8.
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
  // The byte 0xff cannot occur in UTF-8, and 0xc3 alone lacks its second byte; values and keys are
  // both checked.
  EXPECT_FALSE(EmitYaml(YamlNode::Text("\xff")));
  EXPECT_FALSE(EmitYaml(YamlNode::Map({{"\xc3", YamlNode::Text("x")}})));
}

TEST_F(YamlTest, ForwardManifestReadsBackWithItsTypes) {
  // The quote, the backslash and the capital scheme show whether the address is altered. The route
  // must hold it as given, while the script must hold it escaped as a string literal: a"b\c
  // becomes a\"b\\c there.
  const std::string upstream = "HTTP://h/a\"b\\c?x=\xc3\xa4";
  for (bool skip : {false, true}) {
    auto doc = buildForwardManifest("web", "My App", upstream, "autogen.forward.h0123456789ab", skip);
    ASSERT_TRUE(doc) << doc.error().Text();
    Json got = ReadBack(*doc);
    const std::string script =
        "ctx.proxy.to(\"HTTP://h/a\\\"b\\\\c?x=\xc3\xa4\", {\n  via: ctx.net.via.host(),\n"
        "  use_target_host: true,\n});";
    Json app = {{"subdomain", {"str", "web"}}};
    // Json::array is spelled out because a braced list made up of pairs that start with a string
    // would become an object.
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
    // Each search starts where the last key was found, so a key that stands too early is missed.
    // The position is not moved past the match: without public_path, "routes:" is listed twice and
    // both searches must land on the same spot.
    size_t at = 0;
    for (const char* k : order) {
      size_t p = doc->find(k, at);
      ASSERT_NE(p, std::string::npos) << k << " out of order in\n" << *doc;
      at = p;
    }
    // Without the quotes a reader would take this version for a float.
    EXPECT_NE(doc->find("\"0.1\""), std::string::npos) << *doc;
  }
}

}  // namespace
}  // namespace pf::autogen
