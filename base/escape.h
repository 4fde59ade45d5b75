// The escapes that every escaper of the service writes alike: the HTML
// templates of both programs, the text templates' JavaScript escape and Go
// quoting. Each escaper adds its own around them.
#pragma once

#include <string_view>

namespace pf {

// The entity of a character that markup gives a meaning to (& < > " '), and
// U+FFFD for NUL; empty for every other character.
constexpr std::string_view HtmlEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '\0':
      return "\xEF\xBF\xBD";
    default:
      return {};
  }
}

// The backslash form of a line feed, carriage return, tab or backslash, which
// Go literals and JavaScript strings write alike; empty for every other.
constexpr std::string_view BackslashEscape(char32_t c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace pf
