// A file descriptor with one owner, closed when the owner lets it go: error
// paths need no close of their own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// The process's descriptors, shared out. Forwarders take what their
// listeners, sessions, routes and pipes hold from it, and take no more once
// only the reserve is left: the reserve stays for the control API, the
// database, the rule file and the platform connections, which take nothing
// from here.
class DescriptorBudget {
 public:
  // What the reserve is for a limit: 256, or a tenth when that is less.
  static size_t ReserveFor(size_t limit) { return std::min<size_t>(256, limit / 10); }
  // Of limit, less the reserve and the inUse open already.
  DescriptorBudget(size_t limit, size_t inUse);

  // n descriptors taken until the hold is let go; an empty hold when they
  // would eat into the reserve.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        Reset();
        b_ = std::exchange(o.b_, nullptr);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Hold() { Reset(); }
    explicit operator bool() const { return b_ != nullptr; }
    void Reset();

   private:
    friend class DescriptorBudget;
    Hold(DescriptorBudget* b, size_t n) : b_(b), n_(n) {}
    DescriptorBudget* b_ = nullptr;
    size_t n_ = 0;
  };
  Hold Take(size_t n);
  size_t Free() const;
  // What forwarders may hold at once.
  size_t Share() const { return share_; }
  size_t Limit() const { return limit_; }
  size_t Reserve() const { return reserve_; }

  // The process's own, made once at start (null before: nothing is
  // bounded); it lives as long as the process.
  static DescriptorBudget* Process();
  static void SetProcess(DescriptorBudget* b);
  // Take on the process's budget; without one a hold that holds nothing.
  static Hold TakeProcess(size_t n);

 private:
  const size_t limit_, reserve_;
  const size_t share_;  // what forwarders may hold at once
  std::atomic<size_t> taken_{0};
};

}  // namespace pf
