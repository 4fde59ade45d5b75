// Shared by the engine and its function library; not for other modules.
#pragma once

#include <string>
#include <vector>

#include "backend/tmpl/template.h"

namespace pf::tmpl::internal {

// The library bound to the limits its functions must respect.
FuncMap Library(const Limits& limits);

// Go-style value printing and formatting used by print, printf and the
// output of actions.
std::string Sprint(const std::vector<Value>& args);
Result<std::string> Sprintf(std::string_view format, const std::vector<Value>& args, size_t max_out);

// Comparison of basic values for eq/ne/lt/le/gt/ge.
Result<bool> Equal(const Value& a, const Value& b);
Result<bool> Less(const Value& a, const Value& b);

}  // namespace pf::tmpl::internal
