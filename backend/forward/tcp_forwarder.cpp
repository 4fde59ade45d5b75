#include "backend/forward/tcp_forwarder.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/forward/race.h"
#include "backend/forward/util.h"
#include "base/blocking.h"
#include "kelpwire/forward.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/system.h"
#include "kelpwire/spec/tcp_listener.h"
#include "kelpwire/splicer.h"

namespace pf::forward {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;

namespace {

// Each direction's buffer in a session of an SSH export.
constexpr size_t kSSHBufSize = 64 * 1024;
// What a session holds: the client's connection and the target's.
constexpr size_t kSessionDescriptors = 2;

// Detached task; an escaping exception is logged, never fatal.
template <class Awaitable>
void Spawn(const asio::any_io_executor& ex, Awaitable aw, log::LoggerPtr log) {
  SpawnTask(ex, std::move(aw), std::move(log), "tcp forwarder task failed");
}

}  // namespace

// What a bind task obtains: the listener and, for an SSH export, its
// connection.
struct TCPForwarder::Bound {
  Result<ks::ListenerPtr> listener;
  SSHConnPtr ssh;
};

TCPForwarder::TCPForwarder(Env env, RecordPtr rec, StatusReporter reporter)
    : env_(std::move(env)),
      rec_(std::move(rec)),
      reporter_(std::move(reporter)),
      log_(log::GetLogger("TCP")),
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
  for (int64_t p = (*f.RangePort)[0]; p <= (*f.RangePort)[1]; ++p)
    Spawn(ks::NewStrand(env_.io), runPort(self, p), log_);
}

void TCPForwarder::Stop() {
  if (stopOnce_.exchange(true)) return;
  log_->Info("stopping tcp forwarder", logFields());
  quit_.Cancel();
  rec_->SetEnabled(false);
  ks::ListenerPtr single;
  std::map<int64_t, ks::ListenerPtr> range;
  std::vector<std::weak_ptr<kelpwire::SpliceGroup>> groups;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    reportLocked(model::kStatusStopped, "", false);
    single = std::move(listener_);
    range.swap(connMap_);
    groups.swap(groups_);
  }
  for (const auto& w : groups)
    if (auto g = w.lock()) g->Close();
  if (rec_->Fixed().IsRange) {
    for (auto& [port, ln] : range)
      CloseWithLog(*log_, ln.get(), "failed to close tcp listener", logFieldsWithPort(port));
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
  // Not one co_await of a conditional (see UDPForwarder::sleep).
  if (env_.opts.tcpSleep)
    co_await env_.opts.tcpSleep(d);
  else
    co_await SleepUnlessDone(quit_, d);
}

