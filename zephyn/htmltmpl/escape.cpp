// The escapers, one per kind of place a value can land in.
#include "base/escape.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

#include "zephyn/htmltmpl/internal.h"

namespace zephyn::htmltmpl {

namespace {

// What a refused value becomes: harmless wherever it lands, and easy to find.
constexpr std::string_view kFiltered = "ZgotmplZ";

std::string HtmlEscape(std::string_view s, bool nospace) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (auto e = pf::HtmlEntity(ch); !e.empty()) {
      out += e;
      continue;
    }
    switch (ch) {
      // Also '+': a page taken for UTF-7 would read "+ADw-" as '<'.
      case '+':
        out += "&#43;";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case '=':
      case '`':
        if (nospace)
          out += fmt::format("&#{};", static_cast<int>(ch));
        else
          out += ch;
        break;
      default:
        out += ch;
    }
  }
  // An empty unquoted value would let the next attribute's name become it.
  if (nospace && out.empty()) return std::string(kFiltered);
  return out;
}

bool UrlKeep(unsigned char c, bool norm) {
  if (std::isalnum(c) && c < 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
      return true;
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
    case '%':
      return norm;
    default:
      return false;
  }
}

std::string UrlProcess(std::string_view s, bool norm) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (UrlKeep(c, norm))
      out += ch;
    else
      out += fmt::format("%{:02x}", c);
  }
  return out;
}

std::string UrlFilter(std::string_view s) {
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    std::string scheme(s.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#" + std::string(kFiltered);
  }
  return std::string(s);
}

// Length of the UTF-8 sequence at s[i] when it is U+2028 or U+2029, else 0.
size_t LineSeparatorAt(std::string_view s, size_t i) {
  if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) return 3;
  return 0;
}

// The inside of a JavaScript string literal, in either quotes, that can
// close neither the literal nor the <script> element.
std::string JsStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (size_t n = LineSeparatorAt(s, i)) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += n - 1;
      continue;
    }
    if (auto e = pf::BackslashEscape(c); !e.empty()) {
      out += e;
      continue;
    }
    // Also '/' and every quote or markup character: the value must close
    // neither the literal nor the <script> element.
    switch (c) {
      case '\f':
        out += "\\f";
        break;
      case '\b':
        out += "\\b";
        break;
      case '/':
        out += "\\/";
        break;
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case '+':
      case '=':
        out += fmt::format("\\u{:04x}", c);
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string CssStringEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::string_view special = "\"&'()+/:;<>\\{}";
    if (c < 0x20 || c == 0x7F || special.find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("\\{:x}", c);
      // A hex digit or blank right after would read as part of the escape.
      if (i + 1 < s.size() && (IsHex(s[i + 1]) || s[i + 1] == ' ')) out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A value outside quotes may only be a plain word, number, colour or list
// of them: nothing that opens a string, a block, a function or a comment.
std::string CssValueFilter(std::string_view s) {
  std::string word;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return std::string(kFiltered);
    switch (c) {
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
      case ':':
      case '&':
        return std::string(kFiltered);
      case '-':
        if (i > 0 && s[i - 1] == '-') return std::string(kFiltered);
        break;
      default:
        if (std::isalnum(c) && c < 0x80) word += static_cast<char>(std::tolower(c));
    }
  }
  if (word.find("expression") != std::string::npos || word.find("mozbinding") != std::string::npos)
    return std::string(kFiltered);
  return std::string(s);
}

}  // namespace

std::string Escape(Escaper e, std::string_view s) {
  switch (e) {
    case Escaper::Html:
      return HtmlEscape(s, false);
    case Escaper::HtmlNospace:
      return HtmlEscape(s, true);
    case Escaper::UrlFilter:
      return UrlFilter(s);
    case Escaper::UrlNormalize:
      return UrlProcess(s, true);
    case Escaper::UrlEscape:
      return UrlProcess(s, false);
    case Escaper::JsValue:
      return "\"" + JsStringEscape(s) + "\"";
    case Escaper::JsString:
      return JsStringEscape(s);
    case Escaper::CssValue:
      return CssValueFilter(s);
    case Escaper::CssString:
      return CssStringEscape(s);
  }
  return std::string(kFiltered);
}

}  // namespace zephyn::htmltmpl
