/*
 * Connects to a server, reads its sshd settings and judges the two that decide whether an export
 * can work. CheckSSHDConfig opens the connection and passes it to LoadSSHDConfigCheckResult, which
 * runs one command and, if that fails, a second. Each command has its own parser; both fill a
 * keyword map that BuildSSHDConfigCheckResult turns into values and missing items. Keywords and
 * values are lower-cased on their way into the map, so the lookups there must use lower-case
 * names.
 */
#include "backend/ssher/sshd_check.h"

#include <cctype>
#include <sstream>

#include "backend/ssher/ssh.h"

namespace pf::ssher {

namespace {

constexpr std::string_view kWhite = " \t\n\r\v\f";
constexpr std::string_view kMarker = "__JVK_SSHD_FILE__";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The fields are views into s, so its text must outlive them. A run of white space is one
// separator: "a \t b" gives "a" and "b", and blank input gives no fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kWhite, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kWhite, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return out;
}

// Starts at index 1 to leave the keyword out, and puts single spaces between the rest: the fields
// "Key", "A" and "B" give "a b".
std::string JoinRest(const std::vector<std::string_view>& f) {
  std::string v;
  for (size_t i = 1; i < f.size(); ++i) {
    if (i > 1) v += ' ';
    v += f[i];
  }
  return Lower(v);
}

// Calls each on one line at a time, without its newline. The text "a\n" gives "a" and then an
// empty line, and empty text gives one empty line, so the callbacks have to cope with blanks.
template <class F>
void Lines(std::string_view s, F&& each) {
  while (true) {
    size_t nl = s.find('\n');
    each(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

SSHConfigIssue AllowTcpForwardingIssue(std::string_view actual) {
  return {"AllowTcpForwarding", "yes, all, or remote", DisplaySSHDValue(actual), "yes",
          "Remote TCP forwarding must be enabled."};
}

SSHConfigIssue GatewayPortsIssue(std::string_view actual) {
  return {"GatewayPorts", "yes or clientspecified", DisplaySSHDValue(actual), "yes",
          "Remote forwarded ports must be allowed to bind beyond loopback."};
}

}  // namespace

bool AllowsRemoteTCPForwarding(std::string_view value) {
  std::string v = Lower(Trim(value));
  return v == "yes" || v == "all" || v == "remote";
}

bool AllowsPublicGatewayPorts(std::string_view value) {
  std::string v = Lower(Trim(value));
  return v == "yes" || v == "clientspecified";
}

std::string DisplaySSHDValue(std::string_view value) {
  std::string_view v = Trim(value);
  return v.empty() ? "unset" : std::string(v);
}

SSHDConfigCheckResult BuildSSHDConfigCheckResult(const SSHDValues& values) {
  SSHDConfigCheckResult r;
  // A keyword that values lacks leaves its field empty. Neither check accepts an empty value, so
  // the setting is then reported as missing, with "unset" as its actual value.
  if (auto it = values.find("allowtcpforwarding"); it != values.end()) r.AllowTCPForwarding = it->second;
  if (auto it = values.find("gatewayports"); it != values.end()) r.GatewayPorts = it->second;
  if (!AllowsRemoteTCPForwarding(r.AllowTCPForwarding))
    r.MissingItems.push_back(AllowTcpForwardingIssue(r.AllowTCPForwarding));
  if (!AllowsPublicGatewayPorts(r.GatewayPorts)) r.MissingItems.push_back(GatewayPortsIssue(r.GatewayPorts));
  return r;
}

SSHDConfigCheckResult ParseSSHDConfigOutput(std::string_view output) {
  SSHDValues values;
  Lines(output, [&](std::string_view line) {
    auto f = Fields(Trim(line));
    // A keyword without a value is dropped here, which also covers the blank lines that Lines
    // passes on.
    if (f.size() < 2) return;
    values[Lower(f[0])] = JoinRest(f);
  });
  return BuildSSHDConfigCheckResult(values);
}

SSHDConfigCheckResult ParseSSHDConfigFileOutput(std::string_view output) {
  SSHDValues values;
  bool in_match = false;
  Lines(output, [&](std::string_view raw) {
    std::string_view line = Trim(raw);
    if (line.empty()) return;
    // The size test comes first, so that reading the character after the marker stays in range.
    // The required space keeps a longer word that merely begins with the marker from counting as
    // one.
    if (line.size() >= kMarker.size() + 1 && line.starts_with(kMarker) && line[kMarker.size()] == ' ') {
      in_match = false;  // a conditional block ends with its file
      return;
    }
    // Without a '#' find returns npos and substr keeps the whole line. A line that is all comment
    // is empty after this and goes no further.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) return;
    auto f = Fields(line);
    if (f.size() < 2) return;
    std::string key = Lower(f[0]);
    if (key == "match") {
      in_match = true;
      return;
    }
    if (in_match || key == "include") return;
    values[key] = JoinRest(f);
  });
  // sshd forwards unless told otherwise; only GatewayPorts defaults to a
  // value that does not allow the export.
  values.try_emplace("allowtcpforwarding", "yes");
  return BuildSSHDConfigCheckResult(values);
}

int SSHValidationError::StatusCode() const {
  if (Code == kSSHDConfigInvalid) return 422;
  if (Code == kSSHConnectionFailed || Code == kSSHDCheckUnavailable) return 502;
  return 500;
}

Error SSHValidationError::AsError() const { return Cause ? Error(Message, *Cause) : Error(Message); }

int StatusCode(const SSHValidationError* e) { return e ? e->StatusCode() : 500; }
std::string ErrorText(const SSHValidationError* e) { return e ? e->Message : std::string(); }

Json ToJson(const SSHConfigIssue& i) {
  Json j = Json::object();
  j["key"] = i.Key;
  j["expected"] = i.Expected;
  // Issues built by BuildSSHDConfigCheckResult always have this key, since DisplaySSHDValue turns
  // an empty value into "unset".
  if (!i.Actual.empty()) j["actual"] = i.Actual;
  if (!i.SuggestedValue.empty()) j["suggested_value"] = i.SuggestedValue;
  j["description"] = i.Description;
  return j;
}

Json ToJson(const SSHDConfigCheckResult& r) {
  // Starting from an object means that a result with nothing set is written as {} and not as null.
  Json j = Json::object();
  if (!r.CheckedWith.empty()) j["checked_with"] = r.CheckedWith;
  if (!r.AllowTCPForwarding.empty()) j["allow_tcp_forwarding"] = r.AllowTCPForwarding;
  if (!r.GatewayPorts.empty()) j["gateway_ports"] = r.GatewayPorts;
  if (!r.MissingItems.empty()) {
    Json items = Json::array();
    for (const auto& i : r.MissingItems) items.push_back(ToJson(i));
    j["missing_items"] = std::move(items);
  }
  return j;
}

Json ToJson(const SSHValidationError& e) {
  Json j = Json::object();
  j["code"] = e.Code;
  j["message"] = e.Message;
  if (e.Details) j["details"] = ToJson(*e.Details);
  return j;
}

asio::awaitable<std::expected<SSHDConfigCheckResult, SSHValidationError>> LoadSSHDConfigCheckResult(
    SSHConn& client, RunSSHCommandFn run) {
  auto t = co_await run(client, std::string(kSSHDTCommand));
  // Success of the first command settles the matter whatever it printed: output with no usable
  // line gives a result with both settings missing, and the files are not tried.
  if (t) {
    auto r = ParseSSHDConfigOutput(*t);
    // The parsers do not know where their text came from, so the source is recorded here.
    r.CheckedWith = kCheckedWithSSHDT;
    co_return r;
  }
  auto f = co_await run(client, std::string(kSSHDFileCommand));
  if (f) {
    auto r = ParseSSHDConfigFileOutput(*f);
    r.CheckedWith = kCheckedWithFile;
    co_return r;
  }
  // Both failures stay reachable through the cause.
  Error cause("sshd -T failed: " + t.error().Text() + "; sshd_config fallback failed: " + f.error().Text(),
              Error::Join(t.error(), f.error()));
  co_return std::unexpected(SSHValidationError{std::string(kSSHDCheckUnavailable),
                                               "Connected to the SSH server, but failed to read the active sshd "
                                               "configuration.",
                                               std::nullopt, cause});
}

asio::awaitable<SSHDCheck> CheckSSHDConfig(model::SSHItem si, Deps d) {
  auto conn = co_await d.openSSHConn(std::move(si));
  if (!conn) {
    co_return SSHDCheck{std::nullopt,
                        SSHValidationError{std::string(kSSHConnectionFailed), "Failed to connect to the SSH server.",
                                           std::nullopt, conn.error()}};
  }
  // Keeps the connection alive while the settings are read. It is closed before the outcome is
  // looked at, so that the failure path and the normal path both close it.
  SSHConnPtr client = *conn;
  auto loaded = co_await LoadSSHDConfigCheckResult(*client, std::move(d.runSSHCommand));
  (void)client->Close();
  if (!loaded) co_return SSHDCheck{std::nullopt, std::move(loaded.error())};
  // Copied and not moved, because loaded is read again below for its missing items and for the
  // error's details.
  SSHDCheck out{*loaded, std::nullopt};
  if (!loaded->MissingItems.empty())
    out.error = SSHValidationError{std::string(kSSHDConfigInvalid),
                                   "Remote sshd configuration does not allow the required SSH port forwarding "
                                   "settings.",
                                   *loaded, std::nullopt};
  co_return out;
}

}  // namespace pf::ssher
