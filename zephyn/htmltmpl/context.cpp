// How the parser follows a page: a small model of the HTML tokenizer with
// the JavaScript, CSS and URL states that decide how a value is escaped.
#include <algorithm>
#include <array>
#include <cctype>

#include "zephyn/htmltmpl/internal.h"

namespace zephyn::htmltmpl {

namespace {

// Tracks where in an HTML page a stretch of template text ends and picks the escapers for a value
// placed there. Advance loops over tokenizer states and hands script, style and attribute contents
// to AdvanceJs, AdvanceCss and AdvanceUrl, which keep sub-states of their own. Everything
// remembered sits in one Context, so an attribute or string may open in one text and close in a
// later one. PlanAction turns a Context into an escaper chain or an error, plus the Context to
// resume from, and EndError judges the last one. Texts must be fed in page order, each from the
// Context left before it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up count as identifier bytes, so a UTF-8 name stays one word. The cast is needed
// because a plain char may be signed, and such bytes would then compare as negative.
bool IsJsIdent(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Works byte by byte and keeps the length, so an offset found in the lowered copy also holds in
// the original; FindEndTag depends on that.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The prefix must already be in lower case, since just the text is lowered.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// The order of the tests decides. Prefixes go first, so "data-href" and "xlink:href" are both
// judged as "href". The "on" test precedes the substring tests, so "onurlchange" is Js and not
// Url, while "data-img-url" ends up as Url through its "url".
AttrKind KindOf(std::string_view rawName) {
  std::string name = Lower(rawName);
  if (name.starts_with("data-")) {
    name.erase(0, 5);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrKind::Url;
    name.erase(0, colon + 1);
  }
  // The array size must equal the number of names: spare elements would be empty strings and would
  // match an empty name, which is what "data-" alone leaves.
  static constexpr std::array<std::string_view, 19> kUrl = {
      "action",   "archive",  "background", "cite",    "classid", "codebase", "data",   "formaction", "href", "icon",
      "longdesc", "manifest", "poster",     "profile", "src",     "srcset",   "usemap", "xmlns",      "ping"};
  if (std::find(kUrl.begin(), kUrl.end(), name) != kUrl.end()) return AttrKind::Url;
  if (name == "style") return AttrKind::Css;
  if (name.starts_with("on")) return AttrKind::Js;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return AttrKind::Url;
  return AttrKind::Normal;
}

// Names that are not listed give None, and ContentOf then leaves the default state, so their
// content is not searched for one particular end tag.
Element ElementOf(std::string_view rawName) {
  std::string name = Lower(rawName);
  if (name == "script") return Element::Script;
  if (name == "style") return Element::Style;
  if (name == "title") return Element::Title;
  if (name == "textarea") return Element::Textarea;
  return Element::None;
}

std::string_view EndTagOf(Element e) {
  switch (e) {
    case Element::Script:
      return "</script";
    case Element::Style:
      return "</style";
    case Element::Title:
      return "</title";
    case Element::Textarea:
      return "</textarea";
    case Element::None:
      break;
  }
  return "";
}

// Attribute values reach JavaScript, CSS and URL parsers after character
// references are decoded; the states follow the decoded text.
std::string DecodeRefs(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // A reference without a semicolon, or with more than nine bytes between "&" and ";", stays as
    // written: its "&" is copied and the scan goes on with the next byte.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string ref = Lower(s.substr(i + 1, semi - i - 1));
    long code = -1;
    if (ref == "quot")
      code = '"';
    else if (ref == "apos")
      code = '\'';
    else if (ref == "amp")
      code = '&';
    else if (ref == "lt")
      code = '<';
    else if (ref == "gt")
      code = '>';
    else if (ref.size() > 1 && ref[0] == '#') {
      // Lower has already turned "X" into "x", so one test covers both spellings. "&#x27;" is read
      // as hex 27, which is 39, the single quote; "&#39;" gives the same through base 10.
      bool hex = ref[1] == 'x';
      code = std::strtol(ref.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
    }
    // Unknown names leave code at -1 and a number without digits gives 0, so both fall out here
    // along with values beyond ASCII. The reference then remains in the output undecoded.
    if (code <= 0 || code > 0x7F) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(code);
    // Continues after the semicolon, so decoded output is not decoded again: "&amp;lt;" becomes
    // "&lt;" and not "<".
    i = semi;
  }
  return out;
}

// After these words an expression may start, so a following "/" opens a regular expression, as in
// "return /a/". After other words it divides, as in "x / 2".
bool IsRegexKeyword(std::string_view w) {
  static constexpr std::array<std::string_view, 13> kw = {
      "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do", "else", "yield"};
  return std::find(kw.begin(), kw.end(), w) != kw.end();
}

// The state lives in c, so a literal left open by one text is still open in the next. In Code,
// jsRegexOk records whether a "/" at this point would begin a regular expression or be a division.
void AdvanceJs(Context& c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (c.js) {
      case JsState::Code:
        if (ch == '"') {
          c.js = JsState::DqStr;
        } else if (ch == '\'') {
          c.js = JsState::SqStr;
        } else if (ch == '`') {
          c.js = JsState::Template;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '/') {
          c.js = JsState::LineComment;
          ++i;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.js = JsState::BlockComment;
          ++i;
        } else if (ch == '/') {
          if (c.jsRegexOk) {
            c.js = JsState::Regexp;
            c.jsRegexClass = false;
          } else {
            // This slash was a division, so an operand comes next and another slash could open a
            // regular expression.
            c.jsRegexOk = true;
          }
        } else if (IsJsIdent(ch)) {
          size_t j = i;
          while (j < s.size() && IsJsIdent(s[j])) ++j;
          c.jsRegexOk = IsRegexKeyword(s.substr(i, j - i));
          // The loop's own increment then lands on the first byte after the word.
          i = j - 1;
        } else if (ch == ')' || ch == ']') {
          c.jsRegexOk = false;
        } else if (!IsSpace(ch)) {
          c.jsRegexOk = true;
        }
        break;
      case JsState::DqStr:
      case JsState::SqStr:
      case JsState::Template:
        if (ch == '\\') {
          // The escaped byte is skipped unseen, so the quote in 'it\'s' does not end the string.
          ++i;
        } else if ((ch == '"' && c.js == JsState::DqStr) || (ch == '\'' && c.js == JsState::SqStr) ||
                   (ch == '`' && c.js == JsState::Template)) {
          c.js = JsState::Code;
          c.jsRegexOk = false;
        }
        break;
      case JsState::Regexp:
        if (ch == '\\') {
          ++i;
        } else if (ch == '[') {
          c.jsRegexClass = true;
        } else if (ch == ']') {
          c.jsRegexClass = false;
        } else if (ch == '/' && !c.jsRegexClass) {
          c.js = JsState::Code;
          c.jsRegexOk = false;
        }
        break;
      case JsState::LineComment:
        if (ch == '\n') c.js = JsState::Code;
        break;
      case JsState::BlockComment:
        if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          c.js = JsState::Code;
          ++i;
        }
        break;
    }
  }
}

void AdvanceCss(Context& c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (c.css) {
      case CssState::Code:
        if (ch == '"') {
          c.css = CssState::DqStr;
        } else if (ch == '\'') {
          c.css = CssState::SqStr;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.css = CssState::Comment;
          ++i;
        } else if (StartsWithNoCase(s.substr(i), "url(")) {
          c.css = CssState::Url;
          // Three here plus the loop's increment pass the four bytes of "url(".
          i += 3;
        }
        break;
      case CssState::DqStr:
      case CssState::SqStr:
        if (ch == '\\') {
          ++i;
        } else if ((ch == '"' && c.css == CssState::DqStr) || (ch == '\'' && c.css == CssState::SqStr)) {
          c.css = CssState::Code;
        }
        break;
      case CssState::Comment:
        if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          c.css = CssState::Code;
          ++i;
        }
        break;
      case CssState::Url:
        if (ch == ')') c.css = CssState::Code;
        break;
    }
  }
}

