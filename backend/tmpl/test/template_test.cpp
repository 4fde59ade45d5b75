/*
 * Checks the template language from source text to printed output or error text. Most of the
 * coverage is a table whose rows go through Parse, then Execute against one fixed data value, with
 * the outcome picked from the row's fields. The remaining tests cover what a row can't hold: a
 * time as the data, line numbers in errors, tight execution limits, and nesting too deep to parse.
 * Parse errors and execution errors are kept apart throughout, so a template that fails at the
 * wrong stage fails its test.
 */
#include "backend/tmpl/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pf::tmpl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the data each row of the table sees as ".". U is an empty map on purpose: it gives
// lookups of a missing key, as in .U.x, and a range with no items that must take its else branch.
// zero is a key that exists but counts as false. Changing a value here changes the wanted text of
// the rows that use it, for example n, where (add .n 2) prints 5.
Value Data() {
  return Value(Dict{
      {"U", Value(Dict{})},
      {"S", Value(Dict{{"domain", Value("box.example")}})},
      {"name", Value("web")},
      {"n", Value(3)},
      {"zero", Value(0)},
      {"items", Value(List{"a", "b", "c"})},
      {"m", Value(Dict{{"k1", Value("v1")}, {"k2", Value("v2")}})},
      {"html", Value("<a&b>")},
  });
}

// One row of the table, with three kinds of outcome. With want set, the output must equal it
// exactly. With want null and err given, the failure must contain err. With want null and err left
// empty, the template only has to run without an error.
struct Case {
  const char* name;
  const char* src;
  const char* want;      // nullptr: must fail
  const char* err = "";  // a part of the error text, when it fails
  // Tells which stage must fail. When true, Parse itself has to refuse the source and Execute is
  // not reached; when false, Parse must succeed even for a row that wants an error. An argument
  // given to a field is such a row: it parses and fails only when executed.
  bool parse_fails = false;
};

