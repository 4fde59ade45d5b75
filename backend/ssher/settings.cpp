#include "backend/ssher/settings.h"

#include <mutex>

namespace pf::ssher {

namespace {
std::mutex mu;
Settings& Current() {
  static Settings s;
  return s;
}
}  // namespace

Settings GetSettings() {
  std::lock_guard lk(mu);
  return Current();
}

void SetSettings(Settings s) {
  std::lock_guard lk(mu);
  Current() = std::move(s);
}

void UseDataDir(std::string_view dir) {
  std::string d(dir);
  if (!d.empty() && d.back() != '/') d += '/';
  std::lock_guard lk(mu);
  Current().key_file = d + "ssh_credentials.key";
  Current().known_hosts_file = d + "ssh_known_hosts";
}

}  // namespace pf::ssher
