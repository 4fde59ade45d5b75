// Tar archives built in memory, for packages: POSIX ustar headers with an
// extended (pax) header only where ustar cannot hold a name, every header
// with modification time 0, owner and group 0 and no owner or group names,
// directory names without a trailing "/", and the end marker of two zero
// blocks with nothing after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pf::tar {

struct Entry {
  enum class Type { File, Dir } type = Type::File;
  std::string name;       // UTF-8, "/" between parts
  uint32_t mode = 0644;   // permission bits
  std::string_view data;  // files only
};

// The entries in the order given. Fails (InvalidArgument) for an empty
// name or one that is not UTF-8, or when the archive cannot be written.
Result<std::string> Write(const std::vector<Entry>& entries);

}  // namespace pf::tar
