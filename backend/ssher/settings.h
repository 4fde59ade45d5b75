// Paths and time limits of the SSH module. The defaults sit beside the
// database in the service's data directory; the main program moves them with
// UseDataDir, tests point them at temporary folders.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pf::ssher {

struct Settings {
  // 32 random bytes that encrypt stored credentials; never inside the database.
  std::string key_file = "/jvkapp/var/ssh_credentials.key";
  // Host keys of the servers this service has talked to (OpenSSH format).
  std::string known_hosts_file = "/jvkapp/var/ssh_known_hosts";
  // Establishing the TCP connection.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Handshake, host-key check, login and the probe session, together.
  std::chrono::milliseconds login_timeout = std::chrono::seconds(30);
};

// A copy of the settings in force.
Settings GetSettings();
void SetSettings(Settings s);
// Puts the key file and the known-hosts file into dir (the database's folder).
void UseDataDir(std::string_view dir);

}  // namespace pf::ssher
