// The log lines written while a capture lives.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace pf::pkginfo {

// The installed sink points at this object, hence no copies. The destructor clears the sink rather
// than restoring an earlier one, so captures must not overlap: the end of one would silence the
// other.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { log::SetOutputForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool Has(std::string_view s) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(s) != std::string::npos; });
  }
};

}  // namespace pf::pkginfo
