// SSH connections to stored servers (libssh).
//
// Each connection has one owner thread that does everything with the libssh
// session: the login, then a loop that drives remote listeners, their
// channels and command sessions. libssh sessions are not thread-safe, so no
// other thread ever touches one; callers hand work to the owner and await
// it. The loop waits in poll(2) on the session's socket and on a wake-up
// descriptor, so Close ends it, and everything opened through it, at once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backend/ssher/settings.h"
#include "base/error.h"
#include "kelpwire/spec/net.h"

namespace pf::ssher {

namespace asio = boost::asio;

namespace detail {
struct Session;
}

// What a login needs; filled from a stored server row.
struct LoginSpec {
  uint64_t id = 0;  // the row id; 0 for a server that is not stored yet
  std::string user;
  std::string value;  // the password or the private key text, in clear
  std::string stype;  // "DIRECT_PSWD", "PRIVATE_KEY"; anything else offers no credential
  std::string server_ip;
  uint64_t server_port = 0;
};

// What a remote command left behind: standard output and standard error
// together in arrival order, and the failure (exit status, signal) if any.
struct CommandOutput {
  std::string output;
  std::optional<Error> failure;
};

// Connections a remote listener holds for its Accept. Each is confirmed
// only when it is taken, so until then the remote client's bytes stay with
// the server and it costs a few hundred bytes here; past the bound (the
// server's own listen backlog) a connection is refused and the server
// closes it.
inline constexpr size_t kMaxPendingChannels = 128;

class SSHConn {
 public:
  // Made by Connect around a logged-in session and its owner thread.
  SSHConn(std::shared_ptr<detail::Session> s, std::thread owner, std::string remote, std::string local);
  // Closes the connection and waits for its owner thread to finish.
  ~SSHConn();
  SSHConn(const SSHConn&) = delete;
  SSHConn& operator=(const SSHConn&) = delete;

  // Asks the server to listen on address ("host:port"; network "tcp",
  // "tcp4" or "tcp6") and returns a listener whose connections are SSH
  // channels. Closing the listener cancels the remote listening; closing
  // the connection ends every listener and channel opened through it.
  asio::awaitable<Result<kelpwire::spec::ListenerPtr>> Listen(std::string network, std::string address);
  // The same, waiting on the calling thread (for the blocking pool).
  Result<kelpwire::spec::ListenerPtr> ListenSync(const std::string& network, const std::string& address);

  // Runs command in a session of its own.
  asio::awaitable<Result<CommandOutput>> Exec(std::string command);

  // Ends the connection; a second call returns the closed-connection error.
  Status Close();

  const std::string& RemoteAddress() const { return remote_; }
  const std::string& LocalAddress() const { return local_; }

 private:
  std::shared_ptr<detail::Session> s_;
  std::thread owner_;
  std::string remote_, local_;
  std::atomic<bool> closed_{false};
};
using SSHConnPtr = std::shared_ptr<SSHConn>;

// Opens a logged-in connection: TCP within the connect limit, then the
// handshake with the host-key check, the login and one probe session within
// the login limit of st, host keys checked against st's known-hosts file. A
// key that cannot be parsed fails before any connection is made.
asio::awaitable<Result<SSHConnPtr>> Connect(LoginSpec spec, Settings st);
// The same, waiting on the calling thread (for the blocking pool).
Result<SSHConnPtr> ConnectSync(LoginSpec spec, Settings st);

}  // namespace pf::ssher
