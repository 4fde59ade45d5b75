#include "backend/forward/tcp_forwarder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "backend/forward/util.h"
#include "base/blocking.h"
#include "kelpwire/forward.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Detached task; an escaping exception is logged, never fatal.
template <class Awaitable>
void Spawn(const asio::any_io_executor& ex, Awaitable aw, log::LoggerPtr log) {
  SpawnTask(ex, std::move(aw), std::move(log), "tcp forwarder task failed");
}

// A kernel listener whose Close takes the socket out of the listening state
// at once, from any thread: the port is free for the next bind (with
// SO_REUSEADDR) before Close returns, while the descriptor itself is closed
// on the acceptor's strand.
class LocalListener final : public ks::Listener {
 public:
  struct State {
    State(tcp::acceptor a, asio::any_io_executor e) : acc(std::move(a)), io(std::move(e)), fd(acc.native_handle()) {}
    tcp::acceptor acc;  // on its strand
    asio::any_io_executor io;
    int fd;
    tcp proto = tcp::v4();
    // The local address of every accepted connection, when bound to one.
    std::optional<tcp::endpoint> local;
    std::mutex mu;
    std::atomic<bool> closed{false};
  };

  LocalListener(tcp::acceptor acc, asio::any_io_executor io) {
    boost::system::error_code ec;
    auto ep = acc.local_endpoint(ec);
    addr_ = {"tcp", ec ? std::string() : ks::JoinHostPort(ks::IPString(ep.address()), ep.port())};
    st_ = std::make_shared<State>(std::move(acc), std::move(io));
    if (!ec) {
      st_->proto = ep.protocol();
      if (!ep.address().is_unspecified()) st_->local = ep;
    }
  }
  ~LocalListener() override { (void)Close(); }

  asio::awaitable<Result<ks::ConnPtr>> Accept() override {
    // The listening task runs on the acceptor's strand: accept right here,
    // without a hop to the strand and back for every connection.
    auto here = co_await asio::this_coro::executor;
    if (here == st_->acc.get_executor()) {
      auto r = co_await AcceptHere(st_, addr_);
      co_return r;
    }
    co_return co_await asio::co_spawn(st_->acc.get_executor(), AcceptOn(st_, "accept tcp " + addr_.address),
                                      asio::use_awaitable);
  }
  Status Close() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed.exchange(true)) return Fail(Error::Closed());
      // The descriptor is still open: only the dispatch below closes it.
      ::shutdown(st_->fd, SHUT_RDWR);
    }
    asio::dispatch(st_->acc.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->acc.close(ec);
    });
    return {};
  }
  ks::Addr Address() const override { return addr_; }

 private:
  static asio::awaitable<Result<ks::ConnPtr>> AcceptOn(std::shared_ptr<State> st, std::string where) {
    if (st->closed || !st->acc.is_open()) co_return Fail(Error::Closed());
    auto [ec, sock] = co_await st->acc.async_accept(ks::NewStrand(st->io), kTuple);
    if (ec) {
      if (st->closed || ec == asio::error::operation_aborted) co_return Fail(Error::Closed());
      co_return Fail(Wrap(Error::FromCode(ec), where));
    }
    co_return ks::ConnPtr(std::make_shared<ks::TcpConn>(std::move(sock)));
  }

  // On the acceptor's strand only, so the descriptor stays open under the
  // system call. Same outcomes as AcceptOn.
  static asio::awaitable<Result<ks::ConnPtr>> AcceptHere(std::shared_ptr<State> st, const ks::Addr& addr) {
    auto fail = [&](const boost::system::error_code& ec) -> Result<ks::ConnPtr> {
      if (st->closed || ec == asio::error::operation_aborted) return Fail(Error::Closed());
      return Fail(Wrap(Error::FromCode(ec), "accept tcp " + addr.address));
    };
    for (;;) {
      if (st->closed || !st->acc.is_open()) co_return Fail(Error::Closed());
      boost::system::error_code ec;
      if (!st->acc.native_non_blocking()) st->acc.native_non_blocking(true, ec);
      if (ec) co_return fail(ec);
      tcp::endpoint peer;
      socklen_t plen = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(st->fd, peer.data(), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        std::shared_ptr<void> hold;
        tcp::socket sock(ks::NewSessionStrand(st->io, hold));
        sock.assign(st->proto, fd, ec);
        if (ec) {
          ::close(fd);
          co_return fail(ec);
        }
        std::optional<tcp::endpoint> remote;
        if (plen > 0 && plen <= peer.capacity()) {
          peer.resize(plen);
          remote = peer;
        }
        auto conn = std::make_shared<ks::TcpConn>(std::move(sock), st->local, remote);
        conn->Hold(std::move(hold));
        co_return ks::ConnPtr(std::move(conn));
      }
      const int err = errno;
      // Like the library's own accept: a client gone before its accept is
      // skipped, not an error of the listener.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return fail({err, boost::system::system_category()});
      auto [wec] = co_await st->acc.async_wait(tcp::acceptor::wait_read, kTuple);
      if (wec) co_return fail(wec);
    }
  }

  std::shared_ptr<State> st_;
  ks::Addr addr_;
};

}  // namespace