// The part only moves forward: the first byte leaves Start, and "?" or "#" gives Query, which
// lasts to the end of the value. For "/p?q=" the slash gives Path and the question mark Query.
void AdvanceUrl(Context& c, std::string_view s) {
  for (char ch : s) {
    if (ch == '?' || ch == '#')
      c.url = UrlPart::Query;
    else if (c.url == UrlPart::Start)
      c.url = UrlPart::Path;
  }
}

void AdvanceValue(Context& c, std::string_view raw) {
  if (raw.empty()) return;
  // Decoding comes before the state step: in onclick="f(&quot; the script sees an open double
  // quote, so the state is DqStr and PlanAction picks JsString instead of JsValue.
  std::string s = DecodeRefs(raw);
  switch (c.attr) {
    case AttrKind::Url:
      AdvanceUrl(c, s);
      break;
    case AttrKind::Js:
      AdvanceJs(c, s);
      break;
    case AttrKind::Css:
      AdvanceCss(c, s);
      break;
    case AttrKind::Normal:
      break;
  }
}

// Starts from a fresh Context, which drops the state of the previous attribute, but keeps the
// element so that the closing ">" can tell which content follows.
Context InTag(Element e) {
  Context c;
  c.state = State::Tag;
  c.element = e;
  return c;
}

