// Opening connections to stored servers and running commands on them, and
// the routines the sshd check goes through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "backend/model/stored.h"
#include "backend/ssher/client.h"
#include "base/error.h"

namespace pf::ssher {

LoginSpec LoginFor(const model::SSHItem& si);

// A logged-in connection to the server of si (see Connect).
asio::awaitable<Result<SSHConnPtr>> ConnectSSH(model::SSHItem si, Settings st);

// Runs command in a new session and returns its combined output, trimmed.
// A failed command with output fails with "<error>: <output>", wrapping the
// command's error; without output, with the error itself.
asio::awaitable<Result<std::string>> RunSSHCommand(SSHConn& client, std::string command);

using OpenSSHConnFn = std::function<asio::awaitable<Result<SSHConnPtr>>(model::SSHItem)>;
using RunSSHCommandFn = std::function<asio::awaitable<Result<std::string>>(SSHConn&, std::string)>;

// The routines of the sshd check; tests replace them.
struct Deps {
  OpenSSHConnFn openSSHConn;
  RunSSHCommandFn runSSHCommand = RunSSHCommand;
};
// openSSHConn is ConnectSSH with st.
Deps DefaultDeps(Settings st);

}  // namespace pf::ssher