struct TCPForwarder::Attempt {
  Context ctx;  // the attempt's limit; the bind task ends it early when done
  std::mutex m;
  bool done = false;       // the bind task finished in time
  bool abandoned = false;  // the waiter gave up; a late result is closed
  Result<ks::ListenerPtr> res;
};

TCPForwarder::TCPForwarder(Env env, RecordPtr rec, StatusReporter reporter)
    : env_(std::move(env)),
      rec_(std::move(rec)),
      reporter_(std::move(reporter)),
      log_(log::GetLogger("TCP", log::EnvLevel())),
      quit_(Context::WithCancel(Context::Background())) {}

TCPForwarder::~TCPForwarder() = default;

log::Fields TCPForwarder::logFields(const log::Fields& extra) const {
  return log::Append({ForwardFields(&rec_->Fixed()), extra});
}

log::Fields TCPForwarder::logFieldsWithPort(std::optional<int64_t> port, const log::Fields& extra) const {
  if (!port) return logFields(extra);
  return log::Append({ForwardFieldsWithListenPort(&rec_->Fixed(), *port), extra});
}

std::string TCPForwarder::sshKey(std::optional<int64_t> rangePort) const {
  return rangePort ? fmt::format("range:{}", *rangePort) : std::string("single");
}

void TCPForwarder::reportLocked(std::string_view status, std::string_view message, bool markError) {
  if (stopped_ && status != model::kStatusStopped) return;
  if (reporter_) reporter_(status, message, markError);
}

void TCPForwarder::setRetryingStatusLocked(const Error& err, int64_t port) {
  if (IsAddressInUseErr(&err))
    reportLocked(model::kStatusPortOccupied, fmt::format("export port {} is occupied, waiting for release", port),
                 true);
  else
    reportLocked(model::kStatusRetrying, "retrying export listener", true);
}

void TCPForwarder::refreshRangeRuntimeStatusLocked() {
  const auto& f = rec_->Fixed();
  if (!f.IsRange || !f.RangePort || f.RangePort->size() != 2) return;
  for (int64_t p = (*f.RangePort)[0]; p <= (*f.RangePort)[1]; ++p)
    if (!connMap_.contains(p)) return;
  reportLocked(model::kStatusRunning, "", false);
}

void TCPForwarder::Start() {
  if (started_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    reportLocked(model::kStatusRetrying, "", false);
  }
  const auto& f = rec_->Fixed();
  auto self = shared_from_this();
  if (!f.IsRange) {
    log_->Info("starting tcp forwarder", logFields());
    Spawn(ks::NewStrand(env_.io), runPort(self, std::nullopt), log_);
    return;
  }
  log_->Info("starting tcp range forwarder", logFields());
  if (!f.RangePort || f.RangePort->size() != 2 || (*f.RangePort)[0] < 1 || (*f.RangePort)[1] > 65535 ||
      (*f.RangePort)[0] > (*f.RangePort)[1]) {
    log_->Error("invalid tcp range port configuration", logFields());
    return;
  }
  log_->Info("starting tcp listeners for port range", logFields());
  for (int64_t p = (*f.RangePort)[0]; p <= (*f.RangePort)[1]; ++p) Spawn(ks::NewStrand(env_.io), runPort(self, p), log_);
}

