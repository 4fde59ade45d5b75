/*
 * Turns a stored server into a login, and narrows the outcome of a command to either its trimmed
 * text or one error that carries whatever the command printed.
 */
#include "backend/ssher/ssh.h"

namespace pf::ssher {

namespace {
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

LoginSpec LoginFor(const model::SSHItem& si) {
  return LoginSpec{si.Model.ID, si.User, si.Value, si.SType, si.ServerIP, si.ServerPort};
}

asio::awaitable<Result<SSHConnPtr>> ConnectSSH(model::SSHItem si, Settings st) {
  LoginSpec spec = LoginFor(si);
  // Must come after LoginFor: the other order would hand the login a credential of zero bytes.
  std::fill(si.Value.begin(), si.Value.end(), '\0');
  co_return co_await Connect(std::move(spec), std::move(st));
}

asio::awaitable<Result<std::string>> RunSSHCommand(SSHConn& client, std::string command) {
  auto r = co_await client.Exec(std::move(command));
  if (!r) co_return Fail(r.error());
  // Trimming comes before the emptiness test, so a failed command that printed only blanks or
  // newlines counts as one without output.
  std::string out(TrimSpace(r->output));
  if (!r->failure) co_return out;
  if (out.empty()) co_return Fail(*r->failure);
  co_return Fail(Error(r->failure->Text() + ": " + out, *r->failure));
}

Deps DefaultDeps(Settings st) {
  Deps d;
  d.openSSHConn = [st = std::move(st)](model::SSHItem si) { return ConnectSSH(std::move(si), st); };
  return d;
}

}  // namespace pf::ssher