asio::awaitable<void> TCPForwarder::runPort(std::shared_ptr<TCPForwarder> self, std::optional<int64_t> rangePort) {
  const auto& f = rec_->Fixed();
  const int64_t statusPort = rangePort ? *rangePort : static_cast<int64_t>(f.LanExport.Port);
  bool hadBindFailure = false;
  while (!quit_.Done()) {
    log_->Debug("attempting tcp listener bind", logFieldsWithPort(rangePort));
    auto ln = co_await BindAttempt(rangePort);
    if (!ln) {
      log_->Warn(
          "failed to bind tcp listener, retry scheduled",
          logFieldsWithPort(rangePort, {log::F("retry_delay", env_.opts.tcpListenerRetryDelay), log::Err(ln.error())}));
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
    if (!storeListener(listener, rangePort)) {
      forgetListener(listener, rangePort);
      co_return;
    }
    log_->Info(hadBindFailure ? "tcp listener recovered" : "tcp listener bound", logFieldsWithPort(rangePort));
    Error acceptErr = co_await acceptAll(self, listener, rangePort);
    forgetListener(listener, rangePort);
    if (quit_.Done()) {
      log_->Info("tcp listener closed during shutdown", logFieldsWithPort(rangePort));
      co_return;
    }
    log_->Warn(
        "tcp listener accept failed, restarting",
        logFieldsWithPort(rangePort, {log::F("retry_delay", env_.opts.acceptFailurePause), log::Err(acceptErr)}));
    {
      std::lock_guard lk(mu_);
      setRetryingStatusLocked(acceptErr, statusPort);
    }
    co_await sleepUnlessQuit(env_.opts.acceptFailurePause);
    hadBindFailure = true;
  }
}

bool TCPForwarder::storeListener(const ks::ListenerPtr& listener, std::optional<int64_t> rangePort) {
  // The quit check and the store are one step, so Stop either finds this
  // listener or this task sees the quit.
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  if (rangePort) {
    connMap_[*rangePort] = listener;
    refreshRangeRuntimeStatusLocked();
  } else {
    listener_ = listener;
    reportLocked(model::kStatusRunning, "", false);
  }
  return true;
}

void TCPForwarder::forgetListener(const ks::ListenerPtr& listener, std::optional<int64_t> rangePort) {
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
  closeSSHConn(sshKey(rangePort), "listener_restart",
               rangePort ? logFields({log::F("port", *rangePort)}) : logFields());
}

// The log lines of a rule's sessions, whichever engine runs them: the
// splicer tells its sessions' course through the SpliceOwner calls, a
// session task through the same calls by name.
struct TCPForwarder::SessionLog final : kelpwire::SpliceOwner {
  SessionLog(std::shared_ptr<TCPForwarder> f, std::optional<int64_t> p, std::string t)
      : fw(std::move(f)), rangePort(p), targetAddr(std::move(t)) {}

  bool Debug() const { return fw->log_->Enabled(log::Level::Debug); }
  void Accepted(const std::string& local, const std::string& client) const {
    if (!Debug()) return;
    fw->log_->Debug(
        "accepted tcp client connection",
        log::Append({fw->logFieldsWithPort(rangePort), {log::F("client_addr", client), log::F("local_addr", local)}}));
  }
  // Logged twice, as the dial step and the session each log it.
  void Unreachable(const std::string& local, const std::string& client, const Error& err) const {
    DialStepFailed(local, client, err);
    SessionDialFailed(local, client, err);
  }
  void SessionDialFailed(const std::string& local, const std::string& client, const Error& err) const {
    fw->log_->Error("failed to dial tcp target",
                    log::Append({fw->logFieldsWithPort(rangePort),
                                 {log::F("client_addr", client), log::F("local_addr", local)},
                                 {log::Err(err)}}));
  }
  void DialStepFailed(const std::string& local, const std::string& client, const Error& err) const {
    fw->log_->Error("failed to dial tcp target",
                    log::Append({fw->logFieldsWithPort(rangePort),
                                 {log::F("local_addr", local), log::F("client_addr", client)},
                                 {log::Err(err)}}));
  }
  // The client reset or lost its carrier while its target was dialled.
  void LeftWhileDialing(const std::string& local, const std::string& client) const {
    if (!Debug()) return;
    fw->log_->Debug(
        "tcp client left while its target was dialled",
        log::Append({fw->logFieldsWithPort(rangePort), {log::F("client_addr", client), log::F("local_addr", local)}}));
  }
  void Established(const std::string& local, const std::string& client, const std::string& remote) const {
    if (!Debug()) return;
    fw->log_->Debug("tcp forwarding session established",
                    log::Append({fw->logFieldsWithPort(rangePort),
                                 {log::F("local_addr", local), log::F("client_addr", client),
                                  log::F("target_addr", targetAddr), log::F("remote_addr", remote)}}));
  }
  void Closing() const { fw->log_->Debug("closing tcp session during shutdown", fw->logFieldsWithPort(rangePort)); }
  void Ended(const std::string& local, const std::string& client, const kelpwire::ForwardStats& moved,
             const Status& st) const {
    if (moved.idleEnd) {
      fw->log_->Info("tcp session ended by the half-close idle limit",
                     log::Append({fw->logFieldsWithPort(rangePort),
                                  {log::F("local_addr", local), log::F("client_addr", client),
                                   log::F("target_addr", targetAddr), log::F("idle_limit", fw->env_.opts.halfCloseIdle),
                                   log::F("bytes_up", moved.up), log::F("bytes_down", moved.down)}}));
      return;
    }
    if (st) return;
    const Error& e = st.error();
    if (e.Is(ErrKind::Closed))
      fw->log_->Info("tcp forwarding session closed",
                     log::Append({fw->logFieldsWithPort(rangePort),
                                  {log::F("local_addr", local), log::F("client_addr", client)}}));
    else
      fw->log_->Error("tcp forwarding session ended with error",
                      log::Append({fw->logFieldsWithPort(rangePort),
                                   {log::F("local_addr", local), log::F("client_addr", client),
                                    log::F("target_addr", targetAddr), log::Err(e)}}));
  }

  void DialFailed(const kelpwire::SpliceView& s, const Error& err) override {
    Unreachable(s.LocalAddr(), s.ClientAddr(), err);
  }
  void Established(const kelpwire::SpliceView& s) override {
    if (Debug()) Established(s.LocalAddr(), s.ClientAddr(), s.TargetAddr());
  }
  void Closing(const kelpwire::SpliceView&) override { Closing(); }
  void Ended(const kelpwire::SpliceView& s, const Status& st) override {
    if (st && !s.EndedIdle()) return;
    Ended(s.LocalAddr(), s.ClientAddr(), {s.BytesUp(), s.BytesDown(), s.EndedIdle()}, st);
  }

  std::shared_ptr<TCPForwarder> fw;  // sessions keep the forwarder
  std::optional<int64_t> rangePort;
  std::string targetAddr;
};

namespace {

using Targets = std::shared_ptr<const std::vector<asio::ip::tcp::endpoint>>;

// The target's addresses, as a dial finds them.
asio::awaitable<Result<Targets>> ResolveTarget(std::string address, ks::LookupSharePtr share) {
  auto hp = ks::SplitHostPort(address);
  if (!hp) co_return Fail(Wrap(hp.error(), "dial tcp"));
  auto addrs = co_await ks::LookupHost("tcp", hp->first, std::move(share));
  if (!addrs) co_return Fail(Wrap(addrs.error(), "dial tcp"));
  auto out = std::make_shared<std::vector<asio::ip::tcp::endpoint>>();
  for (const auto& a : *addrs) out->emplace_back(a, static_cast<uint16_t>(hp->second));
  co_return Targets(std::move(out));
}

std::string EndpointText(const std::optional<asio::ip::tcp::endpoint>& ep) {
  return ep ? ks::EndpointString(*ep) : std::string();
}

// The accepted socket's own address, asked of the system when the
// listener's address does not tell it.
std::string LocalText(const ks::RawAccepted& r) {
  return r.local ? ks::EndpointString(*r.local) : ks::SocketAddrString(r.fd, false);
}

}  // namespace

std::shared_ptr<kelpwire::SpliceGroup> TCPForwarder::spliceGroup(std::shared_ptr<SessionLog> owner) {
  auto group = std::make_shared<kelpwire::SpliceGroup>(env_.io, std::move(owner), env_.opts.halfCloseIdle);
  // The rule's stop ends every session of the group: a group is kept
  // (while its sessions hold it) rather than a stop callback per bind, so
  // a listener that keeps failing leaves nothing behind.
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    group->Close();
    return group;
  }
  std::erase_if(groups_, [](const auto& w) { return w.expired(); });
  groups_.push_back(group);
  return group;
}

