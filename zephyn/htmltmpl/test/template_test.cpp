/*
 * Runs whole templates through Parse and Execute and compares the finished page or the parse
 * error, so the rules are checked from outside, whichever escapers a place uses. The first test
 * lists hostile and plain values with the page each must give, the second covers conditions, and
 * the last holds templates that must not parse. Each row parses its own template under the name
 * t.html, which the expected error texts carry.
 */
#include "zephyn/htmltmpl/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephyn::htmltmpl {
namespace {

// A parse error comes back as text with "ERROR " in front, so a template that unexpectedly fails
// shows its reason in the comparison instead of dereferencing a result that holds no template.
std::string Render(std::string_view tmpl, const Data& data) {
  auto t = Template::Parse("t.html", tmpl);
  if (!t) return "ERROR " + t.error().Text();
  return t->Execute(data);
}

struct Case {
  const char* tmpl;
  const char* value;
  // The complete page, compared byte for byte, so the template's own text must come through
  // unchanged as well.
  const char* want;
};

// Every place a value can land, with values that try to leave it.
TEST(HtmlTemplate, EscapesEachValueForWhereItLands) {
  const std::vector<Case> cases = {
      // Element text and quoted attributes.
      {"<p>{{.V}}</p>", "\"><script>alert(1)</script>", "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.V}}</p>", "a & b 'c' +", "<p>a &amp; b &#39;c&#39; &#43;</p>"},
      {"<title>{{.V}}</title>", "</title><b>", "<title>&lt;/title&gt;&lt;b&gt;</title>"},
      {"<textarea>{{.V}}</textarea>", "</textarea>", "<textarea>&lt;/textarea&gt;</textarea>"},
      {R"(<input value="{{.V}}">)", "\" onfocus=\"x", R"(<input value="&#34; onfocus=&#34;x">)"},
      {"<input value='{{.V}}'>", "' x='", "<input value='&#39; x=&#39;'>"},
      // Unquoted values cannot end the attribute.
      {"<input value={{.V}}>", "a onclick=x", "<input value=a&#32;onclick&#61;x>"},
      {"<input value={{.V}}>", "", "<input value=ZgotmplZ>"},
      {"<div title=x{{.V}}>", "y>z", "<div title=xy&gt;z>"},
      // URL attributes: unsafe schemes refused, the rest percent-encoded.
      {R"(<a href="{{.V}}">)", "javascript:alert(1)", R"(<a href="#ZgotmplZ">)"},
      {R"(<a href="{{.V}}">)", " JavaScript:x", R"(<a href="#ZgotmplZ">)"},
      {R"(<a href="{{.V}}">)", "java\tscript:x", R"(<a href="#ZgotmplZ">)"},
      {R"(<img src="{{.V}}">)", "data:text/html,x", R"(<img src="#ZgotmplZ">)"},
      {R"(<a href="{{.V}}">)", "HTTPS://h/p?q=1&r=\"2\"", R"(<a href="HTTPS://h/p?q=1&amp;r=%222%22">)"},
      {R"(<a href="{{.V}}">)", "/_jvk/sys/setup/index", R"(<a href="/_jvk/sys/setup/index">)"},
      {R"(<a href="{{.V}}">)", "a b<>é", R"(<a href="a%20b%3c%3e%c3%a9">)"},
      {R"(<a href="/x/{{.V}}">)", "javascript:y", R"(<a href="/x/javascript:y">)"},
      {R"(<a href="/s?q={{.V}}">)", "a&b=c d#", R"(<a href="/s?q=a%26b%3dc%20d%23">)"},
      {"<a href={{.V}}>", "x onmouseover=y", "<a href=x%20onmouseover&#61;y>"},
      {R"(<a data-url="{{.V}}">)", "javascript:x", R"(<a data-url="#ZgotmplZ">)"},
      // JavaScript: a value becomes a string literal, or the inside of one.
      {"<script>var t = {{.V}};</script>", "</script><b>\"'",
       R"(<script>var t = "\u003c\/script\u003e\u003cb\u003e\u0022\u0027";</script>)"},
      {"<script>var t = '{{.V}}';</script>", "'; alert(1); '",
       R"(<script>var t = '\u0027; alert(1); \u0027';</script>)"},
      {"<script>var t = \"{{.V}}\";</script>", "a\\\"\n\xE2\x80\xA8",
       R"(<script>var t = "a\\\u0022\n\u2028";</script>)"},
      {"<script>var re = /a\"/; var s = {{.V}};</script>", "x", R"(<script>var re = /a"/; var s = "x";</script>)"},
      {"<script>var d = 4 / 2; var s = '{{.V}}';</script>", "x", "<script>var d = 4 / 2; var s = 'x';</script>"},
      {R"x(<button onclick="go({{.V}})">)x", "\"); evil(\"",
       R"x(<button onclick="go(&#34;\u0022); evil(\u0022&#34;)">)x"},
      {R"x(<button onclick="go(&#39;{{.V}}&#39;)">)x", "'", R"x(<button onclick="go(&#39;\u0027&#39;)">)x"},
      {"<SCRIPT>x = {{.V}}</SCRIPT><p>{{.V}}</p>", "<", R"(<SCRIPT>x = "\u003c"</SCRIPT><p>&lt;</p>)"},
      // CSS: a safe bare value, or the inside of a string.
      {"<style>p { color: {{.V}} }</style>", "red", "<style>p { color: red }</style>"},
      {"<style>p { color: {{.V}} }</style>", "red}</style><script>", "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { width: {{.V}} }</style>", "expression(alert(1))", "<style>p { width: ZgotmplZ }</style>"},
      {"<style>p { font-family: \"{{.V}}\" }</style>", "a\"</style>",
       R"(<style>p { font-family: "a\22\3c\2fstyle\3e" }</style>)"},
      {R"(<p style="color: {{.V}}">)", "red;background:url(x)", R"(<p style="color: ZgotmplZ">)"},
      {R"(<p style="color: {{.V}}">)", "#0a7", R"(<p style="color: #0a7">)"},
      // Text after a comment or another element is text again.
      {"<!-- <script> --><p>{{.V}}</p>", "<i>", "<!-- <script> --><p>&lt;i&gt;</p>"},
      {"<script>a = 1</script >{{.V}}", "<i>", "<script>a = 1</script >&lt;i&gt;"},
  };
  // The rows share this one line, so the template and value are printed to tell which of them
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, {{"V", c.value}}), c.want) << c.tmpl << " with " << c.value;
}

TEST(HtmlTemplate, IfElseChoosesByEmptiness) {
  // D is used three ways: as the condition, inside a URL and as element text. Both branches end in
  // element text, which is what lets the {{if}} parse.
  const char* tmpl = "{{if .D}}<a href=\"https://{{.D}}/\">{{.D}}</a>{{else}}<i>none</i>{{end}}!";
  EXPECT_EQ(Render(tmpl, {{"D", "app.x.box"}}), R"(<a href="https://app.x.box/">app.x.box</a>!)");
  EXPECT_EQ(Render(tmpl, {{"D", ""}}), "<i>none</i>!");
  // A key that is not in the map takes the same branch as one set to the empty string.
  EXPECT_EQ(Render(tmpl, {}), "<i>none</i>!");
  // A holds, so the outer branch runs; B is empty and has no {{else}}, so the inner one adds
  // nothing and "a" and "." remain.
  EXPECT_EQ(Render("{{if .A}}{{if .B}}ab{{end}}a{{end}}.", {{"A", "1"}, {"B", ""}}), "a.");
  EXPECT_EQ(Render("x{{/* a note */}}y{{.Missing}}z", {}), "xyz");
}

TEST(HtmlTemplate, RefusesActionsWithoutSoundEscaping) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"<!-- {{.V}} -->", "t.html:1: {{.V}}: an action inside an HTML comment"},
      {"<a {{.V}}>", "an action inside a tag outside an attribute value"},
      {"<{{.V}}>", "an action right after \"<\""},
      {"<p></{{.V}}>", "an action right after \"<\""},
      {"<script>var r = /{{.V}}/;</script>", "an action inside a JavaScript regular expression"},
      {"<script>var r = `{{.V}}`;</script>", "an action inside a JavaScript template literal"},
      {"<script>// {{.V}}\n</script>", "an action inside a JavaScript comment"},
      {"<style>p { background: url({{.V}}) }</style>", "an action inside a CSS url()"},
      {"<p>\n<a href=\"x", "t.html:2: ends inside a tag"},
      {"<script>", "ends inside a <script> element"},
      {"<p title=\"{{if .V}}\">{{end}}\"", "{{if}} branches end in different contexts"},
      {"{{if .V}}x", "{{if}} without {{end}}"},
      {"x{{end}}", "unexpected {{end}}"},
      {"{{.V", "unclosed action"},
      {"{{template \"x\"}}", "unsupported action {{template \"x\"}}"},
      {"{{.V | html}}", "unsupported action"},
  };
  for (const auto& [tmpl, want] : cases) {
    auto t = Template::Parse("t.html", tmpl);
    // Stops the test here, since the checks below read error(), which needs a failed result.
    ASSERT_FALSE(t) << tmpl;
    EXPECT_NE(t.error().Text().find(want), std::string::npos) << tmpl << ": " << t.error().Text();
    EXPECT_TRUE(t.error().Is(pf::ErrKind::InvalidArgument));
  }
}

}  // namespace
}  // namespace zephyn::htmltmpl
