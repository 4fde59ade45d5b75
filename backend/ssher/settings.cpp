/*
 * Resolves the two file paths: one set in the settings is returned as it stands, an empty one
 * becomes a fixed name in the database file's folder.
 */
#include "backend/ssher/settings.h"

#include <filesystem>

#include "backend/db/db.h"

namespace pf::ssher {

namespace {
std::string BesideDatabase(std::string_view name) {
  return (std::filesystem::path(db::DB().Path()).parent_path() / name).string();
}
}  // namespace

std::string KeyFilePath(const Settings& s) { return s.key_file.empty() ? BesideDatabase(kKeyFileName) : s.key_file; }

std::string KnownHostsPath(const Settings& s) {
  return s.known_hosts_file.empty() ? BesideDatabase(kKnownHostsFileName) : s.known_hosts_file;
}

}  // namespace pf::ssher