// One table for the language: output, and the error forms.
const Case kCases[] = {
    {"text", "plain text\n", "plain text\n"},
    {"dot field", "{{.name}}", "web"},
    {"nested field", "{{.S.domain}}", "box.example"},
    {"missing key is empty", "[{{.U.password}}]", "[]"},
    {"missing top key is empty", "[{{.Nope}}][{{.Nope.deeper}}]", "[][]"},
    {"field of a text fails", "{{.name.x}}", nullptr, "can't evaluate field x in type string"},
    {"variables", "{{$x := .name}}{{$x}}-{{$x = \"api\"}}{{$x}}", "web-api"},
    {"root variable", "{{with .S}}{{$.name}}{{end}}", "web"},
    {"pipeline", "{{.name | upper | printf \"%s!\"}}", "WEB!"},
    {"parenthesised", "{{printf \"%s-%d\" (upper .name) (add .n 2)}}", "WEB-5"},
    {"if else", "{{if .zero}}y{{else}}n{{end}}", "n"},
    {"else if", "{{if eq .n 1}}one{{else if eq .n 3}}three{{else}}other{{end}}", "three"},
    {"with else", "{{with .U.x}}has{{else}}none{{end}}", "none"},
    {"range list", "{{range $i, $e := .items}}{{$i}}={{$e}};{{end}}", "0=a;1=b;2=c;"},
    {"range map sorted", "{{range $k, $v := .m}}{{$k}}:{{$v}} {{end}}", "k1:v1 k2:v2 "},
    {"range dot", "{{range .items}}{{.}}{{end}}", "abc"},
    {"range else", "{{range .U}}x{{else}}empty{{end}}", "empty"},
    {"break and continue",
     "{{range .items}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
    {"comment", "a{{/* note */}}b", "ab"},
    {"trim markers", "a  \n  {{- .name -}}  \n  b", "awebb"},
    {"trim comment", "a \n{{- /* x */ -}}\n b", "ab"},
    {"minus number is no trim", "{{-3}}", "-3"},
    {"literals", "{{\"q\\n\"}}{{`raw\\n`}}{{'a'}}{{1.5}}{{0x10}}{{true}}{{nil}}", "q\nraw\\n971.516true"},
    {"and or", "{{and 1 0 2}}|{{or 0 \"\" \"x\"}}|{{not 0}}", "0|x|true"},
    {"comparison", "{{lt 1 2}}{{ge \"b\" \"a\"}}{{ne 1 2}}{{eq .n 1 2 3}}", "truetruetruetrue"},
    {"incompatible comparison", "{{lt 1 \"a\"}}", nullptr, "incompatible types"},
    {"len index slice", "{{len .items}}{{index .items 1}}{{index .m \"k2\"}}{{slice .name 1 2}}", "3bv2e"},
    {"index out of range", "{{index .items 7}}", nullptr, "index out of range"},
    {"print forms", "{{print 1 2 \"a\" 3}}|{{println \"x\"}}|{{printf \"%5.1f|%-4d|%q|%x\" 3.14159 7 \"a\" 255}}",
     "1 2a3|x\n|  3.1|7   |\"a\"|ff"},
    {"escapes", "{{html .html}} {{js \"a'b\"}} {{urlquery \"a b&c\"}}", "&lt;a&amp;b&gt; a\\'b a+b%26c"},
    {"text functions",
     "{{lower \"AB\"}}{{title \"ab cd\"}}{{trim \"  x \"}}{{trimPrefix \"a\" \"abc\"}}{{trimSuffix \"c\" \"abc\"}}"
     "{{replace \"a\" \"o\" \"banana\"}}{{contains \"an\" \"banana\"}}{{hasPrefix \"b\" \"banana\"}}",
     "abAb Cdxbcabbononotruetrue"},
    {"more text",
     "{{repeat 3 \"ab\"}}|{{substr 1 3 \"hello\"}}|{{trunc 2 \"hello\"}}|{{quote \"a\" 1}}|{{squote \"a\"}}|{{cat "
     "\"a\" nil \"b\"}}",
     "ababab|el|he|\"a\" \"1\"|'a'|a b"},
    {"indent", "{{indent 2 \"a\\nb\"}}|{{nindent 1 \"x\"}}|{{nospace \"a b\\tc\"}}", "  a\n  b|\n x|abc"},
    {"split join", "{{join \",\" (splitList \":\" \"8080:80\")}}|{{join \"-\" .items}}", "8080,80|a-b-c"},
    {"lists",
     "{{list 1 2}}{{first .items}}{{last .items}}{{rest .items}}{{initial .items}}{{append .items \"d\"}}"
     "{{prepend .items \"z\"}}{{concat .items (list 1)}}{{uniq (list 1 1 2)}}{{has \"b\" .items}}"
     "{{without .items \"a\"}}{{compact (list 0 1 \"\")}}{{reverse .items}}{{sortAlpha (list \"b\" \"a\")}}",
     "[1 2]ac[b c][a b][a b c d][z a b c][a b c 1][1 2]true[b c][1][c b a][a b]"},
    {"maps",
     "{{$d := dict \"a\" 1 \"b\" 2}}{{get $d \"a\"}}{{hasKey $d \"b\"}}{{keys $d}}{{values $d}}{{pick $d \"a\"}}{{omit "
     "$d \"a\"}}",
     "1true[a b][1 2]map[a:1]map[b:2]"},
    {"numbers",
     "{{add 1 2 3}} {{add1 1}} {{sub 5 2}} {{mul 2 3}} {{div 7 2}} {{mod 7 2}} {{max 1 5 3}} {{min 4 2}} "
     "{{int \"42\"}} {{atoi \"x\"}} {{float64 \"1.5\"}} {{floor 1.7}} {{ceil 1.2}} {{round 2.345 2}}",
     "6 2 3 6 3 1 5 2 42 0 1.5 1 2 2.35"},
    {"divide by zero", "{{div 1 0}}", nullptr, "error calling div: integer divide by zero"},
    {"defaults",
     "{{default \"d\" .U.x}}|{{default \"d\" .name}}|{{empty .U.x}}|{{coalesce .U.x \"\" \"c\"}}|{{ternary \"y\" \"n\" "
     "true}}",
     "d|web|true|c|y"},
    {"fail", "{{fail \"nope\"}}", nullptr, "nope"},
    {"encoding", "{{b64enc \"hello\"}}|{{b64dec \"aGVsbG8=\"}}|{{toJson .m}}|{{toJson (list 1 \"<\")}}",
     "aGVsbG8=|hello|{\"k1\":\"v1\",\"k2\":\"v2\"}|[1,\"\\u003c\"]"},
    {"bad base64", "{{b64dec \"%%\"}}", nullptr, "illegal base64"},
    {"dates", "{{date \"2006-01-02 15:04:05 Mon Jan\" 86400}}|{{unixEpoch 5}}|{{htmlDate 0}}|{{if now}}now{{end}}",
     nullptr, ""},
    // parse errors
    {"unknown function", "{{nosuch 1}}", nullptr, "function \"nosuch\" not defined", true},
    {"unknown function in pipe", "{{.name | nosuch}}", nullptr, "function \"nosuch\" not defined", true},
    {"unclosed action", "{{.name", nullptr, "unclosed action", true},
    {"missing end", "{{if 1}}x", nullptr, "unexpected EOF", true},
    {"stray end", "{{end}}", nullptr, "unexpected {{end}}", true},
    {"undefined variable", "{{$x}}", nullptr, "undefined variable \"$x\"", true},
    {"variable out of scope", "{{if 1}}{{$x := 1}}{{end}}{{$x}}", nullptr, "undefined variable", true},
    {"unclosed comment", "{{/* x }}", nullptr, "unclosed comment", true},
    {"break outside range", "{{break}}", nullptr, "outside {{range}}", true},
    {"bad number", "{{1x2}}", nullptr, "illegal number syntax", true},
    {"unsupported define", "{{define \"x\"}}{{end}}", nullptr, "not supported", true},
    {"argument to a field", "{{.name 1}}", nullptr, "can't give argument to non-function"},
    {"stable secrets", "[{{stable_secret \"db\"}}][{{stable_secrt \"x\"}}]", "[][]"},
};

TEST(TemplateTest, Table) {
  // Extra functions have to be handed to Parse rather than Execute, because names are resolved
  // while parsing. The rows that call nosuch rely on that name staying out of this map.
  FuncMap extra = {
      {"stable_secret", [](const std::vector<Value>&) -> Result<Value> { return Value(""); }},
      {"stable_secrt", [](const std::vector<Value>&) -> Result<Value> { return Value(""); }},
  };
  for (const Case& c : kCases) {
    // Adds the row's name to a failure message. An ASSERT that fails leaves the whole test, so
    // later rows are not run, while a failed EXPECT lets the loop go on.
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("manifest.yml", c.src, extra);
    if (c.parse_fails) {
      ASSERT_FALSE(t) << "parsed";
      EXPECT_THAT(t.error().Text(), StartsWith("template: manifest.yml:"));
      EXPECT_THAT(t.error().Text(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    auto out = t->Execute(Data());
    // This must come before the plain null check below, which would otherwise demand a failure.
    // The "dates" row is the one that lands here: its output is not compared, it just has to
    // execute.
    if (c.want == nullptr && std::string(c.err).empty()) {
      EXPECT_TRUE(out) << out.error().Text();
      continue;
    }
    if (c.want == nullptr) {
      // The output is streamed only if the assertion fails, which is exactly when a result exists
      // to print.
      ASSERT_FALSE(out) << "executed: " << *out;
      EXPECT_THAT(out.error().Text(), StartsWith("template: manifest.yml:"));
      EXPECT_THAT(out.error().Text(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(TemplateTest, DateLayout) {
  // The layout is written as a sample date, in the style of Go's time package, and each piece
  // stands for one part of the time. "_2" pads a day below 10 with a space, so the 14th prints as
  // it is, and "Z07:00" prints an offset because the time is not in UTC.
  auto t = Template::Parse("t", "{{date \"2006-01-02T15:04:05Z07:00 Mon January _2 3PM .000\" .}}");
  ASSERT_TRUE(t);
  // The arguments are seconds, nanoseconds and the offset from UTC in seconds. 1700000000 is
  // 22:13:20 UTC, and 3600 moves it to 23:13:20+01:00, hence 11PM; 123000000 nanoseconds become
  // .123.
  auto out = t->Execute(Value(Time::FromUnix(1700000000, 123000000, 3600)));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "2023-11-14T23:13:20+01:00 Tue November 14 11PM .123");
}

TEST(TemplateTest, LineNumbersInErrors) {
  auto t = Template::Parse("m", "a\nb\n{{nosuch}}");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), StartsWith("template: m:3:"));
  // Here the source is valid and the failure comes from the data, as x is an empty list without an
  // item 1. The line number must therefore survive from parsing into execution, and the error also
  // names the template after "executing".
  auto e = Template::Parse("m", "a\n\n{{index .x 1}}");
  ASSERT_TRUE(e);
  auto out = e->Execute(Value(Dict{{"x", Value(List{})}}));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), StartsWith("template: m:3: executing \"m\""));
}

// Every bound fails the execution instead of exhausting memory or time.
TEST(TemplateTest, Bounds) {
  // Each source is sized to pass one limit and stay under those checked before it. In the loop
  // case 50 items fit into 100, but 50 times 31 characters is 1550 bytes, over 1024. In the steps
  // case 90 items fit, but three nested ranges ask for 90 * 90 * 90 = 729000 rounds against 10000
  // steps, with empty bodies so that output can't be what fails. In the items case 500 bytes of
  // text are allowed, and 500 list items are not.
  const Limits small{.maxOutput = 1024, .maxDepth = 5, .maxSteps = 10'000, .maxItems = 100};
  struct Bound {
    const char* name;
    std::string src;
    const char* err;
  };
  // Ten nested blocks against a maxDepth of 5. The source is closed properly, so it parses and the
  // depth is exceeded only while executing.
  std::string deep;
  for (int i = 0; i < 10; ++i) deep += "{{if 1}}";
  deep += "x";
  for (int i = 0; i < 10; ++i) deep += "{{end}}";
  const Bound bounds[] = {
      {"output", std::string(2000, 'a'), "output exceeds 1024 bytes"},
      {"output in a loop", "{{range (splitList \"\" (repeat 50 \"a\"))}}0123456789012345678901234567890{{end}}",
       "output exceeds"},
      {"repeat", "{{repeat 100000000 \"a\"}}", "result too large"},
      {"printf width", "{{printf \"%999999999d\" 1}}", "too large"},
      {"depth", deep, "exceeded maximum template depth (5)"},
      {"steps", "{{$l := splitList \"\" (repeat 90 \"a\")}}{{range $l}}{{range $l}}{{range $l}}{{end}}{{end}}{{end}}",
       "evaluation steps"},
      {"items", "{{splitList \"\" (repeat 500 \"a\")}}", "result too large"},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    auto t = Template::Parse("manifest.yml", b.src, {}, small);
    // Parsing must succeed under the small limits too; the bounds are expected to stop Execute.
    ASSERT_TRUE(t) << t.error().Text();
    auto out = t->Execute(Value(Dict{}));
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Text(), StartsWith("template: manifest.yml:"));
    EXPECT_THAT(out.error().Text(), HasSubstr(b.err));
  }
}

// Nesting deep enough to exhaust the parser's stack is refused while parsing.
TEST(TemplateTest, DeepParseNesting) {
  // The parentheses are balanced, so depth is the only reason to refuse this source. The default
  // limits are in force, and the refusal has to come from Parse, before execution could apply
  // maxDepth.
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  auto t = Template::Parse("m", parens);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), HasSubstr("nesting too deep"));
  std::string ifs;
  // These blocks are never closed, so the source would fail at its end in any case. Checking for
  // "nesting too deep" proves that the parser gave up on the way down and did not first descend
  // through all 5000 levels.
  for (int i = 0; i < 5000; ++i) ifs += "{{if 1}}";
  auto u = Template::Parse("m", ifs);
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().Text(), HasSubstr("nesting too deep"));
}

TEST(TemplateTest, LibraryHasTheUsualFunctions) {
  auto names = LibraryNames();
  // Only a sample of the library is required, so adding functions does not break this test, while
  // removing or renaming one of these does.
  for (const char* want : {"printf", "default", "toJson", "b64enc", "date", "splitList", "dict", "add", "upper"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
}

}  // namespace
}  // namespace pf::tmpl
