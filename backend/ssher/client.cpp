#include "backend/ssher/client.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/log/log.h"
#include "backend/ssher/known_hosts.h"
#include "backend/ssher/settings.h"
#include "kelpwire/spec/address.h"

namespace pf::ssher {

namespace detail {

using kelpwire::spec::Addr;
using kelpwire::spec::ConnPtr;
using kelpwire::spec::ListenerPtr;
using Clock = std::chrono::steady_clock;

// A type-erased completion handler: resumes the awaiting coroutine on its
// own executor. Dropping one unfired completes it with the closed error, so
// no awaiting task is ever left hanging when the owner loop goes away.
template <class R>
class Completion {
 public:
  Completion() = default;
  template <class H>
  explicit Completion(H h) {
    auto work = asio::make_work_guard(asio::get_associated_executor(h));
    fn_ = [h = std::move(h), work = std::move(work)](R r) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    };
  }
  // Runs fn on the thread that completes (the owner), for blocking callers.
  static Completion Inline(std::move_only_function<void(R)> fn) {
    Completion c;
    c.fn_ = std::move(fn);
    return c;
  }
  Completion(Completion&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Completion& operator=(Completion&& o) noexcept {
    if (this != &o) {
      Drop();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  ~Completion() { Drop(); }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(R r) {
    auto f = std::exchange(fn_, nullptr);
    if (f) f(std::move(r));
  }

 private:
  void Drop() {
    if (fn_) (*this)(R(std::unexpect, Error::Closed()));
  }
  std::move_only_function<void(R)> fn_;
};

template <class R, class Init>
asio::awaitable<R> Await(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, Init init) { init(Completion<R>(std::move(handler))); }, asio::use_awaitable, std::move(init));
}

// The same for a thread that may block (the blocking pool).
template <class R, class Init>
R Block(Init init) {
  std::promise<R> p;
  auto f = p.get_future();
  init(Completion<R>::Inline([&p](R r) { p.set_value(std::move(r)); }));
  return f.get();
}

// Detaches rather than terminating when dropped unjoined (the awaiting task
// vanished during a login); the thread then finishes on its own.
class OwnerThread {
 public:
  OwnerThread() = default;
  explicit OwnerThread(std::thread t) : t_(std::move(t)) {}
  OwnerThread(OwnerThread&&) = default;
  OwnerThread& operator=(OwnerThread&& o) noexcept {
    Release();
    t_ = std::move(o.t_);
    return *this;
  }
  ~OwnerThread() { Release(); }
  std::thread Take() { return std::move(t_); }
  void Join() {
    if (!t_.joinable()) return;
    if (t_.get_id() == std::this_thread::get_id())
      t_.detach();
    else
      t_.join();
  }

 private:
  void Release() {
    if (t_.joinable()) t_.detach();
  }
  std::thread t_;
};

struct ReadOp {
  size_t want = 0;
  Completion<Result<size_t>> done;
};
struct WriteOp {
  size_t off = 0;
  Completion<Result<size_t>> done;
};

// One forwarded channel. Owner thread only, except the two buffers: the
// owner never touches a caller's memory, so a caller that goes away with an
// operation pending leaves nothing dangling. rbuf is the caller's to copy
// from once its read completed; wbuf the caller's to fill before it starts
// a write. One read and one write at a time keep the hand-over ordered.
struct Chan {
  std::vector<uint8_t> rbuf, wbuf;
  ssh_channel ch = nullptr;
  std::optional<ReadOp> rd;
  std::optional<WriteOp> wr;
  bool eof_wanted = false;
  bool eof_sent = false;
  bool at_eof = false;
};
using ChanPtr = std::shared_ptr<Chan>;

struct PendingAccept {
  Completion<Result<ConnPtr>> done;
  asio::any_io_executor ex;
};

// One remote listener. Owner thread only.
struct Listening {
  std::string host;
  int port = 0;
  std::deque<std::pair<ChanPtr, Addr>> backlog;  // channel and its originator
  std::optional<PendingAccept> accept;
  bool closed = false;
};
using ListeningPtr = std::shared_ptr<Listening>;

// A global request; one is in flight at a time (libssh keeps one state).
struct GlobalReq {
  bool listen = true;
  std::string host;
  int port = 0;
  Completion<Result<ListenerPtr>> done;
};

// A command session. Owner thread only.
struct Cmd {
  enum Phase { kOpen, kExec, kRead, kStatus, kDone } phase = kOpen;
  ssh_channel ch = nullptr;
  std::string command;
  std::string out;
  bool out_eof = false, err_eof = false;
  Completion<Result<CommandOutput>> done;
};
using CmdPtr = std::shared_ptr<Cmd>;

struct Session;
using Job = std::move_only_function<void(Session&)>;

class ChannelConn;
class RemoteListener;

struct Session : std::enable_shared_from_this<Session> {
  Session() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Session() {
    if (wake >= 0) ::close(wake);
  }

