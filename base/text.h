// Text helpers every module shares: white-space trimming, UTF-8 checks, and
// the Unicode classes and case mapping (from utf8proc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pf {

// Leading and trailing white space removed (ASCII and Unicode spaces).
std::string TrimSpace(std::string_view s);

// Decodes the code point at s[i] into cp; returns its length in bytes, 0
// when no well-formed sequence starts there.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool IsValidUtf8(std::string_view s);

// The one notion of printable that quoted texts and written files share:
// Unicode letters, marks, numbers, punctuation and symbols, and the ASCII
// space.
bool IsPrint(char32_t c);

// Each code point mapped to its simple lower-case form; a byte that is not
// UTF-8 becomes U+FFFD, so such text never equals its lower-case form.
std::string ToLower(std::string_view s);

}  // namespace pf