asio::awaitable<Error> TCPForwarder::acceptAll(std::shared_ptr<TCPForwarder> self, ks::ListenerPtr listener,
                                               std::optional<int64_t> rangePort) {
  const auto& f = rec_->Fixed();
  auto slog =
      std::make_shared<SessionLog>(self, rangePort, rangePort ? f.TargetCombAddrPort(*rangePort) : f.TargetCombAddr());
  // A kernel socket to a target dialled on this machine, on the I/O pool,
  // is the splicer's.
  std::shared_ptr<kelpwire::SpliceGroup> group;
  // A literal target is resolved once; a name at every connection, as a
  // dial looks it up.
  Targets fixed;
  if (f.TargetIngress.NetType != model::kNetNodrel && kelpwire::SpliceGroup::Usable(env_.io)) {
    group = spliceGroup(slog);
    if (auto hp = ks::SplitHostPort(slog->targetAddr)) {
      boost::system::error_code ec;
      (void)asio::ip::make_address(hp->first, ec);
      if (!ec) {
        auto t = co_await ResolveTarget(slog->targetAddr, lookups_);
        if (t) fixed = std::move(*t);
      }
    }
  }
  auto resolveThenStart = [](std::shared_ptr<kelpwire::SpliceGroup> g, std::shared_ptr<SessionLog> owner,
                             ks::RawAccepted r) -> asio::awaitable<void> {
    auto t = co_await ResolveTarget(owner->targetAddr, owner->fw->lookups_);
    if (!t) {
      owner->Unreachable(LocalText(r), EndpointText(r.remote), t.error());
      ::close(r.fd);
      co_return;
    }
    g->Start(*r.ctx, r.fd, r.local, r.remote, std::move(*t), std::move(r.hold));
  };
  auto spliced = [&](ks::RawAccepted r) {
    if (log_->Enabled(log::Level::Debug)) slog->Accepted(LocalText(r), EndpointText(r.remote));
    if (!r.ctx) {
      // Off the I/O pool, which Usable ruled out.
      ::close(r.fd);
      return;
    }
    if (fixed) {
      group->Start(*r.ctx, r.fd, r.local, r.remote, fixed, std::move(r.hold));
      return;
    }
    auto ex = r.ctx->get_executor();
    Spawn(ex, resolveThenStart(group, slog, std::move(r)), log_);
  };
  // A shortage of descriptors pauses the accepts; the listener stays.
  ks::AcceptOptions o;
  o.budgetPerConnection = kSessionDescriptors;
  o.onBudgetShort = [this, rangePort] { noteBudgetShort(rangePort); };
  ks::AcceptFn each = [&](ks::Incoming& in) {
    if (group)
      if (auto r = in.TakeRaw()) return spliced(std::move(*r));
    auto [conn, fds] = in.TakeConn();
    if (!conn) return;
    // On the connection's strand: a kernel socket of a listener with a
    // socket per thread stays on the thread that accepted it.
    Spawn(conn->Executor(), handleConnection(slog, conn, std::move(fds)), log_);
  };
  // Not co_return co_await: this compiler destroys such a call's
  // temporaries twice.
  Error err = co_await listener->AcceptEach(std::move(o), std::move(each));
  co_return err;
}

