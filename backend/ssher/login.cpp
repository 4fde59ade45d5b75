#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/ssher/known_hosts.h"
#include "backend/ssher/session.h"
#include "base/log.h"
#include "kelpwire/spec/address.h"

namespace pf::ssher {

namespace detail {

namespace {

Error Errno(std::string_view op) { return Error::FromCode(std::error_code(errno, std::generic_category()), op); }

std::string Ms(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  return kelpwire::spec::JoinHostPort(host, static_cast<uint16_t>(std::stoi(serv)));
}

// A non-blocking TCP connection to host:port, established before deadline.
Result<UniqueFd> DialTcp(const std::string& host, uint64_t port, Clock::time_point deadline,
                         std::chrono::milliseconds limit) {
  std::string op = "dial tcp " + (port <= 65535 ? kelpwire::spec::JoinHostPort(host, static_cast<uint16_t>(port))
                                                : host + ":" + std::to_string(port));
  if (port > 65535) return Fail(op + ": invalid port");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) return Fail(op + ": lookup " + host + ": " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    const int fd = sock.Get();
    if (!sock) {
      last = Errno(op + ": socket");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          // Same wording as every other dial of the platform that runs out of time.
          return Fail(Error::Timeout(op + ": i/o timeout (no connection within " + Ms(limit) + ")"));
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n > 0 || (n < 0 && errno != EINTR)) break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      // Connected only when the socket has a peer; a failed poll leaves none.
      if (soerr == 0) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) soerr = errno;
      }
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return sock;
    }
    last = Errno(op + ": connect");
  }
  return Fail(last.value_or(Error(op + ": no address")));
}

int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

Result<KeyPtr> ParsePrivateKey(const std::string& text) {
  bool asked = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, RefusePassphrase, &asked, &key);
  if (rc == SSH_OK && key != nullptr) return KeyPtr(key);
  if (asked || text.find("ENCRYPTED") != std::string::npos)
    return Fail("ssh: this private key is passphrase protected");
  return Fail("ssh: no key found");
}

std::string HostKeyAlgorithms(const std::vector<HostKey>& keys) {
  std::string out;
  auto add = [&](std::string_view a) {
    if (out.find(a) != std::string::npos) return;
    if (!out.empty()) out += ',';
    out += a;
  };
  for (const auto& k : keys) {
    if (k.type == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(k.type);
    }
  }
  return out;
}

Result<HostKey> ServerHostKey(ssh_session ssh) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(ssh, &key) != SSH_OK || key == nullptr)
    return Fail(std::string("ssh: server host key unavailable: ") + ssh_get_error(ssh));
  KeyPtr guard(key);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return Fail("ssh: cannot encode host key");
  HostKey hk{ssh_key_type_to_char(ssh_key_type(key)), b64};
  ssh_string_free_char(b64);
  return hk;
}

std::once_flag ssh_init_once;

// The key of a key login, parsed before any connection is made; null for
// the other logins.
Result<KeyPtr> LoadKey(const LoginSpec& spec) {
  if (spec.stype != "PRIVATE_KEY") return KeyPtr();
  return ParsePrivateKey(spec.value);
}

// The one time budget of the handshake, the login and the probe. libssh
// bounds each blocking call by its timeout option, so every step is armed
// with what is left of the budget.
class LoginBudget {
 public:
  LoginBudget(std::string server, std::chrono::milliseconds limit)
      : server_(std::move(server)), limit_(limit), deadline_(Clock::now() + limit) {}

  // False once the budget is spent.
  bool Arm(ssh_session ssh) const {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    // libssh cuts its timeout to whole milliseconds and counts it from its
    // own clock reading: a few milliseconds over, its timeout cannot end a
    // step before the budget has, so a spent budget always reads as one.
    left = std::chrono::ceil<std::chrono::milliseconds>(left) + std::chrono::milliseconds(5);
    long sec = static_cast<long>(left.count() / 1000000), usec = static_cast<long>(left.count() % 1000000);
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    return true;
  }
  Error TimedOut() const {
    return Error::Timeout("ssh: handshake and login with " + server_ + " did not finish within " + Ms(limit_));
  }
  // e, or the timeout when a step failed because the budget ran out.
  Error Or(Error e) const { return Clock::now() >= deadline_ ? TimedOut() : std::move(e); }

 private:
  std::string server_;
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
};

// What the known-hosts file says of a server.
struct KnownHost {
  std::string name;  // "[ip]:port"
  std::string file;
  std::vector<HostKey> keys;  // none for a server met for the first time
};

Result<KnownHost> LookupKnownHost(const LoginSpec& spec, const Settings& st) {
  KnownHost k{KnownHostsName(spec.server_ip, spec.server_port), KnownHostsPath(st), {}};
  auto recorded = LookupHostKeys(k.file, k.name);
  if (!recorded) return Fail(Wrap(recorded.error(), "ssh: known hosts"));
  k.keys = std::move(*recorded);
  return k;
}