void TCPForwarder::Stop() {
  if (stopOnce_.exchange(true)) return;
  log_->Info("stopping tcp forwarder", logFields());
  quit_.Cancel();
  rec_->SetEnabled(false);
  ks::ListenerPtr single;
  std::map<int64_t, ks::ListenerPtr> range;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    reportLocked(model::kStatusStopped, "", false);
    single = std::move(listener_);
    range.swap(connMap_);
  }
  if (rec_->Fixed().IsRange) {
    for (auto& [port, ln] : range) CloseWithLog(*log_, ln.get(), "failed to close tcp listener", logFieldsWithPort(port));
  } else if (single) {
    Status st = single->Close();
    if (!st && !st.error().Is(ErrKind::Closed))
      log_->Warn("failed to close tcp listener", logFields({log::Err(st.error())}));
    else
      log_->Info("tcp listener stopped", logFields());
  }
  CloseAllSSHConns("stop");
  log_->Info("tcp forwarder stopped", logFields());
}

asio::awaitable<void> TCPForwarder::sleepUnlessQuit(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, d);
  uint64_t id = quit_.OnDone([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
  if (id == 0) co_return;  // quit already closed
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  quit_.Unregister(id);
}

asio::awaitable<void> TCPForwarder::runPort(std::shared_ptr<TCPForwarder> self, std::optional<int64_t> rangePort) {
  const auto& f = rec_->Fixed();
  const int64_t statusPort = rangePort ? *rangePort : static_cast<int64_t>(f.LanExport.Port);
  const std::string key = sshKey(rangePort);
  bool hadBindFailure = false;
  while (!quit_.Done()) {
    log_->Debug("attempting tcp listener bind", logFieldsWithPort(rangePort));
    auto ln = co_await BindAttempt(rangePort);
    if (!ln) {
      log_->Warn("failed to bind tcp listener, retry scheduled",
                 logFieldsWithPort(rangePort, {log::F("retry_delay", env_.opts.tcpListenerRetryDelay),
                                               log::Err(ln.error())}));
      {
        std::lock_guard lk(mu_);
        if (rangePort) connMap_.erase(*rangePort);
        setRetryingStatusLocked(ln.error(), statusPort);
      }
      co_await sleepUnlessQuit(env_.opts.tcpListenerRetryDelay);
      hadBindFailure = true;
      continue;
    }
    ks::ListenerPtr listener = *ln;
    bool stored = false;
    {
      // The quit check and the store are one step, so Stop either finds
      // this listener or this task sees the quit.
      std::lock_guard lk(mu_);
      if (!stopped_) {
        stored = true;
        if (rangePort) {
          connMap_[*rangePort] = listener;
          refreshRangeRuntimeStatusLocked();
        } else {
          listener_ = listener;
          reportLocked(model::kStatusRunning, "", false);
        }
      }
    }
    if (!stored) {
      CloseWithLog(*log_, listener.get(), "failed to close tcp listener", logFieldsWithPort(rangePort));
      closeSSHConn(key, "listener_restart", rangePort ? logFields({log::F("port", *rangePort)}) : logFields());
      co_return;
    }
    log_->Info(hadBindFailure ? "tcp listener recovered" : "tcp listener bound", logFieldsWithPort(rangePort));

    Error acceptErr;
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) {
        acceptErr = c.error();
        break;
      }
      ks::ConnPtr conn = *c;
      Spawn(conn->Executor(), handleConnection(self, conn, rangePort), log_);
    }

    {
      std::lock_guard lk(mu_);
      if (rangePort) {
        auto it = connMap_.find(*rangePort);
        if (it != connMap_.end() && it->second == listener) connMap_.erase(it);
      } else if (listener_ == listener) {
        listener_.reset();
      }
    }
    CloseWithLog(*log_, listener.get(), "failed to close tcp listener", logFieldsWithPort(rangePort));
    closeSSHConn(key, "listener_restart", rangePort ? logFields({log::F("port", *rangePort)}) : logFields());
    if (quit_.Done()) {
      log_->Info("tcp listener closed during shutdown", logFieldsWithPort(rangePort));
      co_return;
    }
    log_->Warn("tcp listener accept failed, restarting",
               logFieldsWithPort(rangePort,
                                 {log::F("retry_delay", env_.opts.acceptFailurePause), log::Err(acceptErr)}));
    {
      std::lock_guard lk(mu_);
      setRetryingStatusLocked(acceptErr, statusPort);
    }
    co_await sleepUnlessQuit(env_.opts.acceptFailurePause);
    hadBindFailure = true;
  }
}