  // Queues work for the owner; false (and the job dropped) once it is gone.
  bool Post(Job j) {
    {
      std::lock_guard lk(mu);
      if (ended) return false;
      jobs.push_back(std::move(j));
    }
    Wake();
    return true;
  }
  void RequestStop() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    Wake();
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Owner thread only, below.
  void Main(LoginSpec spec, Settings st, Completion<Result<std::pair<std::string, std::string>>> done);
  Result<std::pair<std::string, std::string>> Open(const LoginSpec& spec, const Settings& st);
  void Loop();
  bool RunJobs();
  bool Pass();
  bool StepGlobal();
  bool StepCmd(Cmd& c);
  bool StepChan(Chan& c);
  bool AcceptChannels();
  void CheckAlive();
  void FailAll(const Error& e);
  void Teardown();
  void FinishCmd(Cmd& c, Result<CommandOutput> r);
  void FreeChannel(ssh_channel& ch, bool send_close);
  Error SshErr(std::string_view what) const;
  Error Gone() const { return dead ? *dead : Error::Closed(); }
  bool Usable() const { return ssh != nullptr && !dead; }

  void StartRead(const ChanPtr& c, size_t want, Completion<Result<size_t>> done);
  void StartWrite(const ChanPtr& c, Completion<Result<size_t>> done);
  void CloseChan(const ChanPtr& c);
  void StartAccept(const ListeningPtr& l, asio::any_io_executor ex, Completion<Result<ConnPtr>> done);
  void CloseListening(const ListeningPtr& l);
  void StartListen(std::string host, int port, Completion<Result<ListenerPtr>> done);
  void StartCmd(std::string command, Completion<Result<CommandOutput>> done);
  ConnPtr MakeConn(const ChanPtr& c, const Listening& l, const Addr& from, const asio::any_io_executor& ex);

  const int wake;
  ssh_session ssh = nullptr;
  int sock = -1;  // the TCP connection; libssh never closes a socket it was handed
  std::string server;  // "host:port", for texts
  ssh_counter_struct sock_counter{};
  ssh_counter_struct raw_counter{};

  std::mutex mu;
  std::vector<Job> jobs;
  bool stop = false;
  bool ended = false;

  std::optional<Error> dead;
  std::list<ChanPtr> chans;
  std::map<int, ListeningPtr> listeners;
  std::deque<GlobalReq> greqs;
  std::list<CmdPtr> cmds;
};

// ---------------------------------------------------------------------------
// Stream and listener views for the rest of the program.

class ChannelConn final : public kelpwire::spec::Conn {
 public:
  static constexpr size_t kMaxIo = 256 * 1024;

  ChannelConn(std::shared_ptr<Session> s, ChanPtr c, asio::any_io_executor ex, Addr local, Addr remote)
      : s_(std::move(s)), c_(std::move(c)), ex_(std::move(ex)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~ChannelConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_.load()) co_return Fail(Error::Closed());
    if (buf.empty()) co_return size_t{0};
    size_t want = std::min<size_t>(buf.size(), kMaxIo);
    auto init = [s = s_, c = c_, want](Completion<Result<size_t>> done) {
      s->Post([c, want, done = std::move(done)](Session& s) mutable { s.StartRead(c, want, std::move(done)); });
    };
    auto n = co_await Await<Result<size_t>>(std::move(init));
    if (n && *n > 0) std::copy_n(c_->rbuf.data(), *n, buf.data());
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_.load()) co_return Fail(Error::Closed());
    if (buf.empty()) co_return size_t{0};
    c_->wbuf.assign(buf.begin(), buf.end());
    auto init = [s = s_, c = c_](Completion<Result<size_t>> done) {
      s->Post([c, done = std::move(done)](Session& s) mutable { s.StartWrite(c, std::move(done)); });
    };
    co_return co_await Await<Result<size_t>>(std::move(init));
  }
  bool CloseWrite() override {
    if (closed_.load()) return false;
    return s_->Post([c = c_](Session&) { c->eof_wanted = true; });
  }
  Status Close() override {
    if (closed_.exchange(true)) return Fail(Error::Closed());
    s_->Post([c = c_](Session& s) { s.CloseChan(c); });
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::shared_ptr<Session> s_;
  ChanPtr c_;
  asio::any_io_executor ex_;
  Addr local_, remote_;
  std::atomic<bool> closed_{false};
};

class RemoteListener final : public kelpwire::spec::Listener {
 public:
  RemoteListener(std::shared_ptr<Session> s, ListeningPtr l, Addr addr)
      : s_(std::move(s)), l_(std::move(l)), addr_(std::move(addr)) {}
  ~RemoteListener() override { (void)Close(); }

