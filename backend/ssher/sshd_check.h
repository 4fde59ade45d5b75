// Whether a server's sshd allows what an SSH export needs: remote TCP
// forwarding, and remotely forwarded ports bound beyond loopback.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/stored.h"
#include "backend/ssher/client.h"
#include "backend/ssher/ssh.h"
#include "base/error.h"
#include "base/json.h"

namespace pf::ssher {

// SSHValidationCode values.
inline constexpr std::string_view kSSHConnectionFailed = "SSH_CONNECTION_FAILED";
inline constexpr std::string_view kSSHDCheckUnavailable = "SSHD_CHECK_UNAVAILABLE";
inline constexpr std::string_view kSSHDConfigInvalid = "SSHD_CONFIG_INVALID";

inline constexpr std::string_view kCheckedWithSSHDT = "sshd -T";
inline constexpr std::string_view kCheckedWithFile = "/etc/ssh/sshd_config";

// The two remote commands: the settings in force, else the configuration
// files, each behind a marker line.
inline constexpr std::string_view kSSHDTCommand = "sshd -T 2>/dev/null || /usr/sbin/sshd -T 2>/dev/null";
inline constexpr std::string_view kSSHDFileCommand =
    "for f in /etc/ssh/sshd_config /etc/ssh/sshd_config.d/*.conf; do [ -f \"$f\" ] || continue; "
    "printf '__JVK_SSHD_FILE__ %s\\n' \"$f\"; cat \"$f\"; printf '\\n'; done";

struct SSHConfigIssue {
  std::string Key;
  std::string Expected;
  std::string Actual;  // as read, trimmed; "unset" when not found
  std::string SuggestedValue;
  std::string Description;
  bool operator==(const SSHConfigIssue&) const = default;
};

struct SSHDConfigCheckResult {
  std::string CheckedWith;
  std::string AllowTCPForwarding;  // lower-cased; empty when not found
  std::string GatewayPorts;
  std::vector<SSHConfigIssue> MissingItems;  // AllowTcpForwarding first
  bool operator==(const SSHDConfigCheckResult&) const = default;
};

struct SSHValidationError {
  std::string Code;
  std::string Message;  // what the caller shows; also the error's text
  std::optional<SSHDConfigCheckResult> Details;
  std::optional<Error> Cause;  // kept for logging, never written to JSON

  const std::string& Text() const { return Message; }
  const Error* Unwrap() const { return Cause ? &*Cause : nullptr; }
  // 422 for an invalid configuration, 502 for the two failures to find out,
  // 500 for anything else.
  int StatusCode() const;
  // As an error of the program's own kind: Message, with Cause as its cause.
  Error AsError() const;
};

// StatusCode of an error that may be absent (500 then).
int StatusCode(const SSHValidationError* e);
// Message, or "" without an error.
std::string ErrorText(const SSHValidationError* e);

Json ToJson(const SSHConfigIssue& i);
Json ToJson(const SSHDConfigCheckResult& r);
Json ToJson(const SSHValidationError& e);

// The outcome of a check: a result when the settings could be read, an
// error when they could not or do not allow the export (both then).
struct SSHDCheck {
  std::optional<SSHDConfigCheckResult> result;
  std::optional<SSHValidationError> error;
};

// Logs in with si (through d.openSSHConn), reads the settings and judges
// them.
asio::awaitable<SSHDCheck> CheckSSHDConfig(model::SSHItem si, Deps d);

// Reads the settings over client (through run): "sshd -T", else the
// configuration files.
asio::awaitable<std::expected<SSHDConfigCheckResult, SSHValidationError>> LoadSSHDConfigCheckResult(
    SSHConn& client, RunSSHCommandFn run);

using SSHDValues = std::map<std::string, std::string>;  // lower-cased keyword -> lower-cased value

// "keyword value..." lines as "sshd -T" prints them; a later line wins.
SSHDConfigCheckResult ParseSSHDConfigOutput(std::string_view output);
// The configuration files behind their marker lines: comments cut, Match
// blocks skipped to the end of their file, Include not followed, the last
// value read wins. An AllowTcpForwarding that no file sets is sshd's own
// default, "yes".
SSHDConfigCheckResult ParseSSHDConfigFileOutput(std::string_view output);
SSHDConfigCheckResult BuildSSHDConfigCheckResult(const SSHDValues& values);

bool AllowsRemoteTCPForwarding(std::string_view value);  // yes, all, remote
bool AllowsPublicGatewayPorts(std::string_view value);   // yes, clientspecified
// Trimmed, or "unset" when empty.
std::string DisplaySSHDValue(std::string_view value);

}  // namespace pf::ssher