asio::awaitable<Result<ks::ListenerPtr>> TCPForwarder::BindAttempt(std::optional<int64_t> rangePort) {
  auto at = std::make_shared<Attempt>();
  at->ctx = Context::WithTimeout(Context::Background(), env_.opts.bindAttemptLimit);
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex, bindTask(shared_from_this(), at, rangePort), log_);
  co_await at->ctx.Wait();
  std::lock_guard lk(at->m);
  if (!at->done) {
    at->abandoned = true;
    co_return Fail(Error::DeadlineExceeded());
  }
  co_return std::move(at->res);
}

asio::awaitable<void> TCPForwarder::bindTask(std::shared_ptr<TCPForwarder> self, std::shared_ptr<Attempt> at,
                                             std::optional<int64_t> rangePort) {
  (void)self;  // keeps the forwarder alive while the attempt runs on
  const auto& f = rec_->Fixed();
  const std::string& nt = f.LanExport.NetType;
  std::string address = rangePort ? f.LanExportAddrPort(*rangePort) : f.LanExportAddr();
  Result<ks::ListenerPtr> r = Fail("forward item type not match");
  SSHConnPtr ssh;
  if (nt == model::kNetDomain || nt == model::kNetInterface || nt == model::kNetWildcard ||
      nt == model::kNetVirtualInterface) {
    r = co_await listenLocal(address);
  } else if (nt == model::kNetSSH) {
    auto s = co_await listenSSH(rangePort);
    if (s) {
      r = s->first;
      ssh = s->second;
    } else {
      log_->Error("failed to create tcp listener via ssh export", logFieldsWithPort(rangePort, {log::Err(s.error())}));
      r = Fail(s.error());
    }
  } else if (nt == model::kNetNodrel) {
    r = co_await listenRelay(at->ctx, address);
  }

  bool late;
  {
    std::lock_guard lk(at->m);
    // Past the limit the attempt has failed, even when this result (say the
    // relay's reaction to the cancel) gets here before the waiter looks.
    auto ended = at->ctx.Err();
    late = at->abandoned || (ended && ended->Kind() == ErrKind::Timeout);
    if (!late) {
      at->done = true;
      at->res = r;
      if (ssh) registerSSHConn(sshKey(rangePort), ssh);
    }
  }
  if (late) {
    // Given up at the limit: keep nothing.
    if (r) CloseWithLog(*log_, r->get(), "failed to close tcp listener", logFieldsWithPort(rangePort));
    if (ssh) closeSSHConnsLater({{sshKey(rangePort), ssh}}, "attempt_timeout", logFieldsWithPort(rangePort));
    co_return;
  }
  at->ctx.Cancel();
}

asio::awaitable<Result<ks::ListenerPtr>> TCPForwarder::listenLocal(std::string address) {
  const std::string op = "listen tcp " + address;
  auto hp = ks::SplitHostPort(address);
  if (!hp) co_return Fail(Wrap(hp.error(), op));
  const auto port = static_cast<uint16_t>(hp->second);
  auto ex = co_await asio::this_coro::executor;

  // No host: every address of both families. An IPv6 host: that address
  // only, v6-only set explicitly rather than left to the system default.
  std::vector<std::pair<tcp::endpoint, bool>> candidates;  // endpoint, v6only
  if (hp->first.empty()) {
    candidates.push_back({tcp::endpoint(asio::ip::address_v6::any(), port), false});
    candidates.push_back({tcp::endpoint(asio::ip::address_v4::any(), port), false});
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->first, ec);
    if (!ec) {
      candidates.push_back({tcp::endpoint(ip, port), true});
    } else {
      tcp::resolver res(ex);
      auto [rec, results] = co_await res.async_resolve(hp->first, "", kTuple);
      if (rec || results.empty()) co_return Fail(Wrap(Error(fmt::format("lookup {}: no such host", hp->first)), op));
      // Listen on the first IPv4 address when the name has one.
      std::optional<asio::ip::address> pick;
      for (const auto& e : results)
        if (e.endpoint().address().is_v4()) {
          pick = e.endpoint().address();
          break;
        }
      if (!pick) pick = results.begin()->endpoint().address();
      candidates.push_back({tcp::endpoint(*pick, port), true});
    }
  }

  boost::system::error_code ec;
  for (const auto& [ep, v6only] : candidates) {
    tcp::acceptor acc(ex);
    ec = {};
    acc.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(v6only), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return ks::ListenerPtr(std::make_shared<LocalListener>(std::move(acc), env_.io));
    // Only a host without IPv6 falls back to the IPv4 wildcard.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
  }
  co_return Fail(Wrap(Error::FromCode(ec, "bind"), op));
}

