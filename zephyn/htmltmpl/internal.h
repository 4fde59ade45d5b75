// What the parser and the escapers share: where in a page a byte stands, and
// the escaping each place takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::htmltmpl {

enum class State : uint8_t {
  Text,         // element content
  RCData,       // <title>, <textarea>: text up to the end tag
  Tag,          // in a start tag, before an attribute name
  AttrName,     // in an attribute name
  AfterName,    // after a name: "=" or the next attribute
  BeforeValue,  // after "=", before the value
  Attr,         // in an attribute value
  Js,           // in <script> content
  Css,          // in <style> content
  Comment,      // in an HTML comment
  EndTag,       // in an end tag, up to ">"
};
enum class Delim : uint8_t { None, Double, Single, Space };
enum class AttrKind : uint8_t { Normal, Url, Js, Css };
enum class Element : uint8_t { None, Script, Style, Title, Textarea };
enum class JsState : uint8_t { Code, DqStr, SqStr, Template, Regexp, LineComment, BlockComment };
enum class CssState : uint8_t { Code, DqStr, SqStr, Comment, Url };
enum class UrlPart : uint8_t { Start, Path, Query };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  AttrKind attr = AttrKind::Normal;
  Element element = Element::None;
  JsState js = JsState::Code;
  bool jsRegexOk = true;  // a "/" in code starts a regular expression
  bool jsRegexClass = false;
  CssState css = CssState::Code;
  UrlPart url = UrlPart::Start;
  bool afterLt = false;  // text that ends in "<" or "</": a value could name a tag
  bool operator==(const Context&) const = default;
};

// The context after text that starts in c.
Context Advance(Context c, std::string_view text);

enum class Escaper : uint8_t {
  Html,         // element text and quoted attribute values
  HtmlNospace,  // unquoted attribute values
  UrlFilter,    // refuses unsafe schemes
  UrlNormalize,
  UrlEscape,
  JsValue,  // a JavaScript string literal
  JsString,
  CssValue,  // a CSS value without quotes: only harmless characters
  CssString,
};

// The escapers for an action in c and the context after it, or an error
// text that says why no escaping fits.
struct ActionPlan {
  std::vector<Escaper> chain;
  Context after;
  std::string error;
};
ActionPlan PlanAction(Context c);

std::string Escape(Escaper e, std::string_view s);

// Why a template may not end in c; empty when it may.
std::string EndError(const Context& c);

}  // namespace zephyn::htmltmpl
