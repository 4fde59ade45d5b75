/*
 * Looks up and records server host keys in a text file. Both operations read the whole file and
 * filter it by name through Parse. Recording holds a mutex across the read, the duplicate check
 * and the replacement by rename; lookups take no lock, since an open finds either the old file or
 * the new one.
 */
#include "backend/ssher/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/fd.h"

namespace pf::ssher {

namespace {

// Without this lock two threads could read the same old text and the later rename would drop the
// other's key; they would also share one temporary file name, which differs only by process id.
std::mutex write_mu;

Error SysErr(std::string_view op, const std::string& path) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), std::string(op) + " " + path);
}

Result<std::string> ReadAll(const std::string& file, bool& exists) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  exists = static_cast<bool>(fd);
  if (!exists) {
    if (errno == ENOENT) return std::string();
    return Fail(SysErr("open", file));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysErr("read", file));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Compares whole comma-separated entries, with no wildcards. For hosts "a,b" and name "b", "a"
// fails, two characters are removed and the remaining "b" matches.
bool NameMatches(std::string_view hosts, std::string_view name) {
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    if (hosts.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<HostKey> Parse(std::string_view text, std::string_view name) {
  std::vector<HostKey> keys;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hosts, type, blob;
    if (!(fields >> hosts) || hosts.starts_with('#') || hosts.starts_with('@')) continue;
    if (!(fields >> type >> blob)) continue;
    if (NameMatches(hosts, name)) keys.push_back({type, blob});
  }
  return keys;
}

}  // namespace

std::string KnownHostsName(std::string_view server_ip, uint64_t server_port) {
  return "[" + std::string(server_ip) + "]:" + std::to_string(server_port);
}

Result<std::vector<HostKey>> LookupHostKeys(const std::string& file, std::string_view name) {
  bool exists = false;
  auto text = ReadAll(file, exists);
  if (!text) return Fail(text.error());
  return Parse(*text, name);
}

Status RecordHostKey(const std::string& file, std::string_view name, const HostKey& key) {
  std::lock_guard lk(write_mu);
  bool exists = false;
  auto text = ReadAll(file, exists);
  if (!text) return Fail(text.error());
  // Only an identical type and blob counts as a duplicate; a different key for the same name is
  // added beside the old one.
  for (const auto& k : Parse(*text, name))
    if (k == key) return {};
  std::string out = *text;
  // If the last line lacks its newline, the new entry would otherwise run into it.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += std::string(name) + " " + key.type + " " + key.base64 + "\n";

  std::string tmp = file + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysErr("create", tmp));
  // The mode given to open applies only to a newly created file, so fchmod also covers a leftover
  // temporary one. The fsync comes before the rename so the new name never points at unsynced
  // contents.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
            ::fsync(fd) == 0;
  Error err = ok ? Error() : SysErr("write", tmp);
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = SysErr("rename", file);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return {};
}

}  // namespace pf::ssher
