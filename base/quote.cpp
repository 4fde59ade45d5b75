/*
 * Walks the text one code point at a time and appends each in the first form that fits, from a
 * byte escape through the short escapes to the text as it is or a number. Each path moves i
 * forward, so the loop ends.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/escape.h"
#include "base/text.h"

namespace pf {

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    // Only this one byte is escaped, so decoding picks up again right behind it: "\xFFa" gives
    // \xff, then a.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    if (auto e = BackslashEscape(cp); !e.empty()) {
      out += e;
      i += n;
      continue;
    }
    // Go's literals have escapes of their own for these.
    switch (cp) {
      case '"':
        out += "\\\"";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(cp))
          out.append(s.substr(i, n));
        else if (cp < 0x20 || cp == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<uint32_t>(cp));
        else if (cp < 0x10000)
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        else
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace pf
