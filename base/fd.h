// A file descriptor with one owner, closed when the owner lets it go: error
// paths need no close of their own.
#pragma once

#include <unistd.h>

#include <cstddef>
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

}  // namespace pf