  asio::awaitable<Result<ConnPtr>> Accept() override {
    if (closed_.load()) co_return Fail(Error::Closed());
    auto ex = co_await asio::this_coro::executor;
    auto init = [s = s_, l = l_, ex](Completion<Result<ConnPtr>> done) {
      s->Post([l, ex, done = std::move(done)](Session& s) mutable { s.StartAccept(l, ex, std::move(done)); });
    };
    co_return co_await Await<Result<ConnPtr>>(std::move(init));
  }
  Status Close() override {
    if (closed_.exchange(true)) return Fail(Error::Closed());
    s_->Post([l = l_](Session& s) { s.CloseListening(l); });
    return {};
  }
  Addr Address() const override { return addr_; }

 private:
  std::shared_ptr<Session> s_;
  ListeningPtr l_;
  Addr addr_;
  std::atomic<bool> closed_{false};
};

// ---------------------------------------------------------------------------
// Login.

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
Result<int> DialTcp(const std::string& host, uint64_t port, Clock::time_point deadline, std::chrono::milliseconds limit) {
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
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errno(op + ": socket");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          ::close(fd);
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
      return fd;
    }
    last = Errno(op + ": connect");
    ::close(fd);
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

}  // namespace

Error Session::SshErr(std::string_view what) const {
  const char* e = ssh ? ssh_get_error(ssh) : "";
  std::string text = "ssh: " + std::string(what);
  if (e != nullptr && *e != '\0') text += std::string(": ") + e;
  return Error(text);
}