asio::awaitable<Result<ks::ListenerPtr>> TCPForwarder::listenRelay(const Context& attempt, std::string address) {
  // Not derived from the attempt: a bound relay listener keeps using it.
  // Only the attempt's time-out cancels it.
  Context relayCtx = Context::WithCancel(Context::Background());
  attempt.OnDone([attempt, relayCtx] {
    auto e = attempt.Err();
    if (e && e->Kind() == ErrKind::Timeout) relayCtx.Cancel();
  });
  auto ns = getNetstack(attempt, rec_->Fixed().LanExport.Addr);
  if (!ns) co_return Fail(ns.error());
  co_return co_await (*ns)->Listen(relayCtx, "tcp", address);
}

asio::awaitable<Result<std::pair<ks::ListenerPtr, SSHConnPtr>>> TCPForwarder::listenSSH(
    std::optional<int64_t> rangePort) {
  auto self = shared_from_this();
  const auto& f = rec_->Fixed();
  std::string id = f.LanExport.Addr;
  std::string address = rangePort ? f.LanExportAddrPort(*rangePort) : f.LanExportAddr();
  log::Fields fields = logFieldsWithPort(rangePort);
  auto work = [self, id, address, fields]() -> Result<std::pair<ks::ListenerPtr, SSHConnPtr>> {
        const auto& log = *self->log_;
        auto item = loadSSHItem(id);
        if (!item) {
          log.Error("failed to load ssh export config", log::Append({fields, {log::Err(item.error())}}));
          return Fail(item.error());
        }
        auto conn = newSSHConn(*item);
        if (!conn) {
          log.Error("failed to create ssh export client", log::Append({fields, {log::Err(conn.error())}}));
          return Fail(conn.error());
        }
        auto ln = (*conn)->Listen("tcp", address);
        if (!ln) {
          CloseWithLog(log, conn->get(), "failed to close ssh export client after listen failure",
                       log::Append({fields, {log::F("reason", "listen_failure")}}));
          log.Warn("failed to bind tcp listener via ssh export", log::Append({fields, {log::Err(ln.error())}}));
          return Fail(ln.error());
        }
        return std::pair{*ln, *conn};
  };
  co_return co_await RunBlocking(env_.blocking, work);
}

void TCPForwarder::registerSSHConn(const std::string& key, SSHConnPtr conn) {
  SSHConnPtr replaced;
  {
    std::lock_guard lk(sshMu_);
    auto& slot = sshConns_[key];
    replaced = std::exchange(slot, std::move(conn));
    if (replaced == slot) replaced.reset();
  }
  if (!replaced) return;
  auto self = shared_from_this();
  asio::post(env_.blocking, [self, replaced, key] {
    CloseWithLog(*self->log_, replaced.get(), "failed to close replaced ssh export client",
                 self->logFields({log::F("ssh_client_key", key)}));
  });
}

void TCPForwarder::closeSSHConnsLater(std::vector<std::pair<std::string, SSHConnPtr>> conns, std::string reason,
                                      log::Fields fields) {
  if (conns.empty()) return;
  // An SSH close may wait on the network: never on the caller's thread,
  // which may hold the registry lock.
  asio::post(env_.blocking, [log = log_, conns = std::move(conns), reason = std::move(reason),
                             fields = std::move(fields)] {
    for (const auto& [key, c] : conns)
      CloseWithLog(*log, c.get(), "failed to close ssh export client",
                   log::Append({fields, {log::F("ssh_client_key", key), log::F("reason", reason)}}));
  });
}

