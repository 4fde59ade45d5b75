// Double-quoted text with special characters escaped (the "%q" form), the
// one form every quoted outside value takes: error and protocol messages,
// log texts, headers and literals in generated files. Printable text stays
// as it is (IsPrint, UTF-8 included); quotes and backslashes get a
// backslash; other characters become \a \b \f \n \r \t \v, \xNN (ASCII
// controls and bytes that are not UTF-8), \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace pf {

std::string GoQuote(std::string_view s);

}  // namespace pf
