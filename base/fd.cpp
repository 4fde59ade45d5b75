#include "base/fd.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace pf {

namespace {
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
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

}  // namespace pf