Result<std::pair<std::string, std::string>> Session::Open(const LoginSpec& spec, const Settings& st) {
  std::call_once(ssh_init_once, [] { ssh_init(); });

  KeyPtr key;
  if (spec.stype == "PRIVATE_KEY") {
    auto k = ParsePrivateKey(spec.value);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  }

  auto fd = DialTcp(spec.server_ip, spec.server_port, Clock::now() + st.connect_timeout, st.connect_timeout);
  if (!fd) return Fail(fd.error());
  std::string remote = SockName(*fd, true), local = SockName(*fd, false);
  server = remote;

  const auto deadline = Clock::now() + st.login_timeout;
  auto timed_out = [&] {
    return Error::Timeout("ssh: handshake and login with " + server + " did not finish within " +
                          Ms(st.login_timeout));
  };
  // libssh bounds each blocking call by its timeout option; the budget is
  // shared, so every step gets what is left of it.
  auto arm = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    long sec = static_cast<long>(left.count() / 1000000), usec = static_cast<long>(left.count() % 1000000);
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    return true;
  };
  auto fail = [&](Error e) -> Result<std::pair<std::string, std::string>> {
    if (Clock::now() >= deadline) return Fail(timed_out());
    return Fail(std::move(e));
  };

  ssh = ssh_new();
  if (ssh == nullptr) {
    ::close(*fd);
    return Fail("ssh: out of memory");
  }
  const std::string name = KnownHostsName(spec.server_ip, spec.server_port);
  const std::string hosts_file = KnownHostsPath(st);
  auto recorded = LookupHostKeys(hosts_file, name);
  if (!recorded) {
    ::close(*fd);
    return Fail(Wrap(recorded.error(), "ssh: known hosts"));
  }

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
  if (!recorded->empty()) {
    // Negotiate the kind of key that was recorded, so a server with several
    // host keys is compared against the right one.
    std::string algs = HostKeyAlgorithms(*recorded);
    ssh_options_set(ssh, SSH_OPTIONS_HOSTKEYS, algs.c_str());
  }
  if (!arm()) {
    ::close(*fd);
    return Fail(timed_out());
  }
  sock = *fd;  // closed by Teardown from here on
  ssh_options_set(ssh, SSH_OPTIONS_FD, &sock);

  if (ssh_connect(ssh) != SSH_OK) return fail(SshErr("handshake failed"));

  auto presented = ServerHostKey(ssh);
  if (!presented) return fail(presented.error());
  bool known = recorded->empty();
  for (const auto& k : *recorded) known = known || k == *presented;
  if (!known)
    return Fail("ssh: handshake failed: the host key of SSH server " + name + " has changed: it presented a " +
                presented->type + " key that differs from the one recorded in " + hosts_file +
                "; the connection was refused. If the server's key was changed on purpose, remove its line from "
                "that file");

  if (!arm()) return Fail(timed_out());
  int rc;
  std::string method;
  if (spec.stype == "DIRECT_PSWD") {
    method = "password";
    rc = ssh_userauth_password(ssh, nullptr, spec.value.c_str());
  } else if (spec.stype == "PRIVATE_KEY") {
    method = "publickey";
    rc = ssh_userauth_publickey(ssh, nullptr, key.get());
  } else {
    method = "none";
    rc = ssh_userauth_none(ssh, nullptr);
  }
  if (rc != SSH_AUTH_SUCCESS) {
    if (rc == SSH_AUTH_ERROR) return fail(SshErr("login failed"));
    return fail(Error("ssh: unable to authenticate as user " + spec.user + " with method " + method +
                      (rc == SSH_AUTH_PARTIAL ? ": the server asks for further methods" : ": access denied")));
  }

  // One session opened and closed: the server grants sessions to this login.
  if (!arm()) return Fail(timed_out());
  ssh_channel probe = ssh_channel_new(ssh);
  if (probe == nullptr || ssh_channel_open_session(probe) != SSH_OK) {
    Error e = SshErr("could not open a session");
    if (probe) ssh_channel_free(probe);
    return fail(e);
  }
  ssh_channel_close(probe);
  ssh_channel_free(probe);

  if (recorded->empty()) {
    if (auto r = RecordHostKey(hosts_file, name, *presented); !r)
      return Fail(Wrap(r.error(), "ssh: record host key of " + name));
    if (spec.id != 0)
      log::GetLogger("ssh")->Warn("recorded the host key of a stored ssh server on its first connection",
                                  {log::F("server", name), log::F("id", spec.id), log::F("key_type", presented->type)});
  }

  log::GetLogger("ssh")->Debug("client remote,local", {log::F("r", remote), log::F("a", local)});
  ssh_set_blocking(ssh, 0);
  ssh_set_counters(ssh, &sock_counter, &raw_counter);
  return std::make_pair(remote, local);
}

void Session::Main(LoginSpec spec, Settings st, Completion<Result<std::pair<std::string, std::string>>> done) {
  auto r = Open(spec, st);
  // The credential is needed for nothing else.
  std::fill(spec.value.begin(), spec.value.end(), '\0');
  if (!r) {
    Teardown();
    done(Fail(r.error()));
    return;
  }
  done(std::move(*r));
  Loop();
  Teardown();
}

// ---------------------------------------------------------------------------
// The owner loop.

bool Session::RunJobs() {
  std::vector<Job> batch;
  bool quit;
  {
    std::lock_guard lk(mu);
    batch.swap(jobs);
    quit = stop;
  }
  for (auto& j : batch) j(*this);
  return !quit;
}

void Session::Loop() {
  for (;;) {
    if (!RunJobs()) return;
    bool busy = false;
    if (Usable()) {
      // Any libssh call may read packets that concern another channel or
      // request, or flush the bytes that held writes back, so passes repeat
      // until one sees nothing arrive and nothing leave.
      auto state = [this] {
        return std::make_tuple(sock_counter.in_bytes, raw_counter.in_packets,
                               (ssh_get_poll_flags(ssh) & SSH_WRITE_PENDING) != 0);
      };
      for (int i = 0; i < 32; ++i) {
        auto before = state();
        bool progress = Pass();
        CheckAlive();
        if (!Usable()) break;
        bool arrived = before != state();
        if (!progress && !arrived) {
          busy = false;
          break;
        }
        busy = true;
      }
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (Usable()) {
      socket_t fd = ssh_get_fd(ssh);
      if (fd >= 0) {
        short ev = POLLIN;
        if (ssh_get_poll_flags(ssh) & SSH_WRITE_PENDING) ev |= POLLOUT;
        fds[1] = {fd, ev, 0};
        n = 2;
      }
    }
    int rc = ::poll(fds, n, busy ? 0 : -1);
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
    }
  }
}

