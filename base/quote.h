// Double-quoted text with special characters escaped, the form log lines,
// messages and file-name headers use for outside values: printable text
// stays (UTF-8 included), quotes and backslashes get a backslash, control
// characters and bytes that are not UTF-8 become escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace pf {

std::string GoQuote(std::string_view s);

}  // namespace pf
