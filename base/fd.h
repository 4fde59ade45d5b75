// A file descriptor with one owner, closed when the owner lets it go: error
// paths need no close of their own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "base/error.h"

namespace pf {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up, open, to the caller.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd.
  void Reset(int fd = -1) {
    if (int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

// The process's descriptor limit (RLIMIT_NOFILE).
struct FileLimit {
  size_t soft = 0;
  size_t hard = 0;
};
Result<FileLimit> GetFileLimit();
// Raises the soft limit to the hard one; returns the limits before.
Result<FileLimit> RaiseFileLimit();
// Descriptors the process holds open now.
size_t OpenDescriptorCount();

// The whole of a regular file that others may put in place: opened without
// waiting (a FIFO or device would hold the open), checked on the descriptor
// to be a regular file, at most max bytes, read within limit. A symbolic
// link is followed. Errors name the path: "open P: ...", "P is not a regular
// file", "read P: larger than N bytes", "read P: took longer than N ms".
Result<std::string> ReadRegularFile(const std::string& path, size_t max,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace pf