void TCPForwarder::closeSSHConn(const std::string& key, std::string_view reason, const log::Fields& fields) {
  SSHConnPtr c;
  {
    std::lock_guard lk(sshMu_);
    auto it = sshConns_.find(key);
    if (it == sshConns_.end()) return;
    c = std::move(it->second);
    sshConns_.erase(it);
  }
  closeSSHConnsLater({{key, std::move(c)}}, std::string(reason), fields);
}

void TCPForwarder::CloseAllSSHConns(std::string_view reason) {
  std::map<std::string, SSHConnPtr> all;
  {
    std::lock_guard lk(sshMu_);
    all.swap(sshConns_);
  }
  closeSSHConnsLater({all.begin(), all.end()}, std::string(reason), logFields());
}

asio::awaitable<void> TCPForwarder::handleConnection(std::shared_ptr<TCPForwarder> self, ks::ConnPtr local,
                                                     std::optional<int64_t> rangePort) {
  const auto& f = rec_->Fixed();
  // Log fields and address texts are built only for a line that is written:
  // most sessions write none.
  auto addrFields = [&local] {
    return log::Fields{log::F("client_addr", local->RemoteAddr().String()),
                       log::F("local_addr", local->LocalAddr().String())};
  };
  if (log_->Enabled(log::Level::Debug))
    log_->Debug("accepted tcp client connection", log::Append({logFieldsWithPort(rangePort), addrFields()}));

  const std::string targetAddr = rangePort ? f.TargetCombAddrPort(*rangePort) : f.TargetCombAddr();
  Result<ks::ConnPtr> remote = Fail("no target");
  if (f.TargetIngress.NetType != model::kNetNodrel) {
    remote = co_await targetConn(local, rangePort, targetAddr, Context::Background());
  } else {
    // Ends a relay dial still running when the session ends or the rule stops.
    Context dialCtx = Context::WithCancel(Context::Background());
    uint64_t dialWatch = quit_.OnDone([dialCtx] { dialCtx.Cancel(); });
    remote = co_await targetConn(local, rangePort, targetAddr, dialCtx);
    quit_.Unregister(dialWatch);
    dialCtx.Cancel();
  }
  if (!remote) {
    log_->Error("failed to dial tcp target",
                log::Append({logFieldsWithPort(rangePort), addrFields(), {log::Err(remote.error())}}));
    CloseWithLog(*log_, local.get(), "failed to close local tcp connection");
    co_return;
  }
  ks::ConnPtr target = *remote;

  // The rule's stop closes both ends, which ends the splice. The session
  // holds self until the watcher is unregistered.
  TCPForwarder* fw = self.get();
  uint64_t watch = quit_.OnDone([fw, rangePort, local, target] {
    const log::Fields fields = fw->logFieldsWithPort(rangePort);
    fw->log_->Debug("closing tcp session during shutdown", fields);
    CloseWithLog(*fw->log_, local.get(), "failed to close local tcp connection", fields);
    CloseWithLog(*fw->log_, target.get(), "failed to close remote tcp connection", fields);
  });

  if (log_->Enabled(log::Level::Debug))
    log_->Debug("tcp forwarding session established",
                log::Append({logFieldsWithPort(rangePort),
                             {log::F("local_addr", local->LocalAddr().String()),
                              log::F("client_addr", local->RemoteAddr().String()), log::F("target_addr", targetAddr),
                              log::F("remote_addr", target->RemoteAddr().String())}}));
  Status st = co_await kelpwire::ForwardConn(Context::Background(), kelpwire::TCPBufSize, local, target);
  quit_.Unregister(watch);
  if (!st) {
    const Error& e = st.error();
    const std::string localAddr = local->LocalAddr().String(), clientAddr = local->RemoteAddr().String();
    if (e.Is(ErrKind::Closed) || e.Text() == Error::Closed().Text())
      log_->Info("tcp forwarding session closed",
                 log::Append({logFieldsWithPort(rangePort),
                              {log::F("local_addr", localAddr), log::F("client_addr", clientAddr)}}));
    else
      log_->Error("tcp forwarding session ended with error",
                  log::Append({logFieldsWithPort(rangePort),
                               {log::F("local_addr", localAddr), log::F("client_addr", clientAddr),
                                log::F("target_addr", targetAddr), log::Err(e)}}));
  }
  CloseWithLog(*log_, target.get(), "failed to close remote tcp connection");
  CloseWithLog(*log_, local.get(), "failed to close local tcp connection");
}

