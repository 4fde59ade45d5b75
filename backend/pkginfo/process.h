// Running a host tool: no shell, bounded in time and output, always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace pf::pkginfo {

struct ToolOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  size_t maxOutput = 1 << 20;  // bytes of standard output, and of standard error
};

struct ToolRun {
  std::string out;  // standard output
  std::string err;  // standard error
  // None after exit status 0. Otherwise why: the start failure, "exit status
  // N", "signal: N", or a Timeout error once the limit killed the tool.
  Status status;
};

// Starts argv[0] (looked up on PATH) with argv, standard input from
// /dev/null and the two output streams collected apart, and waits for it.
// The tool runs in a process group of its own, inherits no descriptor but
// those three, and is killed with its group when it outlives the limit or
// writes more than the cap. It blocks the calling thread: run it on the
// blocking pool.
ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& opts = {});

}  // namespace pf::pkginfo
