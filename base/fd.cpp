/*
 * Reads and raises the process's open-file limit, counts open descriptors, reads a bounded file
 * and shares descriptors out through a budget. A hold comes from Take or TakeProcess and gives its
 * count back in Reset, which its destructor also calls. Until SetProcess stores a budget,
 * TakeProcess falls back to gUnbounded, which counts nothing.
 */
#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace pf {

namespace {
// Reads errno, so it has to run straight after the call that failed.
Error LimitError(std::string_view op) { return Error::FromCode(std::error_code(errno, std::system_category()), op); }
}  // namespace

Result<FileLimit> GetFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(LimitError("getrlimit"));
  return FileLimit{static_cast<size_t>(rl.rlim_cur), static_cast<size_t>(rl.rlim_max)};
}

Result<FileLimit> RaiseFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(LimitError("getrlimit"));
  FileLimit before{static_cast<size_t>(rl.rlim_cur), static_cast<size_t>(rl.rlim_max)};
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(LimitError("setrlimit"));
  }
  return before;
}

size_t OpenDescriptorCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  size_t n = 0;
  // The entries "." and ".." are not descriptors and are left out.
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max, std::chrono::milliseconds limit) {
  auto sys = [&](std::string_view op) {
    return Error::FromCode(std::error_code(errno, std::system_category()), std::string(op) + " " + path);
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(sys("open"));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(sys("stat"));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  auto tooLarge = [&] { return Fail("read " + path + ": larger than " + std::to_string(max) + " bytes"); };
  // An early refusal by the recorded size; the check in the loop still holds when the file grows
  // during the read.
  if (static_cast<uint64_t>(st.st_size) > max) return tooLarge();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sys("read"));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so out passes max by at most one buffer before the read is given
    // up.
    if (out.size() > max) return tooLarge();
    if (std::chrono::steady_clock::now() > deadline)
      return Fail("read " + path + ": took longer than " + std::to_string(limit.count()) + " ms");
  }
}

namespace {
std::atomic<DescriptorBudget*> gBudget{nullptr};
// Stands for a hold taken without a budget: it holds nothing.
DescriptorBudget gUnbounded(SIZE_MAX, 0);
}  // namespace

// With limit 1024 and 10 in use, the reserve is 102 and the share 912; with 1000 in use the share
// is 0 instead of wrapping round. share_ is computed from reserve_, which must stay declared
// before it.
DescriptorBudget::DescriptorBudget(size_t limit, size_t inUse)
    : limit_(limit), reserve_(ReserveFor(limit)), share_(limit > reserve_ + inUse ? limit - reserve_ - inUse : 0) {}

DescriptorBudget::Hold DescriptorBudget::Take(size_t n) {
  // A hold of 0 still tests true, so the caller goes on as if admitted, and Reset has nothing to
  // subtract.
  if (this == &gUnbounded) return Hold(this, 0);
  size_t cur = taken_.load(std::memory_order_relaxed);
  do {
    // taken_ never passes share_, so the subtraction cannot wrap. A failed exchange reloads cur,
    // and the test runs again on the new count.
    if (n > share_ - cur) return Hold();
  } while (!taken_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return Hold(this, n);
}

void DescriptorBudget::Hold::Reset() {
  if (b_ && n_) b_->taken_.fetch_sub(n_, std::memory_order_relaxed);
  b_ = nullptr;
  n_ = 0;
}

size_t DescriptorBudget::Free() const { return share_ - taken_.load(std::memory_order_relaxed); }

DescriptorBudget* DescriptorBudget::Process() { return gBudget.load(std::memory_order_acquire); }
// Pairs with the acquire load in Process: a thread that sees the pointer also sees the budget
// fully built.
void DescriptorBudget::SetProcess(DescriptorBudget* b) { gBudget.store(b, std::memory_order_release); }

DescriptorBudget::Hold DescriptorBudget::TakeProcess(size_t n) {
  DescriptorBudget* b = Process();
  return (b ? b : &gUnbounded)->Take(n);
}

}  // namespace pf
