// Paths and time limits of the SSH module, a value its users are given: the
// main program builds one, tests point theirs at temporary folders. The key
// file and the known-hosts file live beside the database file unless set
// otherwise.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pf::ssher {

inline constexpr std::string_view kKeyFileName = "ssh_credentials.key";
inline constexpr std::string_view kKnownHostsFileName = "ssh_known_hosts";

struct Settings {
  // 32 random bytes that encrypt stored credentials; never inside the
  // database. Empty: kKeyFileName beside the database file.
  std::string key_file;
  // Host keys of the servers this service has talked to (OpenSSH format).
  // Empty: kKnownHostsFileName beside the database file.
  std::string known_hosts_file;
  // Establishing the TCP connection.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Handshake, host-key check, login and the probe session, together.
  std::chrono::milliseconds login_timeout = std::chrono::seconds(30);
};

// The files of s, the defaults resolved (which needs the open database).
std::string KeyFilePath(const Settings& s);
std::string KnownHostsPath(const Settings& s);

}  // namespace pf::ssher
