/*
 * Walks UTF-8 text one code point at a time for trimming, validation and lower-casing. DecodeUtf8
 * does the reading for all three: a result of 0 means malformed, and each caller decides whether
 * to stop, reject or substitute. Character categories and lower-case mappings come from utf8proc.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace pf {

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// Trims from the front, then from the back; a malformed sequence counts as text and ends the
// trimming on its side.
std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, b, cp);
    if (n == 0 || !IsSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) >> 6) == 2 && e - start < 4) --start;
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, start, cp);
    // The decoded code point must end exactly at e. In "a \x80" the step back lands on the space,
    // which ends at 2 while e is 3; without this test the space and the stray byte would both be
    // cut.
    if (n == 0 || start + n != e || !IsSpace(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// i must be below s.size(). On a return of 0, cp may hold a partial value.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by sequence length: a smaller value is an overlong form, such as C0 80, which decodes
  // to 0 but needs at least 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsPrint(char32_t c) {
  if (c == ' ') return true;
  if (c > 0x10FFFF) return false;
  // The range test relies on utf8proc's enum order, where letters through symbols are contiguous
  // and separators, controls and unassigned code points lie outside. The ASCII space is a
  // separator, hence its own test above.
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    // Only one byte is consumed, so decoding resumes at the next byte and each bad byte gives its
    // own U+FFFD.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    } else if (cp < 0x80) {
      out += cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp);
      i += n;
      continue;
    } else {
      cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    }
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf),
               static_cast<size_t>(utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf)));
    i += n;
  }
  return out;
}

}  // namespace pf
