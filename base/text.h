// Text helpers every module shares: white-space trimming and UTF-8 checks.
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

}  // namespace pf
