#include "base/quote.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"

namespace pf {

namespace {

// Printable past ASCII: everything but the C1 controls, the format and
// separator characters, private use and non-characters.
bool PrintableNonAscii(char32_t c) {
  if (c < 0xA0) return false;
  if (c == 0xAD || c == 0x061C || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;  // spaces other than ' ', and marks
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xE0000) return false;  // tags, selectors and private use planes
  return true;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (!PrintableNonAscii(cp))
      out += cp < 0x10000 ? fmt::format("\\u{:04x}", static_cast<uint32_t>(cp))
                          : fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    else
      out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace pf