// After the ">" of a start tag.
Context ContentOf(Element e) {
  Context c;
  // Element and state are set together, because Advance later looks up the end tag through the
  // element.
  c.element = e;
  switch (e) {
    case Element::Script:
      c.state = State::Js;
      break;
    case Element::Style:
      c.state = State::Css;
      break;
    case Element::Title:
    case Element::Textarea:
      c.state = State::RCData;
      break;
    case Element::None:
      break;
  }
  return c;
}

// Where the end tag of a raw-text element starts: "</name" followed by a
// blank, "/" or ">" (or the end of the text).
size_t FindEndTag(std::string_view s, std::string_view endTag) {
  std::string low = Lower(s);
  for (size_t at = low.find(endTag); at != std::string::npos; at = low.find(endTag, at + 1)) {
    size_t after = at + endTag.size();
    // The byte after the name must end it: "</scripture>" is not a match for "</script", and the
    // search goes on one byte further.
    if (after == low.size() || IsSpace(low[after]) || low[after] == '/' || low[after] == '>') return at;
  }
  return std::string_view::npos;
}

}  // namespace

// Each pass consumes bytes, changes the state or returns. For <a href="/p?q= the states run Text,
// Tag, AfterName, BeforeValue, Attr with the URL in Query, where the next value gets UrlEscape and
// then Html.
Context Advance(Context c, std::string_view s) {
  if (s.empty()) return c;
  // The flag describes the end of the latest non-empty text; an empty text returns above and
  // leaves it as it was.
  c.afterLt = false;
  if (s.ends_with('<') || s.ends_with("</")) {
    // The trailing "<" or "</" is cut off and the rest is read first. If that ends in Text, a
    // value placed here could complete a tag, so the flag makes PlanAction refuse it.
    Context end = Advance(c, s.substr(0, s.size() - (s.ends_with("</") ? 2 : 1)));
    if (end.state == State::Text) end.afterLt = true;
    return end;
  }
  while (!s.empty()) {
    switch (c.state) {
      case State::Text: {
        size_t lt = s.find('<');
        if (lt == std::string_view::npos) return c;
        s.remove_prefix(lt);
        if (s.starts_with("<!--")) {
          c.state = State::Comment;
          s.remove_prefix(4);
        } else if (s.size() >= 3 && s[1] == '/' && IsAlpha(s[2])) {
          c.state = State::EndTag;
          s.remove_prefix(2);
        } else if (s.size() >= 2 && IsAlpha(s[1])) {
          size_t end = 1;
          while (end < s.size() && !IsSpace(s[end]) && s[end] != '>' && s[end] != '/') ++end;
          c = InTag(ElementOf(s.substr(1, end - 1)));
          s.remove_prefix(end);
        } else {
          // A "<" that opens nothing, as in "a < b", is plain text; dropping just this byte lets
          // the search for the next one continue.
          s.remove_prefix(1);
        }
        break;
      }
      case State::RCData:
      case State::Js:
      case State::Css: {
        size_t at = FindEndTag(s, EndTagOf(c.element));
        // Just the part before the end tag goes to the script or style tracker; without an end
        // tag, the whole text does and the state carries over.
        std::string_view body = s.substr(0, at == std::string_view::npos ? s.size() : at);
        if (c.state == State::Js) AdvanceJs(c, body);
        if (c.state == State::Css) AdvanceCss(c, body);
        if (at == std::string_view::npos) return c;
        c = Context{};
        c.state = State::EndTag;
        // Skips "</" and leaves the name for the EndTag state, which looks for the ">".
        s.remove_prefix(at + 2);
        break;
      }
      case State::Comment: {
        size_t end = s.find("-->");
        if (end == std::string_view::npos) return c;
        c = Context{};
        s.remove_prefix(end + 3);
        break;
      }
      case State::EndTag: {
        size_t gt = s.find('>');
        if (gt == std::string_view::npos) return c;
        c = Context{};
        s.remove_prefix(gt + 1);
        break;
      }
      case State::Tag: {
        while (!s.empty() && (IsSpace(s[0]) || (s[0] == '/' && !s.starts_with("/>")))) s.remove_prefix(1);
        if (s.empty()) return c;
        if (s[0] == '>') {
          c = ContentOf(c.element);
          s.remove_prefix(1);
        } else if (s.starts_with("/>")) {
          c = Context{};
          s.remove_prefix(2);
        } else {
          size_t end = 0;
          while (end < s.size() && !IsSpace(s[end]) && s[end] != '=' && s[end] != '>' && !(s[end] == '/' && end > 0))
            ++end;
          // A name starting with "=" would have length zero; taking one byte keeps the loop
          // moving.
          if (end == 0) end = 1;
          c.state = State::AttrName;
          c.attr = KindOf(s.substr(0, end));
          s.remove_prefix(end);
          // With bytes left over the name is complete. If the text ran out, the state stays
          // AttrName, and PlanAction rejects a value there.
          if (!s.empty()) c.state = State::AfterName;
        }
        break;
      }
      case State::AttrName: {
        // Only at the start of a text that follows an action: the name has
        // ended at the first byte that cannot be part of it.
        size_t end = 0;
        while (end < s.size() && !IsSpace(s[end]) && s[end] != '=' && s[end] != '>' && s[end] != '/') ++end;
        s.remove_prefix(end);
        if (!s.empty()) c.state = State::AfterName;
        break;
      }
      case State::AfterName: {
        while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
        if (s.empty()) return c;
        if (s[0] == '=') {
          c.state = State::BeforeValue;
          s.remove_prefix(1);
        } else {
          // An attribute without a value, like "disabled" in "<input disabled name=x>". The
          // current byte is not consumed, so the Tag state reads it as the start of what follows.
          c.state = State::Tag;
          c.attr = AttrKind::Normal;
        }
        break;
      }
      case State::BeforeValue: {
        while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
        if (s.empty()) return c;
        c.state = State::Attr;
        // The sub-states start afresh for each value, so an earlier attribute cannot influence
        // this one. PlanAction repeats these settings and must be kept in step.
        c.url = UrlPart::Start;
        c.js = JsState::Code;
        c.jsRegexOk = true;
        c.css = CssState::Code;
        if (s[0] == '"') {
          c.delim = Delim::Double;
          s.remove_prefix(1);
        } else if (s[0] == '\'') {
          c.delim = Delim::Single;
          s.remove_prefix(1);
        } else if (s[0] == '>') {
          // "<a href=>" has an empty value; the ">" is left for the Tag state to close the tag.
          c.state = State::Tag;
          c.attr = AttrKind::Normal;
        } else {
          // The current byte already belongs to the value, so it is not removed.
          c.delim = Delim::Space;
        }
        break;
      }
      case State::Attr: {
        size_t end = c.delim == Delim::Double   ? s.find('"')
                     : c.delim == Delim::Single ? s.find('\'')
                                                : s.find_first_of(" \t\n\f\r>");
        // The closing delimiter was searched for in the raw text, so a quote written as a
        // reference does not end the attribute.
        AdvanceValue(c, s.substr(0, end == std::string_view::npos ? s.size() : end));
        if (end == std::string_view::npos) return c;
        bool quoted = c.delim != Delim::Space;
        c = InTag(c.element);
        // A closing quote is consumed, but the blank or ">" that ends an unquoted value stays,
        // since the Tag state has to see that ">".
        s.remove_prefix(quoted ? end + 1 : end);
        break;
      }
    }
  }
  return c;
}