asio::awaitable<Result<ks::ConnPtr>> TCPForwarder::targetConn(ks::ConnPtr local, std::optional<int64_t> rangePort,
                                                              const std::string& targetAddr, const Context& dialCtx) {
  const auto& f = rec_->Fixed();
  auto addrFieldsOf = [&local] {
    return log::Fields{log::F("local_addr", local->LocalAddr().String()),
                       log::F("client_addr", local->RemoteAddr().String())};
  };
  if (f.TargetIngress.NetType != model::kNetNodrel) {
    // No limit of its own: the system's connect time-out applies.
    ks::SystemNetstack system;
    auto c = co_await system.DialContext(Context::Background(), "tcp", targetAddr);
    if (!c)
      log_->Error("failed to dial tcp target",
                  log::Append({logFieldsWithPort(rangePort), addrFieldsOf(), {log::Err(c.error())}}));
    co_return c;
  }
  const log::Fields fields = logFieldsWithPort(rangePort);
  const log::Fields addrFields = addrFieldsOf();

  Context limit = Context::WithTimeout(Context::Background(), env_.opts.nodrelDialLimit);
  auto item = model::ParseTargetNodrelItem(f.TargetIngress.Addr);
  if (!item) {
    log_->Error("failed to decode nodrel target", log::Append({fields, {log::Err(item.error())}}));
    co_return Fail(item.error());
  }
  const std::string dialAddr =
      fmt::format("{}:{}", item->IP, rangePort ? static_cast<uint64_t>(*rangePort) : item->Port);

  struct Dial {
    std::mutex m;
    bool done = false, abandoned = false;
    Result<ks::ConnPtr> res;
  };
  auto d = std::make_shared<Dial>();
  auto dial = [](std::shared_ptr<TCPForwarder> self, std::shared_ptr<Dial> d, Context limit, Context dialCtx,
                 std::string peer, std::string addr, log::Fields lf) -> asio::awaitable<void> {
    Result<ks::ConnPtr> r = Fail("relay lookup failed");
    // The portal lookup behind the client is bounded by the session's limit.
    auto ns = getNetstack(limit, peer);
    if (!ns)
      r = Fail(ns.error());
    else
      r = co_await (*ns)->DialContext(dialCtx, "tcp", addr);
    if (!r) self->log_->Error("failed to dial nodrel tcp target", log::Append({lf, {log::Err(r.error())}}));
    bool late;
    {
      std::lock_guard lk(d->m);
      late = d->abandoned;
      if (!late) {
        d->done = true;
        d->res = r;
      }
    }
    if (late && r) (void)(*r)->Close();
    limit.Cancel();
  };
  Spawn(local->Executor(),
        dial(shared_from_this(), d, limit, dialCtx, item->Nodrel, dialAddr, log::Append({fields, addrFields})), log_);
  co_await limit.Wait();
  std::lock_guard lk(d->m);
  if (!d->done) {
    d->abandoned = true;
    dialCtx.Cancel();
    co_return Fail(fmt::format("dial nodrel_device({}) timeout", dialAddr));
  }
  co_return std::move(d->res);
}

asio::awaitable<Status> TCPForwarder::pretestOnce(std::shared_ptr<TCPForwarder> self) {
  auto ln = co_await self->BindAttempt(std::nullopt);
  if (!ln) co_return Fail(ln.error());
  Status st = (*ln)->Close();
  if (!st && !st.error().Is(ErrKind::Closed))
    self->log_->Warn("failed to close tcp pretest listener", {log::Err(st.error())});
  co_return Status{};
}

Result<std::shared_ptr<TCPForwarder>> NewTCPForward(const Env& env, RecordPtr rec, bool pretest,
                                                    StatusReporter reporter) {
  auto fw = std::make_shared<TCPForwarder>(env, std::move(rec), std::move(reporter));
  if (pretest) {
    auto fut = asio::co_spawn(ks::NewStrand(env.io), TCPForwarder::pretestOnce(fw), asio::use_future);
    Status st = fut.get();
    if (!st) return Fail(st.error());
  }
  fw->log_->Debug("tcp forwarder initialized", fw->logFields());
  return fw;
}

}  // namespace pf::forward