void TCPForwarder::noteBudgetShort(std::optional<int64_t> rangePort) {
  if (auto n = shed_.Note())
    log_->Warn("descriptors short, tcp accepts paused until some are free",
               logFieldsWithPort(rangePort, {log::F("pauses", *n)}));
}

asio::awaitable<Result<ks::ListenerPtr>> TCPForwarder::BindAttempt(std::optional<int64_t> rangePort, bool perThread) {
  const Context attempt = Context::WithTimeout(Context::Background(), env_.opts.bindAttemptLimit);
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  // Given up at the limit: keep nothing.
  auto late = [self, rangePort](Bound& b) {
    const log::Fields fields = self->logFieldsWithPort(rangePort);
    if (b.listener) CloseWithLog(*self->log_, b.listener->get(), "failed to close tcp listener", fields);
    if (b.ssh) self->closeSSHConnsLater({{self->sshKey(rangePort), b.ssh}}, "attempt_timeout", fields);
  };
  auto task = bindTask(self, attempt, rangePort, perThread);
  auto got = co_await RaceContext(ex, attempt, std::move(task), late, log_, "tcp forwarder task failed");
  // Ends the relay export's watch of the attempt.
  attempt.Cancel();
  if (!got) co_return Fail(Error::DeadlineExceeded());
  if (got->ssh) registerSSHConn(sshKey(rangePort), got->ssh);
  co_return std::move(got->listener);
}