// Chain entries stand in the order of application. An error leaves the chain empty, so callers
// must check it before using the plan.
ActionPlan PlanAction(Context c) {
  ActionPlan p;
  if (c.state == State::BeforeValue) {
    // A value without quotes starts with the action.
    c.state = State::Attr;
    c.delim = Delim::Space;
    c.url = UrlPart::Start;
    c.js = JsState::Code;
    c.jsRegexOk = true;
    c.css = CssState::Code;
  }
  // Copied after the adjustment above, so the next text resumes inside the unquoted value instead
  // of looking for its start again.
  p.after = c;
  auto jsChain = [&](JsState js) -> bool {
    switch (js) {
      case JsState::Code:
        p.chain.push_back(Escaper::JsValue);
        // The inserted value is a complete operand, so a slash right after the action is a
        // division.
        p.after.jsRegexOk = false;
        return true;
      case JsState::DqStr:
      case JsState::SqStr:
        p.chain.push_back(Escaper::JsString);
        return true;
      case JsState::Template:
        p.error = "an action inside a JavaScript template literal";
        return false;
      case JsState::Regexp:
        p.error = "an action inside a JavaScript regular expression";
        return false;
      default:
        p.error = "an action inside a JavaScript comment";
        return false;
    }
  };
  auto cssChain = [&](CssState css) -> bool {
    switch (css) {
      case CssState::Code:
        p.chain.push_back(Escaper::CssValue);
        return true;
      case CssState::DqStr:
      case CssState::SqStr:
        p.chain.push_back(Escaper::CssString);
        return true;
      case CssState::Url:
        p.error = "an action inside a CSS url()";
        return false;
      default:
        p.error = "an action inside a CSS comment";
        return false;
    }
  };
  switch (c.state) {
    case State::Text:
      if (c.afterLt) {
        p.error = "an action right after \"<\"";
        return p;
      }
      p.chain.push_back(Escaper::Html);
      return p;
    case State::RCData:
      p.chain.push_back(Escaper::Html);
      return p;
    case State::Js:
      jsChain(c.js);
      return p;
    case State::Css:
      cssChain(c.css);
      return p;
    case State::Attr: {
      bool ok = true;
      switch (c.attr) {
        case AttrKind::Normal:
          break;
        case AttrKind::Url:
          if (c.url == UrlPart::Start) {
            // At the start the value can supply the scheme, so it is filtered before being
            // normalized. Once something precedes it, normalizing is enough, and in the query
            // UrlEscape also encodes separators such as "&" and "=".
            p.chain.push_back(Escaper::UrlFilter);
            p.chain.push_back(Escaper::UrlNormalize);
            p.after.url = UrlPart::Path;
          } else if (c.url == UrlPart::Path) {
            p.chain.push_back(Escaper::UrlNormalize);
          } else {
            p.chain.push_back(Escaper::UrlEscape);
          }
          break;
        case AttrKind::Js:
          ok = jsChain(c.js);
          break;
        case AttrKind::Css:
          ok = cssChain(c.css);
          break;
      }
      // HTML escaping goes last because a browser undoes it first, before the URL, script or style
      // is read. Without quotes, blanks must be escaped too, or they would end the value.
      if (ok) p.chain.push_back(c.delim == Delim::Space ? Escaper::HtmlNospace : Escaper::Html);
      return p;
    }
    case State::Comment:
      p.error = "an action inside an HTML comment";
      return p;
    case State::EndTag:
      p.error = "an action inside an end tag";
      return p;
    // Reached for Tag, AttrName and AfterName; BeforeValue was turned into Attr at the top.
    default:
      p.error = "an action inside a tag outside an attribute value";
      return p;
  }
}

// An empty result means the page ended in plain text; in the other states something is still open,
// and the message says what.
std::string EndError(const Context& c) {
  switch (c.state) {
    case State::Text:
      return "";
    case State::Comment:
      return "ends inside an HTML comment";
    case State::Js:
      return "ends inside a <script> element";
    case State::Css:
      return "ends inside a <style> element";
    case State::RCData:
      return "ends inside a <title> or <textarea> element";
    default:
      return "ends inside a tag";
  }
}

}  // namespace zephyn::htmltmpl