bool Session::Pass() {
  bool p = StepGlobal();
  for (auto it = cmds.begin(); it != cmds.end();) {
    p |= StepCmd(**it);
    it = (*it)->phase == Cmd::kDone ? cmds.erase(it) : std::next(it);
  }
  for (auto& c : chans) p |= StepChan(*c);
  // Last, so channel openings read by any call above are taken now.
  p |= AcceptChannels();
  return p;
}

void Session::CheckAlive() {
  if (!ssh || dead) return;
  if (ssh_is_connected(ssh) && !(ssh_get_status(ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR))) return;
  Error e = SshErr("connection to " + server + " lost");
  dead = e;
  FailAll(e);
}

void Session::FreeChannel(ssh_channel& ch, bool send_close) {
  if (ch == nullptr) return;
  if (send_close && Usable()) ssh_channel_close(ch);
  ssh_channel_free(ch);
  ch = nullptr;
}

void Session::FailAll(const Error& e) {
  for (auto& c : chans) {
    if (c->rd) std::exchange(c->rd, std::nullopt)->done(Fail(e));
    if (c->wr) std::exchange(c->wr, std::nullopt)->done(Fail(e));
  }
  for (auto& [port, l] : listeners) {
    l->closed = true;
    if (l->accept) std::exchange(l->accept, std::nullopt)->done(Fail(e));
    l->backlog.clear();
  }
  listeners.clear();
  for (auto& g : greqs)
    if (g.done) g.done(Fail(e));
  greqs.clear();
  for (auto& c : cmds) FinishCmd(*c, Fail(e));
  cmds.clear();
}

void Session::Teardown() {
  if (!dead) dead = Error::Closed();
  FailAll(Error::Closed());
  for (auto& c : chans) c->ch = nullptr;  // ssh_free releases them
  chans.clear();
  if (ssh) {
    ssh_disconnect(ssh);
    ssh_free(ssh);
    ssh = nullptr;
  }
  if (sock >= 0) {
    ::close(sock);
    sock = -1;
  }
  std::vector<Job> rest;
  {
    std::lock_guard lk(mu);
    ended = true;
    rest.swap(jobs);
  }
  // They see no session and complete with the closed error.
  for (auto& j : rest) j(*this);
}

// ---------------------------------------------------------------------------
// Channels.

void Session::StartRead(const ChanPtr& c, size_t want, Completion<Result<size_t>> done) {
  if (!Usable() || !c->ch) return done(Fail(Gone()));
  if (c->rd) return done(Fail("ssh: concurrent read on a channel"));
  if (c->rbuf.size() < want) c->rbuf.resize(want);
  c->rd = ReadOp{want, std::move(done)};
}

void Session::StartWrite(const ChanPtr& c, Completion<Result<size_t>> done) {
  if (!Usable() || !c->ch) return done(Fail(Gone()));
  if (c->wr) return done(Fail("ssh: concurrent write on a channel"));
  if (c->eof_wanted) return done(Fail("ssh: write after the sending side was closed"));
  c->wr = WriteOp{0, std::move(done)};
}

void Session::CloseChan(const ChanPtr& c) {
  if (c->rd) std::exchange(c->rd, std::nullopt)->done(Fail(Error::Closed()));
  if (c->wr) std::exchange(c->wr, std::nullopt)->done(Fail(Error::Closed()));
  FreeChannel(c->ch, true);
  chans.remove(c);
}