void SetOptions(ssh_session ssh, const LoginSpec& spec, const KnownHost& known) {
  int off = 0, on = 1;
  unsigned int port = static_cast<unsigned int>(spec.server_port);
  // No user or system OpenSSH configuration: a stored server means exactly
  // what its row says. The ssh dir is set so libssh never expands "~".
  ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(ssh, SSH_OPTIONS_SSH_DIR, "/nonexistent");
  ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ssh, SSH_OPTIONS_HOST, spec.server_ip.c_str());
  ssh_options_set(ssh, SSH_OPTIONS_PORT, &port);
  ssh_options_set(ssh, SSH_OPTIONS_USER, spec.user.c_str());
  ssh_options_set(ssh, SSH_OPTIONS_NODELAY, &on);
  if (!known.keys.empty()) {
    // Negotiate the kind of key that was recorded, so a server with several
    // host keys is compared against the right one.
    std::string algs = HostKeyAlgorithms(known.keys);
    ssh_options_set(ssh, SSH_OPTIONS_HOSTKEYS, algs.c_str());
  }
}

// The key exchange; returns the host key the server presented, which must
// be one of those recorded for it.
Result<HostKey> Handshake(Session& s, const KnownHost& known, const LoginBudget& budget) {
  if (ssh_connect(s.ssh) != SSH_OK) return Fail(budget.Or(s.SshErr("handshake failed")));
  auto presented = ServerHostKey(s.ssh);
  if (!presented) return Fail(budget.Or(presented.error()));
  bool ok = known.keys.empty();
  for (const auto& k : known.keys) ok = ok || k == *presented;
  if (!ok)
    return Fail("ssh: handshake failed: the host key of SSH server " + known.name + " has changed: it presented a " +
                presented->type + " key that differs from the one recorded in " + known.file +
                "; the connection was refused. If the server's key was changed on purpose, remove its line from "
                "that file");
  return presented;
}

Status Authenticate(Session& s, const LoginSpec& spec, ssh_key key, const LoginBudget& budget) {
  if (!budget.Arm(s.ssh)) return Fail(budget.TimedOut());
  int rc;
  std::string method;
  if (spec.stype == "DIRECT_PSWD") {
    method = "password";
    rc = ssh_userauth_password(s.ssh, nullptr, spec.value.c_str());
  } else if (spec.stype == "PRIVATE_KEY") {
    method = "publickey";
    rc = ssh_userauth_publickey(s.ssh, nullptr, key);
  } else {
    method = "none";
    rc = ssh_userauth_none(s.ssh, nullptr);
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Fail(budget.Or(s.SshErr("login failed")));
  return Fail(budget.Or(Error("ssh: unable to authenticate as user " + spec.user + " with method " + method +
                              (rc == SSH_AUTH_PARTIAL ? ": the server asks for further methods" : ": access denied"))));
}

// One session opened and closed: the server grants sessions to this login.
Status ProbeSession(Session& s, const LoginBudget& budget) {
  if (!budget.Arm(s.ssh)) return Fail(budget.TimedOut());
  ssh_channel probe = ssh_channel_new(s.ssh);
  if (probe == nullptr || ssh_channel_open_session(probe) != SSH_OK) {
    Error e = s.SshErr("could not open a session");
    if (probe) ssh_channel_free(probe);
    return Fail(budget.Or(std::move(e)));
  }
  ssh_channel_close(probe);
  ssh_channel_free(probe);
  return {};
}

// A server met for the first time: the key it presented is the one trusted
// from now on.
Status RememberHostKey(const LoginSpec& spec, const KnownHost& known, const HostKey& presented) {
  if (auto r = RecordHostKey(known.file, known.name, presented); !r)
    return Fail(Wrap(r.error(), "ssh: record host key of " + known.name));
  if (spec.id != 0)
    log::GetLogger("ssh")->Warn(
        "recorded the host key of a stored ssh server on its first connection",
        {log::F("server", known.name), log::F("id", spec.id), log::F("key_type", presented.type)});
  return {};
}

}  // namespace

Result<std::pair<std::string, std::string>> Session::Open(const LoginSpec& spec, const Settings& st) {
  std::call_once(ssh_init_once, [] { ssh_init(); });
  auto key = LoadKey(spec);
  if (!key) return Fail(key.error());

  auto fd = DialTcp(spec.server_ip, spec.server_port, Clock::now() + st.connect_timeout, st.connect_timeout);
  if (!fd) return Fail(fd.error());
  std::string remote = SockName(fd->Get(), true), local = SockName(fd->Get(), false);
  server = remote;
  const LoginBudget budget(server, st.login_timeout);

  ssh = ssh_new();
  if (ssh == nullptr) return Fail("ssh: out of memory");
  auto known = LookupKnownHost(spec, st);
  if (!known) return Fail(known.error());
  SetOptions(ssh, spec, *known);
  if (!budget.Arm(ssh)) return Fail(budget.TimedOut());
  sock = std::move(*fd);
  socket_t handed = sock.Get();
  ssh_options_set(ssh, SSH_OPTIONS_FD, &handed);

  auto presented = Handshake(*this, *known, budget);
  if (!presented) return Fail(presented.error());
  if (auto r = Authenticate(*this, spec, key->get(), budget); !r) return Fail(r.error());
  if (auto r = ProbeSession(*this, budget); !r) return Fail(r.error());
  if (known->keys.empty()) {
    if (auto r = RememberHostKey(spec, *known, *presented); !r) return Fail(r.error());
  }

  log::GetLogger("ssh")->Debug("client remote,local", {log::F("r", remote), log::F("a", local)});
  ssh_set_blocking(ssh, 0);
  ssh_set_counters(ssh, &sock_counter, &raw_counter);
  return std::make_pair(remote, local);
}

}  // namespace detail

}  // namespace pf::ssher
