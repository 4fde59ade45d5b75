// The service's own known-hosts file: OpenSSH format, mode 0600, one line
// per server key, keyed "[server_ip]:server_port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pf::ssher {

struct HostKey {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string base64;  // the public key blob
  bool operator==(const HostKey&) const = default;
};

// "[server_ip]:server_port", also for port 22.
std::string KnownHostsName(std::string_view server_ip, uint64_t server_port);

// The keys recorded for name; a missing file records nothing.
Result<std::vector<HostKey>> LookupHostKeys(const std::string& file, std::string_view name);

// Adds the key for name unless it is there already. The file is replaced as
// a whole (temporary file and rename), so readers see the old or the new one.
Status RecordHostKey(const std::string& file, std::string_view name, const HostKey& key);

}  // namespace pf::ssher
