// The state of one SSH connection, which only its owner thread touches, and
// the owner's work, by the file that holds it. Private to this module:
// client.h is the way in.
#pragma once

#include <libssh/libssh.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/ssher/client.h"
#include "backend/ssher/settings.h"
#include "base/completion.h"
#include "base/fd.h"
#include "kelpwire/spec/net.h"

namespace pf::ssher {

namespace detail {

using kelpwire::spec::Addr;
using kelpwire::spec::ConnPtr;
using kelpwire::spec::ListenerPtr;
using Clock = std::chrono::steady_clock;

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

struct Session : std::enable_shared_from_this<Session> {
  Session() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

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
    [[maybe_unused]] auto n = ::write(wake.Get(), &one, sizeof one);
  }

  // Owner thread only, below.

  // The loop (session.cpp): the login, then passes over all the work until
  // a stop, then the teardown.
  void Main(LoginSpec spec, Settings st, Completion<Result<std::pair<std::string, std::string>>> done);
  void Loop();
  bool RunJobs();
  bool Pass();
  void CheckAlive();
  void FailAll(const Error& e);
  void Teardown();
  void FreeChannel(ssh_channel& ch, bool send_close);
  Error SshErr(std::string_view what) const;
  Error Gone() const { return dead ? *dead : Error::Closed(); }
  bool Usable() const { return ssh != nullptr && !dead; }

  // The login (login.cpp); returns the remote and local addresses.
  Result<std::pair<std::string, std::string>> Open(const LoginSpec& spec, const Settings& st);

  // Remote listeners and their channels (channels.cpp).
  void StartRead(const ChanPtr& c, size_t want, Completion<Result<size_t>> done);
  void StartWrite(const ChanPtr& c, Completion<Result<size_t>> done);
  void CloseChan(const ChanPtr& c);
  bool StepChan(Chan& c);
  void StartListen(std::string host, int port, Completion<Result<ListenerPtr>> done);
  bool StepGlobal();
  void StartAccept(const ListeningPtr& l, asio::any_io_executor ex, Completion<Result<ConnPtr>> done);
  bool AcceptChannels();
  void CloseListening(const ListeningPtr& l);
  ConnPtr MakeConn(const ChanPtr& c, const Listening& l, const Addr& from, const asio::any_io_executor& ex);

  // Command sessions (commands.cpp).
  void StartCmd(std::string command, Completion<Result<CommandOutput>> done);
  bool StepCmd(Cmd& c);
  void FinishCmd(Cmd& c, Result<CommandOutput> r);

  const UniqueFd wake;
  ssh_session ssh = nullptr;
  UniqueFd sock;       // the TCP connection; libssh never closes a socket it was handed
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

}  // namespace detail

}  // namespace pf::ssher