asio::awaitable<TCPForwarder::Bound> TCPForwarder::bindTask(std::shared_ptr<TCPForwarder> self, Context attempt,
                                                            std::optional<int64_t> rangePort, bool perThread) {
  (void)self;  // keeps the forwarder alive while the attempt runs on
  const auto& f = rec_->Fixed();
  const std::string& nt = f.LanExport.NetType;
  std::string address = rangePort ? f.LanExportAddrPort(*rangePort, env_.opts.hosts) : f.LanExportAddr(env_.opts.hosts);
  Bound b{Fail("forward item type not match"), nullptr};
  if (nt == model::kNetDomain || nt == model::kNetInterface || nt == model::kNetWildcard ||
      nt == model::kNetVirtualInterface) {
    // Only the pretest binds one socket for a single port: it closes before
    // the control API answers, so it is the API's, of the reserve.
    b.listener = co_await listenLocal(address, perThread && !rangePort, perThread);
  } else if (nt == model::kNetSSH) {
    auto s = co_await listenSSH(rangePort);
    if (s) {
      b.listener = s->first;
      b.ssh = s->second;
    } else {
      log_->Error("failed to create tcp listener via ssh export", logFieldsWithPort(rangePort, {log::Err(s.error())}));
      b.listener = Fail(s.error());
    }
  } else if (nt == model::kNetNodrel) {
    b.listener = co_await listenRelay(attempt, address);
  }
  co_return b;
}

asio::awaitable<Result<ks::ListenerPtr>> TCPForwarder::listenLocal(std::string address, bool perThread, bool budgeted) {
  // On this task's strand, where the listening task accepts; or, for a
  // single port, a socket on each I/O thread that accepts for the thread.
  // A range keeps one socket per port: a socket per thread would multiply
  // its descriptors.
  asio::any_io_executor here = co_await asio::this_coro::executor;
  std::vector<asio::any_io_executor> exs{here};
  if (auto each = ks::StrandPerThread(env_.io); perThread && each.size() > 1) exs = std::move(each);
  const std::string network = "tcp";
  // Its sockets come out of the budget too.
  DescriptorBudget::Hold own;
  if (budgeted) {
    own = DescriptorBudget::TakeProcess(exs.size());
    if (!own) co_return Fail(Error("listen tcp " + address + ": descriptors short, only the reserve is left"));
  }
  auto acc = co_await ks::ListenTcpShared(std::move(exs), network, std::move(address));
  if (!acc) co_return Fail(acc.error());
  // A shortage of the system's descriptors pauses the accepts; the
  // listener stays.
  ks::TcpListener::Options o;
  o.waitOutExhaustion = true;
  o.keep = std::make_shared<DescriptorBudget::Hold>(std::move(own));
  co_return ks::ListenerPtr(std::make_shared<ks::TcpListener>(std::move(*acc), env_.io, std::move(o)));
}

asio::awaitable<Result<ks::ListenerPtr>> TCPForwarder::listenRelay(const Context& attempt, std::string address) {
  // Not derived from the attempt: a bound relay listener keeps using it.
  // Only the attempt's time-out cancels it.
  Context relayCtx = Context::WithCancel(Context::Background());
  attempt.OnDone([attempt, relayCtx] {
    auto e = attempt.Err();
    if (e && e->Kind() == ErrKind::Timeout) relayCtx.Cancel();
  });
  auto ns = env_.deps.getNetstack(attempt, rec_->Fixed().LanExport.Addr);
  if (!ns) co_return Fail(ns.error());
  co_return co_await (*ns)->Listen(relayCtx, "tcp", address);
}

