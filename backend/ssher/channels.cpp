#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <span>

#include "backend/ssher/session.h"
#include "kelpwire/spec/address.h"

namespace pf::ssher {

namespace detail {

// Stream and listener views for the rest of the program.

class ChannelConn final : public kelpwire::spec::Conn {
 public:
  ChannelConn(std::shared_ptr<Session> s, ChanPtr c, asio::any_io_executor ex, Addr local, Addr remote)
      : s_(std::move(s)), c_(std::move(c)), ex_(std::move(ex)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~ChannelConn() override { (void)Close(); }

  // Takes what the owner has queued; waits only when nothing is.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      bool wake = false;
      size_t n = 0;
      {
        std::lock_guard lk(c_->mu);
        if (c_->closed) co_return Fail(Error::Closed());
        if (c_->down.Size() == 0 && c_->down_end) co_return Fail(*c_->down_end);
        n = c_->down.Pop(buf);
        if (n > 0 && c_->owner_needs > 0 && c_->down.Free() >= c_->owner_needs) {
          c_->owner_needs = 0;
          wake = true;
        }
      }
      if (wake) s_->Wake();
      if (n > 0) co_return n;
      // A named lambda: g++ 12 destroys a temporary in a co_await twice.
      auto init = [c = c_](Completion<Result<size_t>> done) {
        std::unique_lock lk(c->mu);
        if (c->down.Size() > 0 || c->down_end || c->closed) {
          lk.unlock();
          done(size_t{0});
          return;
        }
        c->reader = std::move(done);
      };
      auto r = co_await Await<Result<size_t>>(std::move(init));
      if (!r) co_return Fail(r.error());
    }
  }
  // Queues buf for the owner; waits only while the queue is full.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    for (;;) {
      bool wake = false;
      {
        std::lock_guard lk(c_->mu);
        if (c_->closed) co_return Fail(Error::Closed());
        if (c_->failed) co_return Fail(*c_->failed);
        if (c_->up_eof) co_return Fail("ssh: write after the sending side was closed");
        size_t n = c_->up.Push(buf.subspan(done));
        done += n;
        if (n > 0 && c_->owner_wants_up) {
          c_->owner_wants_up = false;
          wake = true;
        }
      }
      if (wake) s_->Wake();
      if (done == buf.size()) co_return done;
      auto init = [c = c_](Completion<Result<size_t>> cb) {
        std::unique_lock lk(c->mu);
        if (c->up.Free() > 0 || c->failed || c->closed) {
          lk.unlock();
          cb(size_t{0});
          return;
        }
        c->writer = std::move(cb);
      };
      auto r = co_await Await<Result<size_t>>(std::move(init));
      if (!r) co_return Fail(r.error());
    }
  }
  bool CloseWrite() override {
    {
      std::lock_guard lk(c_->mu);
      if (c_->closed || c_->failed) return false;
      c_->up_eof = true;
      c_->owner_wants_up = false;
    }
    s_->Wake();
    return true;
  }
  Status Close() override {
    Completion<Result<size_t>> r, w;
    {
      std::lock_guard lk(c_->mu);
      if (c_->closed) return Fail(Error::Closed());
      c_->closed = true;
      r = std::move(c_->reader);
      w = std::move(c_->writer);
    }
    // Dropped, they complete with the closed error.
    r = {};
    w = {};
    s_->Post([c = c_](Session& s) { s.CloseChan(c); });
    return {};
  }
  // Told by the owner thread: a cut when the channel or its connection
  // fails, the input's end when the server ends its side.
  Watching Watch(std::function<void(std::optional<Error>)> seen, bool inputEnd) override {
    auto w = std::make_shared<Chan::Watcher>();
    w->seen = std::move(seen);
    w->inputEnd = inputEnd;
    std::optional<Error> cut;
    bool ended = false;
    {
      std::lock_guard lk(c_->mu);
      if (c_->closed) return w;
      c_->watch = w;
      cut = c_->cut;
      ended = !cut && inputEnd && c_->down_end.has_value();
      if (ended) w->toldEnd = true;
    }
    if (cut)
      w->seen(*cut);
    else if (ended)
      w->seen(std::nullopt);
    return w;
  }
  // What the channel's window or the connection holds back, and what came
  // in that the stream has not read yet.
  bool Owed() override {
    std::lock_guard lk(c_->mu);
    return c_->up.Size() > 0 || c_->down.Size() > 0;
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::shared_ptr<Session> s_;
  ChanPtr c_;
  asio::any_io_executor ex_;
  Addr local_, remote_;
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
  asio::awaitable<Error> AcceptEach(kelpwire::spec::AcceptOptions o, kelpwire::spec::AcceptFn each) override {
    Error err = co_await kelpwire::spec::AcceptEachOf(*this, ended_, std::move(o), std::move(each));
    co_return err;
  }
  Status Close() override {
    if (closed_.exchange(true)) return Fail(Error::Closed());
    ended_.Cancel();
    s_->Post([l = l_](Session& s) { s.CloseListening(l); });
    return {};
  }
  Addr Address() const override { return addr_; }

 private:
  std::shared_ptr<Session> s_;
  ListeningPtr l_;
  Addr addr_;
  std::atomic<bool> closed_{false};
  Context ended_ = Context::WithCancel(Context::Background());  // by Close
};