bool Session::StepChan(Chan& c) {
  if (!c.ch) return false;
  bool p = false;
  if (c.rd) {
    if (c.at_eof) {
      std::exchange(c.rd, std::nullopt)->done(Fail(Error::Eof()));
      p = true;
    } else {
      int n = ssh_channel_read_nonblocking(c.ch, c.rbuf.data(), static_cast<uint32_t>(c.rd->want), 0);
      if (n > 0) {
        std::exchange(c.rd, std::nullopt)->done(static_cast<size_t>(n));
        p = true;
      } else if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(c.ch))) {
        c.at_eof = true;
        std::exchange(c.rd, std::nullopt)->done(Fail(Error::Eof()));
        p = true;
      } else if (n == SSH_ERROR) {
        std::exchange(c.rd, std::nullopt)->done(Fail(SshErr("channel read")));
        p = true;
      }
    }
  }
  // Nothing more is queued while the socket still has unsent bytes: the
  // peer's window already bounds it, this keeps libssh's buffer small too.
  if (c.wr && !(ssh_get_poll_flags(ssh) & SSH_WRITE_PENDING)) {
    auto& w = *c.wr;
    if (ssh_channel_is_closed(c.ch)) {
      std::exchange(c.wr, std::nullopt)->done(Fail(Error::Eof()));
      p = true;
    } else if (uint32_t win = ssh_channel_window_size(c.ch); win > 0) {
      size_t want = std::min<size_t>(c.wbuf.size() - w.off, win);
      int n = ssh_channel_write(c.ch, c.wbuf.data() + w.off, static_cast<uint32_t>(want));
      if (n < 0) {
        std::exchange(c.wr, std::nullopt)->done(Fail(SshErr("channel write")));
        p = true;
      } else if (n > 0) {
        w.off += static_cast<size_t>(n);
        p = true;
        if (w.off == c.wbuf.size()) std::exchange(c.wr, std::nullopt)->done(c.wbuf.size());
      }
    }
  }
  if (c.eof_wanted && !c.eof_sent && !c.wr) {
    c.eof_sent = true;
    if (!ssh_channel_is_closed(c.ch)) ssh_channel_send_eof(c.ch);
    p = true;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Remote listening.

ConnPtr Session::MakeConn(const ChanPtr& c, const Listening& l, const Addr& from, const asio::any_io_executor& ex) {
  Addr local{"tcp", kelpwire::spec::JoinHostPort(l.host, static_cast<uint16_t>(l.port))};
  return std::make_shared<ChannelConn>(shared_from_this(), c, kelpwire::spec::NewStrand(ex), std::move(local), from);
}

bool Session::AcceptChannels() {
  bool p = false;
  for (;;) {
    int dport = 0, oport = 0;
    char* orig = nullptr;
    ssh_channel ch = ssh_channel_open_forward_port(ssh, 0, &dport, &orig, &oport);
    if (ch == nullptr) break;
    p = true;
    Addr from{"tcp", orig ? kelpwire::spec::JoinHostPort(orig, static_cast<uint16_t>(oport)) : std::string()};
    if (orig) ssh_string_free_char(orig);
    auto it = listeners.find(dport);
    if (it == listeners.end() || it->second->closed) {
      FreeChannel(ch, true);
      continue;
    }
    auto c = std::make_shared<Chan>();
    c->ch = ch;
    chans.push_back(c);
    auto& l = *it->second;
    if (l.accept) {
      auto a = std::exchange(l.accept, std::nullopt);
      a->done(MakeConn(c, l, from, a->ex));
    } else {
      l.backlog.emplace_back(c, std::move(from));
    }
  }
  return p;
}

void Session::StartAccept(const ListeningPtr& l, asio::any_io_executor ex, Completion<Result<ConnPtr>> done) {
  if (!Usable()) return done(Fail(Gone()));
  if (l->closed) return done(Fail(Error::Closed()));
  if (l->accept) return done(Fail("ssh: concurrent accept on a listener"));
  if (!l->backlog.empty()) {
    auto [c, from] = std::move(l->backlog.front());
    l->backlog.pop_front();
    return done(MakeConn(c, *l, from, ex));
  }
  l->accept = PendingAccept{std::move(done), std::move(ex)};
}

void Session::CloseListening(const ListeningPtr& l) {
  if (l->closed) return;
  l->closed = true;
  if (l->accept) std::exchange(l->accept, std::nullopt)->done(Fail(Error::Closed()));
  for (auto& [c, from] : l->backlog) {
    FreeChannel(c->ch, true);
    chans.remove(c);
  }
  l->backlog.clear();
  auto it = listeners.find(l->port);
  if (it != listeners.end() && it->second == l) listeners.erase(it);
  if (Usable()) greqs.push_back(GlobalReq{false, l->host, l->port, {}});
}

void Session::StartListen(std::string host, int port, Completion<Result<ListenerPtr>> done) {
  if (!Usable()) return done(Fail(Gone()));
  greqs.push_back(GlobalReq{true, std::move(host), port, std::move(done)});
}

bool Session::StepGlobal() {
  bool p = false;
  while (!greqs.empty()) {
    auto& g = greqs.front();
    int bound = 0;
    int rc = g.listen ? ssh_channel_listen_forward(ssh, g.host.c_str(), g.port, &bound)
                      : ssh_channel_cancel_forward(ssh, g.host.c_str(), g.port);
    if (rc == SSH_AGAIN) break;
    p = true;
    GlobalReq req = std::move(g);
    greqs.pop_front();
    if (!req.listen) continue;
    std::string where = "listen tcp " + kelpwire::spec::JoinHostPort(req.host, static_cast<uint16_t>(req.port));
    if (rc != SSH_OK) {
      bool denied = ssh_get_error_code(ssh) == SSH_REQUEST_DENIED;
      req.done(Fail(denied ? Error(where + ": ssh: tcpip-forward request denied by peer")
                           : Wrap(SshErr("tcpip-forward"), where)));
      continue;
    }
    auto l = std::make_shared<Listening>();
    l->host = req.host;
    l->port = req.port != 0 ? req.port : bound;
    listeners[l->port] = l;
    Addr addr{"tcp", kelpwire::spec::JoinHostPort(l->host, static_cast<uint16_t>(l->port))};
    req.done(std::make_shared<RemoteListener>(shared_from_this(), l, std::move(addr)));
  }
  return p;
}

// ---------------------------------------------------------------------------
// Commands.

void Session::StartCmd(std::string command, Completion<Result<CommandOutput>> done) {
  if (!Usable()) return done(Fail(Gone()));
  auto c = std::make_shared<Cmd>();
  c->command = std::move(command);
  c->done = std::move(done);
  cmds.push_back(std::move(c));
}

void Session::FinishCmd(Cmd& c, Result<CommandOutput> r) {
  FreeChannel(c.ch, true);
  c.phase = Cmd::kDone;
  if (c.done) c.done(std::move(r));
}

bool Session::StepCmd(Cmd& c) {
  bool p = false;
  if (c.phase == Cmd::kOpen) {
    if (!c.ch && !(c.ch = ssh_channel_new(ssh))) {
      FinishCmd(c, Fail(SshErr("could not open a session")));
      return true;
    }
    int rc = ssh_channel_open_session(c.ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      FinishCmd(c, Fail(SshErr("could not open a session")));
      return true;
    }
    c.phase = Cmd::kExec;
    p = true;
  }
  if (c.phase == Cmd::kExec) {
    int rc = ssh_channel_request_exec(c.ch, c.command.c_str());
    if (rc == SSH_AGAIN) return p;
    if (rc != SSH_OK) {
      FinishCmd(c, Fail(SshErr("could not run the command")));
      return true;
    }
    c.phase = Cmd::kRead;
    p = true;
  }
  if (c.phase == Cmd::kRead) {
    char buf[4096];
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      bool& eof = is_stderr ? c.err_eof : c.out_eof;
      while (!eof) {
        int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, is_stderr);
        if (n > 0) {
          c.out.append(buf, static_cast<size_t>(n));
          p = true;
        } else if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(c.ch))) {
          eof = true;
          p = true;
        } else if (n == SSH_ERROR) {
          FinishCmd(c, Fail(SshErr("reading command output")));
          return true;
        } else {
          break;
        }
      }
    }
    if (c.out_eof && c.err_eof) c.phase = Cmd::kStatus;
  }
  if (c.phase == Cmd::kStatus) {
    int status = ssh_channel_get_exit_status(c.ch);
    if (status == -1 && !ssh_channel_is_closed(c.ch)) return p;
    CommandOutput out{std::move(c.out), std::nullopt};
    if (status == -1)
      out.failure = Error("wait: remote command exited without exit status or exit signal");
    else if (status != 0)
      out.failure = Error("Process exited with status " + std::to_string(status));
    FinishCmd(c, std::move(out));
    return true;
  }
  return p;
}

}  // namespace detail

