#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <span>

#include "backend/ssher/session.h"
#include "kelpwire/spec/address.h"

namespace pf::ssher {

namespace detail {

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

}  // namespace detail

}  // namespace pf::ssher