// ---------------------------------------------------------------------------
// Channels.

void Session::CloseChan(const ChanPtr& c) {
  bool drain;
  {
    std::lock_guard lk(c->mu);
    // Like a socket closed after its sending side was shut: what was written
    // still goes out, then the end, then the channel closes.
    drain = c->up_eof && !c->failed && !c->eof_sent && c->ch && Usable();
  }
  if (drain) {
    c->lingering = true;
    return;
  }
  c->EndAll(Error::Closed());
  FreeChan(*c);
  chans.remove(c);
}

// libssh may keep a freed channel until the server's close arrives, and
// would hand its data to the callback.
void Session::FreeChan(Chan& c) {
  if (c.ch) ssh_remove_channel_callbacks(c.ch, &c.cb);
  FreeChannel(c.ch, true);
}

namespace {
void Fire(Completion<Result<size_t>>& waiter) {
  if (waiter) std::exchange(waiter, {})(size_t{0});
}

// Copies len bytes into down's free space, which is the owner's alone: the
// stream only takes from the bytes held, so the copy runs without the lock.
void CopyIn(Chan& c, const uint8_t* data, size_t len) {
  std::array<std::span<uint8_t>, 2> rooms;
  {
    std::lock_guard lk(c.mu);
    rooms = c.down.Rooms(len);
  }
  std::memcpy(rooms[0].data(), data, rooms[0].size());
  if (!rooms[1].empty()) std::memcpy(rooms[1].data(), data + rooms[0].size(), rooms[1].size());
  std::lock_guard lk(c.mu);
  c.down.Commit(len);
}
}  // namespace

// Runs inside whichever libssh call read the packet, on the owner thread;
// len is everything libssh holds for the channel.
int Session::OnChanData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto& c = *static_cast<Chan*>(user);
  // A TCP stream has no second stream.
  if (is_stderr) return static_cast<int>(len);
  c.held = len;
  // A closed stream reads nothing more.
  if (c.lingering || c.at_eof || len > kDownCap) return 0;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return 0;
    if (c.down.Free() < len) {
      c.owner_needs = len;
      return 0;
    }
    c.owner_needs = 0;
  }
  CopyIn(c, static_cast<const uint8_t*>(data), len);
  c.held = 0;
  c.fresh = true;
  return static_cast<int>(len);
}

bool Session::StepChan(Chan& c) {
  if (!c.ch) return false;
  bool p = c.lingering ? false : ChanIn(c);
  if (c.fresh) {
    c.fresh = false;
    Completion<Result<size_t>> reader;
    {
      std::lock_guard lk(c.mu);
      reader = std::move(c.reader);
    }
    Fire(reader);
  }
  p |= ChanOut(c);
  return p;
}

// Server to stream: what the data callback refused, once down has room for
// all of it, then the server's end.
bool Session::ChanIn(Chan& c) {
  if (c.at_eof) return false;
  if (c.held > kDownCap) {
    c.at_eof = true;
    c.EndAll(Error("ssh: the server sent past the channel's window"));
    return true;
  }
  if (c.held > 0) {
    const size_t want = c.held;
    std::array<std::span<uint8_t>, 2> rooms;
    {
      std::lock_guard lk(c.mu);
      if (c.closed) return false;
      if (c.down.Free() < want) {
        c.owner_needs = want;
        return false;
      }
      c.owner_needs = 0;
      rooms = c.down.Rooms(want);
    }
    // libssh holds the bytes, so no read waits on the socket and no packet
    // arrives between them; should one find nothing, the callback has taken
    // or counted what came.
    c.held = 0;
    for (auto room : rooms) {
      while (!room.empty()) {
        int n = ssh_channel_read_timeout(c.ch, room.data(), static_cast<uint32_t>(room.size()), 0, 0);
        if (n < 0) {
          c.at_eof = true;
          c.EndAll(SshErr("channel read"));
          return true;
        }
        if (n == 0) break;
        {
          std::lock_guard lk(c.mu);
          c.down.Commit(static_cast<size_t>(n));
        }
        c.fresh = true;
        room = room.subspan(static_cast<size_t>(n));
      }
      if (!room.empty()) break;
    }
    return true;
  }
  if (ssh_channel_is_eof(c.ch) || ssh_channel_is_closed(c.ch)) {
    c.at_eof = true;
    c.EndDown(Error::Eof());
    return true;
  }
  return false;
}