// ---------------------------------------------------------------------------

SSHConn::SSHConn(std::shared_ptr<detail::Session> s, std::thread owner, std::string remote, std::string local)
    : s_(std::move(s)), owner_(std::move(owner)), remote_(std::move(remote)), local_(std::move(local)) {}

SSHConn::~SSHConn() {
  s_->RequestStop();
  detail::OwnerThread(std::move(owner_)).Join();
}

Status SSHConn::Close() {
  if (closed_.exchange(true)) return Fail(Error::Closed());
  s_->RequestStop();
  return {};
}

namespace {

using ListenInit = std::function<void(detail::Completion<Result<kelpwire::spec::ListenerPtr>>)>;

Result<ListenInit> ListenJob(const std::shared_ptr<detail::Session>& s, const std::string& network,
                             const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Fail("listen " + network + " " + address + ": ssh: unsupported network");
  auto hp = kelpwire::spec::SplitHostPort(address);
  if (!hp) return Fail(Wrap(hp.error(), "listen " + network + " " + address));
  return [s, host = hp->first, port = hp->second](detail::Completion<Result<kelpwire::spec::ListenerPtr>> done) {
    s->Post([host, port, done = std::move(done)](detail::Session& s) mutable {
      s.StartListen(host, port, std::move(done));
    });
  };
}

auto ExecJob(const std::shared_ptr<detail::Session>& s, std::string command) {
  return [s, command = std::move(command)](detail::Completion<Result<CommandOutput>> done) mutable {
    s->Post([command = std::move(command), done = std::move(done)](detail::Session& s) mutable {
      s.StartCmd(std::move(command), std::move(done));
    });
  };
}

using LoginDone = detail::Completion<Result<std::pair<std::string, std::string>>>;

detail::OwnerThread StartOwner(const std::shared_ptr<detail::Session>& s, LoginSpec spec, LoginDone done) {
  return detail::OwnerThread(
      std::thread([s, spec = std::move(spec), st = GetSettings(), done = std::move(done)]() mutable {
        s->Main(std::move(spec), std::move(st), std::move(done));
      }));
}

Result<SSHConnPtr> Finish(const std::shared_ptr<detail::Session>& s, detail::OwnerThread& owner,
                          Result<std::pair<std::string, std::string>> r) {
  if (!r) {
    owner.Join();
    return Fail(r.error());
  }
  return std::make_shared<SSHConn>(s, owner.Take(), std::move(r->first), std::move(r->second));
}

}  // namespace

