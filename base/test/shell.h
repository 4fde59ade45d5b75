#pragma once

// Running a shell command from a test, for the cases that start this binary
// again (in a child, or in namespaces of its own).

#include <cstdio>
#include <string>

namespace pf::test {

// What cmd wrote to its standard output; *status is its wait status.
inline std::string RunShell(const std::string& cmd, int* status) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return "popen failed";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

}  // namespace pf::test