// Stream to server: while the window allows and the socket has taken what
// was sent before.
bool Session::ChanOut(Chan& c) {
  if (c.eof_sent) return false;
  bool p = false;
  for (;;) {
    if (ssh_get_poll_flags(ssh) & SSH_WRITE_PENDING) return p;
    std::span<const uint8_t> d;
    {
      std::lock_guard lk(c.mu);
      if (c.failed) return p;
      d = c.up.Data();
      if (d.empty() && !c.up_eof) {
        c.owner_wants_up = true;
        return p;
      }
    }
    if (ssh_channel_is_closed(c.ch)) {
      Completion<Result<size_t>> writer;
      {
        std::lock_guard lk(c.mu);
        if (!c.failed) c.failed = Error::Eof();
        writer = std::move(c.writer);
      }
      Fire(writer);
      return true;
    }
    if (d.empty()) {
      c.eof_sent = true;
      ssh_channel_send_eof(c.ch);
      return true;
    }
    uint32_t win = ssh_channel_window_size(c.ch);
    if (win == 0) return p;
    int n = ssh_channel_write(c.ch, d.data(), static_cast<uint32_t>(std::min<size_t>(d.size(), win)));
    if (n < 0) {
      c.EndAll(SshErr("channel write"));
      return true;
    }
    if (n == 0) return p;
    p = true;
    Completion<Result<size_t>> writer;
    {
      std::lock_guard lk(c.mu);
      c.up.Consume(static_cast<size_t>(n));
      writer = std::move(c.writer);
    }
    Fire(writer);
  }
}

// ---------------------------------------------------------------------------
// Remote listening.

ConnPtr Session::MakeConn(const ChanPtr& c, const Listening& l, const Addr& from, const asio::any_io_executor& ex) {
  Addr local{"tcp", kelpwire::spec::JoinHostPort(l.host, static_cast<uint16_t>(l.port))};
  return std::make_shared<ChannelConn>(shared_from_this(), c, kelpwire::spec::NewStrand(ex), std::move(local), from);
}

// Reads the socket and answers what the server asked since: every message
// libssh queued, which for a client are the server's channel openings (and
// requests nothing here serves, refused as libssh answers them by default).
bool Session::AcceptChannels() {
  bool p = false;
  // Pops what is queued, else reads the socket once and pops what came.
  while (ssh_message m = ssh_message_get(ssh)) {
    p = true;
    TakeOpening(MessagePtr(m));
  }
  return p;
}

void Session::TakeOpening(MessagePtr msg) {
  ListeningPtr l;
  if (ssh_message_type(msg.get()) == SSH_REQUEST_CHANNEL_OPEN &&
      ssh_message_subtype(msg.get()) == SSH_CHANNEL_FORWARDED_TCPIP) {
    auto it = listeners.find(ssh_message_channel_request_open_destination_port(msg.get()));
    if (it != listeners.end() && !it->second->closed) l = it->second;
  }
  if (!l || (!l->accept && l->backlog.size() >= kMaxPendingChannels)) {
    ssh_message_reply_default(msg.get());
    return;
  }
  const char* orig = ssh_message_channel_request_open_originator(msg.get());
  const int oport = ssh_message_channel_request_open_originator_port(msg.get());
  Addr from{"tcp", orig ? kelpwire::spec::JoinHostPort(orig, static_cast<uint16_t>(oport)) : std::string()};
  if (!l->accept) {
    l->backlog.push_back({std::move(msg), std::move(from)});
    return;
  }
  auto a = std::exchange(l->accept, std::nullopt);
  auto c = Confirm(msg.get());
  if (!c) return a->done(Fail(SshErr("accept forwarded connection")));
  a->done(MakeConn(c, *l, from, a->ex));
}

// Answers an opening with our side of the channel; null when that failed.
ChanPtr Session::Confirm(ssh_message msg) {
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (ch == nullptr) return nullptr;
  auto c = std::make_shared<Chan>();
  c->ch = ch;
  ssh_callbacks_init(&c->cb);
  c->cb.userdata = c.get();
  c->cb.channel_data_function = &Session::OnChanData;
  ssh_set_channel_callbacks(ch, &c->cb);
  chans.push_back(c);
  return c;
}

void Session::StartAccept(const ListeningPtr& l, asio::any_io_executor ex, Completion<Result<ConnPtr>> done) {
  if (!Usable()) return done(Fail(Gone()));
  if (l->closed) return done(Fail(Error::Closed()));
  if (l->accept) return done(Fail("ssh: concurrent accept on a listener"));
  if (!l->backlog.empty()) {
    Opening o = std::move(l->backlog.front());
    l->backlog.pop_front();
    auto c = Confirm(o.msg.get());
    if (!c) return done(Fail(SshErr("accept forwarded connection")));
    return done(MakeConn(c, *l, o.from, ex));
  }
  l->accept = PendingAccept{std::move(done), std::move(ex)};
}

void Session::CloseListening(const ListeningPtr& l) {
  if (l->closed) return;
  l->closed = true;
  if (l->accept) std::exchange(l->accept, std::nullopt)->done(Fail(Error::Closed()));
  // The server closes their clients' connections.
  for (auto& o : l->backlog)
    if (Usable()) ssh_message_reply_default(o.msg.get());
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

}  // namespace detail

}  // namespace pf::ssher
