// The state of one SSH connection, which only its owner thread touches, and
// the owner's work, by the file that holds it. Private to this module:
// client.h is the way in.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// A byte queue of fixed capacity, storage taken on first use. Callers
// serialise access; a span it hands out stays valid until the bytes are
// consumed or committed, which lets one side fill or drain it outside the
// lock while the other side only touches the other part.
class ByteRing {
 public:
  explicit ByteRing(size_t cap) : cap_(cap) {}
  size_t Size() const { return size_; }
  size_t Free() const { return cap_ - size_; }
  // The first stretch of the free space, at most n bytes.
  std::span<uint8_t> Room(size_t n) {
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
    size_t tail = (head_ + size_) % cap_;
    return {buf_.get() + tail, std::min({n, Free(), cap_ - tail})};
  }
  // The free space for n bytes (n <= Free()), in at most two stretches.
  std::array<std::span<uint8_t>, 2> Rooms(size_t n) {
    auto a = Room(n);
    if (a.size() == n) return {a, {}};
    return {a, std::span<uint8_t>(buf_.get(), n - a.size())};
  }
  void Commit(size_t n) { size_ += n; }
  // The first stretch of the bytes held.
  std::span<const uint8_t> Data() const {
    if (size_ == 0) return {};
    return {buf_.get() + head_, std::min(size_, cap_ - head_)};
  }
  void Consume(size_t n) {
    // head_ stays where it is when the ring empties: the other side may be
    // filling the room after it.
    head_ = (head_ + n) % cap_;
    size_ -= n;
  }
  size_t Push(std::span<const uint8_t> in) {
    size_t done = 0;
    while (done < in.size() && Free() > 0) {
      auto r = Room(in.size() - done);
      std::memcpy(r.data(), in.data() + done, r.size());
      Commit(r.size());
      done += r.size();
    }
    return done;
  }
  size_t Pop(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && size_ > 0) {
      auto d = Data();
      size_t n = std::min(d.size(), out.size() - done);
      std::memcpy(out.data() + done, d.data(), n);
      Consume(n);
      done += n;
    }
    return done;
  }

 private:
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t head_ = 0, size_ = 0;
};

// libssh grants a channel's sender a fixed window of 1,280,000 bytes. Its
// read counts only what it has handed out (a read that takes part of what it
// holds grants a whole window again); its data callback counts what it
// holds too, but only while each call takes all or nothing. So the owner
// takes everything libssh holds for a channel or nothing, and what libssh
// holds never passes one window. kDownCap holds a full window; a server that
// sends past its window fails the channel.
inline constexpr size_t kDownCap = 1280 * 1024;
// Bytes written to a channel and not yet sent; the channel's window and
// the socket hold the rest back.
inline constexpr size_t kUpCap = 256 * 1024;
struct MessageFree {
  void operator()(ssh_message m) const { ssh_message_free(m); }
};
using MessagePtr = std::unique_ptr<std::remove_pointer_t<ssh_message>, MessageFree>;

// One forwarded channel. `ch` and the flags after it are the owner's; the
// rest is shared with the channel's stream under mu. The stream copies in
// and out of the rings itself, so the owner never touches a caller's memory.
struct Chan {
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};  // the data callback, set while ch lives
  uint32_t held = 0;                  // what libssh holds, refused for want of room
  bool fresh = false;                 // bytes went into down since the reader was woken
  bool at_eof = false;                // libssh holds nothing more and the server sent its end
  bool eof_sent = false;              // our end was passed on
  bool lingering = false;             // closed by the stream, sending what it wrote first

  std::mutex mu;
  ByteRing down{kDownCap};                    // from the server, for the stream to read
  ByteRing up{kUpCap};                        // from the stream, for the server
  std::optional<Error> down_end;              // after down is drained: Eof or the failure
  std::optional<Error> failed;                // writes fail with it
  bool up_eof = false;                        // the stream ended its sending side
  bool closed = false;                        // the stream closed
  size_t owner_needs = 0;                     // room in down that the owner waits for
  bool owner_wants_up = false;                // the owner drained up and waits for more
  Completion<Result<size_t>> reader, writer;  // a stream waiting for bytes, for room
  // The stream's watch (ChannelConn::Watch) and what it may still be told.
  struct Watcher {
    std::function<void(std::optional<Error>)> seen;
    bool inputEnd = false;
    bool toldEnd = false;  // under mu
  };
  std::weak_ptr<Watcher> watch;
  std::optional<Error> cut;  // the channel failed on its own, not by the stream's close

  bool Failed() {
    std::lock_guard lk(mu);
    return failed.has_value();
  }
  // The server's end of its sending side: the stream reads e once down is
  // drained, and may still write.
  void EndDown(const Error& e) {
    Completion<Result<size_t>> r;
    std::shared_ptr<Watcher> w;
    {
      std::lock_guard lk(mu);
      if (!down_end) down_end = e;
      r = std::move(reader);
      w = watch.lock();
      if (w && (!w->inputEnd || w->toldEnd || closed)) w.reset();
      if (w) w->toldEnd = true;
    }
    if (r) r(size_t{0});
    if (w) w->seen(std::nullopt);
  }
  // Ends both directions with e (down after what is queued); wakes the stream.
  void EndAll(const Error& e) {
    Completion<Result<size_t>> r, w;
    std::shared_ptr<Watcher> told;
    {
      std::lock_guard lk(mu);
      if (!down_end) down_end = e;
      if (!failed) failed = e;
      r = std::move(reader);
      w = std::move(writer);
      if (!closed && !cut && !e.Is(ErrKind::Closed)) {
        cut = e;
        told = watch.lock();
      }
    }
    if (r) r(size_t{0});
    if (w) w(size_t{0});
    if (told) told->seen(e);
  }
};
using ChanPtr = std::shared_ptr<Chan>;

struct PendingAccept {
  Completion<Result<ConnPtr>> done;
  asio::any_io_executor ex;
};

// A forwarded connection the server announced and nobody took yet.
struct Opening {
  MessagePtr msg;  // the unanswered opening
  Addr from;       // the remote client
};

// One remote listener. Owner thread only.
struct Listening {
  std::string host;
  int port = 0;
  std::deque<Opening> backlog;  // kMaxPendingChannels at most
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
  bool Step();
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
  void CloseChan(const ChanPtr& c);
  void FreeChan(Chan& c);
  static int OnChanData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
  bool StepChan(Chan& c);
  bool ChanIn(Chan& c);
  bool ChanOut(Chan& c);
  void StartListen(std::string host, int port, Completion<Result<ListenerPtr>> done);
  bool StepGlobal();
  void StartAccept(const ListeningPtr& l, asio::any_io_executor ex, Completion<Result<ConnPtr>> done);
  bool AcceptChannels();
  void TakeOpening(MessagePtr msg);
  ChanPtr Confirm(ssh_message msg);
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