asio::awaitable<Result<kelpwire::spec::ListenerPtr>> SSHConn::Listen(std::string network, std::string address) {
  auto init = ListenJob(s_, network, address);
  if (!init) co_return Fail(init.error());
  co_return co_await detail::Await<Result<kelpwire::spec::ListenerPtr>>(std::move(*init));
}

Result<kelpwire::spec::ListenerPtr> SSHConn::ListenSync(const std::string& network, const std::string& address) {
  auto init = ListenJob(s_, network, address);
  if (!init) return Fail(init.error());
  return detail::Block<Result<kelpwire::spec::ListenerPtr>>(std::move(*init));
}

asio::awaitable<Result<CommandOutput>> SSHConn::Exec(std::string command) {
  auto init = ExecJob(s_, std::move(command));
  co_return co_await detail::Await<Result<CommandOutput>>(std::move(init));
}

Result<CommandOutput> SSHConn::ExecSync(std::string command) {
  return detail::Block<Result<CommandOutput>>(ExecJob(s_, std::move(command)));
}

asio::awaitable<Result<SSHConnPtr>> Connect(LoginSpec spec) {
  auto s = std::make_shared<detail::Session>();
  if (s->wake < 0) co_return Fail(Wrap(Error::FromCode(std::error_code(errno, std::generic_category())), "ssh: eventfd"));
  detail::OwnerThread owner;
  auto init = [&](LoginDone done) { owner = StartOwner(s, std::move(spec), std::move(done)); };
  auto r = co_await detail::Await<Result<std::pair<std::string, std::string>>>(std::move(init));
  co_return Finish(s, owner, std::move(r));
}

Result<SSHConnPtr> ConnectSync(LoginSpec spec) {
  auto s = std::make_shared<detail::Session>();
  if (s->wake < 0) return Fail(Wrap(Error::FromCode(std::error_code(errno, std::generic_category())), "ssh: eventfd"));
  detail::OwnerThread owner;
  auto r = detail::Block<Result<std::pair<std::string, std::string>>>(
      [&](LoginDone done) { owner = StartOwner(s, std::move(spec), std::move(done)); });
  return Finish(s, owner, std::move(r));
}

}  // namespace pf::ssher
