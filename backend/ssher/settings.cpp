#include "backend/ssher/settings.h"

#include <filesystem>
#include <mutex>

#include "backend/db/db.h"

namespace pf::ssher {

namespace {
std::mutex mu;
Settings& Current() {
  static Settings s;
  return s;
}

std::string BesideDatabase(std::string_view name) {
  return (std::filesystem::path(db::DB().Path()).parent_path() / name).string();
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
  std::filesystem::path d(dir);
  std::lock_guard lk(mu);
  Current().key_file = (d / kKeyFileName).string();
  Current().known_hosts_file = (d / kKnownHostsFileName).string();
}

std::string KeyFilePath(const Settings& s) { return s.key_file.empty() ? BesideDatabase(kKeyFileName) : s.key_file; }

std::string KnownHostsPath(const Settings& s) {
  return s.known_hosts_file.empty() ? BesideDatabase(kKnownHostsFileName) : s.known_hosts_file;
}

}  // namespace pf::ssher