asio::awaitable<Result<std::pair<ks::ListenerPtr, SSHConnPtr>>> TCPForwarder::listenSSH(
    std::optional<int64_t> rangePort) {
  auto self = shared_from_this();
  const auto& f = rec_->Fixed();
  std::string id = f.LanExport.Addr;
  std::string address = rangePort ? f.LanExportAddrPort(*rangePort, env_.opts.hosts) : f.LanExportAddr(env_.opts.hosts);
  log::Fields fields = logFieldsWithPort(rangePort);
  auto work = [self, id, address, fields]() -> Result<std::pair<ks::ListenerPtr, SSHConnPtr>> {
    const auto& log = *self->log_;
    auto item = self->env_.deps.loadSSHItem(id);
    if (!item) {
      log.Error("failed to load ssh export config", log::Append({fields, {log::Err(item.error())}}));
      return Fail(item.error());
    }
    auto conn = self->env_.deps.newSSHConn(*item);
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
  asio::post(env_.blocking,
             [log = log_, conns = std::move(conns), reason = std::move(reason), fields = std::move(fields)] {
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

namespace {
// What the client did while its target was dialled.
struct ClientLeft {
  std::atomic<bool> cut{false};   // reset, or its carrier lost
  std::atomic<bool> idle{false};  // ended its stream, then the half-close limit passed
};
}  // namespace

asio::awaitable<void> TCPForwarder::handleConnection(std::shared_ptr<const SessionLog> logp, ks::ConnPtr local,
                                                     DescriptorBudget::Hold fds) {
  (void)fds;  // held to the session's end
  const auto& f = rec_->Fixed();
  const std::optional<int64_t> rangePort = logp->rangePort;
  const SessionLog& slog = *logp;
  // Address texts are built only for a line that is written: most sessions
  // write none.
  auto localText = [&local] { return local->LocalAddr().String(); };
  auto clientText = [&local] { return local->RemoteAddr().String(); };
  if (slog.Debug()) slog.Accepted(localText(), clientText());

  // Ends the dial when the rule stops, or when the client leaves: a cut of
  // its stream ends it at once, and the end of its stream leaves it the
  // half-close limit, as for any session that one side has ended.
  Context dialCtx = Context::WithCancel(Context::Background());
  uint64_t dialQuit = quit_.OnDone([dialCtx] { dialCtx.Cancel(); });
  auto left = std::make_shared<ClientLeft>();
  ks::Conn::Watching watching = local->Watch(
      [left, dialCtx, limit = env_.opts.halfCloseIdle](std::optional<Error> e) {
        if (e) {
          left->cut = true;
          dialCtx.Cancel();
          return;
        }
        Context idle = Context::WithTimeout(dialCtx, limit);
        idle.OnDone([left, dialCtx, idle] {
          auto why = idle.Err();
          if (!why || !why->Is(ErrKind::Timeout)) return;
          left->idle = true;
          dialCtx.Cancel();
        });
      },
      true);
  Result<ks::ConnPtr> remote = co_await targetConn(local, rangePort, slog, dialCtx);
  watching.reset();
  quit_.Unregister(dialQuit);
  dialCtx.Cancel();
  if (!remote && (left->cut || left->idle)) {
    if (left->idle) {
      slog.Ended(localText(), clientText(), {0, 0, true}, Status{});
      CloseWithLog(*log_, local.get(), "failed to close local tcp connection");
    } else {
      if (slog.Debug()) slog.LeftWhileDialing(localText(), clientText());
      (void)local->Abort();
    }
    co_return;
  }
  if (!remote) {
    slog.SessionDialFailed(localText(), clientText(), remote.error());
    CloseWithLog(*log_, local.get(), "failed to close local tcp connection");
    co_return;
  }
  ks::ConnPtr target = *remote;

  // The rule's stop ends the splice, which closes both ends (resetting
  // each whose stream it cuts). The session holds self until the watcher
  // is unregistered.
  Context session = Context::WithCancel(Context::Background());
  uint64_t watch = quit_.OnDone([logp, session] {
    logp->Closing();
    session.Cancel();
  });

  if (slog.Debug()) slog.Established(localText(), clientText(), target->RemoteAddr().String());
  // An SSH channel's stream hands over what its connection's thread queued
  // in one copy per read: small reads would cost a pass through the
  // scheduler and a system call on the target for every 2 KiB.
  const size_t bufsize = f.LanExport.NetType == model::kNetSSH ? kSSHBufSize : kelpwire::TCPBufSize;
  kelpwire::ForwardStats moved;
  Status st = co_await kelpwire::ForwardConn(session, bufsize, local, target, env_.opts.halfCloseIdle, &moved);
  quit_.Unregister(watch);
  session.Cancel();
  if (!st || moved.idleEnd) slog.Ended(localText(), clientText(), moved, st);
  CloseWithLog(*log_, target.get(), "failed to close remote tcp connection");
  CloseWithLog(*log_, local.get(), "failed to close local tcp connection");
}

asio::awaitable<Result<ks::ConnPtr>> TCPForwarder::targetConn(ks::ConnPtr local, std::optional<int64_t> rangePort,
                                                              const SessionLog& slog, const Context& dialCtx) {
  const std::string& targetAddr = slog.targetAddr;
  const auto& f = rec_->Fixed();
  auto addrFieldsOf = [&local] {
    return log::Fields{log::F("local_addr", local->LocalAddr().String()),
                       log::F("client_addr", local->RemoteAddr().String())};
  };
  if (f.TargetIngress.NetType != model::kNetNodrel) {
    // No limit of its own: the system's connect time-out applies, unless
    // the session ends the dial.
    ks::SystemNetstack system(lookups_);
    auto c = co_await system.DialContext(dialCtx, "tcp", targetAddr);
    if (!c && !dialCtx.Done())
      slog.DialStepFailed(local->LocalAddr().String(), local->RemoteAddr().String(), c.error());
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

  auto dial = [](std::shared_ptr<TCPForwarder> self, Context limit, Context dialCtx, std::string peer, std::string addr,
                 log::Fields lf) -> asio::awaitable<Result<ks::ConnPtr>> {
    Result<ks::ConnPtr> r = Fail("relay lookup failed");
    // The portal lookup behind the client is bounded by the session's limit.
    auto ns = self->env_.deps.getNetstack(limit, peer);
    if (!ns)
      r = Fail(ns.error());
    else
      r = co_await (*ns)->DialContext(dialCtx, "tcp", addr);
    if (!r) self->log_->Error("failed to dial nodrel tcp target", log::Append({lf, {log::Err(r.error())}}));
    co_return r;
  };
  auto late = [](Result<ks::ConnPtr>& c) {
    if (c) (void)(*c)->Close();
  };
  auto task = dial(shared_from_this(), limit, dialCtx, item->Nodrel, dialAddr, log::Append({fields, addrFields}));
  auto got = co_await RaceContext(local->Executor(), limit, std::move(task), late, log_, "tcp forwarder task failed");
  limit.Cancel();
  if (!got) {
    dialCtx.Cancel();
    co_return Fail(fmt::format("dial nodrel_device({}) timeout", dialAddr));
  }
  co_return std::move(*got);
}

asio::awaitable<Status> TCPForwarder::pretestOnce(std::shared_ptr<TCPForwarder> self) {
  // One socket: it is closed here, on its own strand, so the port is free
  // for any bind once the pretest returns.
  auto ln = co_await self->BindAttempt(std::nullopt, false);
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
