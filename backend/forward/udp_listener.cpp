#include "backend/forward/udp_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "backend/forward/race.h"
#include "backend/forward/util.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;
using asio::ip::udp;

namespace {

// Closes p on its strand and waits until that has happened, so that a local
// port is free again when this returns (UDP sockets never share a port, so
// the next bind would otherwise fail). Inline when called on that strand;
// the wait is bounded in case the strand cannot run.
void CloseAndWait(const log::LoggerPtr& log, const ks::PacketConnPtr& p, std::string_view message,
                  const log::Fields& fields) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::dispatch(p->Executor(), [log, p, msg = std::string(message), fields, done] {
    CloseWithLog(*log, p.get(), msg, fields);
    done->set_value();
  });
  fut.wait_for(std::chrono::seconds(1));
}

bool IsLocalExport(std::string_view nt) {
  return nt == model::kNetDomain || nt == model::kNetInterface || nt == model::kNetWildcard;
}

}  // namespace

UDPListener::UDPListener(RecordPtr rec, asio::any_io_executor strand, Deps::NetstackLookup getNetstack)
    : rec_(std::move(rec)),
      strand_(std::move(strand)),
      getNetstack_(std::move(getNetstack)),
      log_(log::GetLogger("Forward")) {}

UDPListener::~UDPListener() {
  // Not through CloseAndWait: the last owner may be a task on the socket's
  // own strand, and the socket closes itself when released anyway.
  if (packet_) CloseWithLog(*log_, packet_.get(), "failed to close udp listener", ForwardFields(&rec_->Fixed()));
  relayCtx_.Cancel();
}

asio::awaitable<Result<ks::PacketConnPtr>> UDPListener::GetListener(std::optional<std::chrono::milliseconds> limit) {
  {
    std::lock_guard lk(mu_);
    if (shut_) co_return Fail(Error::Closed());
    if (packet_) co_return packet_;
  }
  co_return co_await asio::co_spawn(strand_, bind(shared_from_this(), limit), asio::use_awaitable);
}

asio::awaitable<Result<ks::PacketConnPtr>> UDPListener::bind(std::shared_ptr<UDPListener> self,
                                                             std::optional<std::chrono::milliseconds> limit) {
  // Held by this waiter and by the bind task, until both are done: binds
  // stay serialised even when this one is given up.
  auto held = std::make_shared<AsyncMutex::Guard>(co_await self->bindMu_.Scoped());
  Context ctx;
  {
    std::lock_guard lk(self->mu_);
    if (self->shut_) co_return Fail(Error::Closed());
    if (self->packet_) co_return self->packet_;
    ctx = limit ? Context::WithTimeout(Context::Background(), *limit) : Context::WithCancel(Context::Background());
    // A Close ends it: the bind is given up at once.
    self->bindCtx_ = ctx;
  }
  const log::Logger& lg = *self->log_;
  const log::Fields fields = ForwardFields(&self->rec_->Fixed());
  lg.Debug("creating udp listener", fields);

  auto task = bindOnce(self, ctx, held);
  auto late = [log = self->log_, fields](Result<ks::PacketConnPtr>& r) {
    if (r) CloseWithLog(*log, r->get(), "failed to close udp listener", fields);
  };
  auto got = co_await RaceContext(self->strand_, ctx, std::move(task), late, self->log_, "udp forwarder task failed");

  std::unique_lock lk(self->mu_);
  self->bindCtx_ = Context::Background();
  const bool shut = self->shut_;
  if (got && *got && !ctx.Done() && !shut) {
    self->packet_ = **got;
    self->relayCtx_ = ctx;
    lk.unlock();
    lg.Info("udp listener bound", fields);
    co_return std::move(*got);
  }
  lk.unlock();
  ctx.Cancel();
  if (got && !*got) co_return std::move(*got);
  // Closed while binding (or at its limit): the close wins over what the
  // bind obtained.
  if (got) CloseWithLog(lg, (*got)->get(), "failed to close udp listener", fields);
  auto why = ctx.Err();
  if (why && why->Kind() == ErrKind::Timeout && !shut) co_return Fail(*why);
  co_return Fail(Error::Closed());
}

asio::awaitable<Result<ks::PacketConnPtr>> UDPListener::bindOnce(std::shared_ptr<UDPListener> self, Context ctx,
                                                                 std::shared_ptr<AsyncMutex::Guard> held) {
  (void)held;
  const auto& f = self->rec_->Fixed();
  Result<ks::PacketConnPtr> r = Fail("forward item type not match");
  if (IsLocalExport(f.LanExport.NetType)) {
    // The system stack never sets SO_REUSEADDR on UDP sockets: a second
    // socket on the port must fail, or "port_occupied" would go unseen.
    r = co_await ks::SystemNetstack().ListenPacket(ctx, "udp", f.LanExportAddr());
  } else if (f.LanExport.NetType == model::kNetNodrel) {
    auto ns = self->getNetstack_(ctx, f.LanExport.Addr);
    if (!ns)
      r = Fail(ns.error());
    else
      r = co_await (*ns)->ListenPacket(ctx, "udp", f.LanExportAddr());
  }
  co_return r;
}

void UDPListener::closeLocked(std::unique_lock<std::mutex>& lk) {
  bindCtx_.Cancel();
  ks::PacketConnPtr p = std::move(packet_);
  Context rc = std::exchange(relayCtx_, Context::Background());
  lk.unlock();
  if (p) CloseAndWait(log_, p, "failed to close udp listener", ForwardFields(&rec_->Fixed()));
  rc.Cancel();
}

void UDPListener::Close() {
  std::unique_lock lk(mu_);
  closeLocked(lk);
}

void UDPListener::Shutdown() {
  std::unique_lock lk(mu_);
  shut_ = true;
  closeLocked(lk);
}

asio::awaitable<Result<size_t>> UDPListener::WriteTo(const ks::PacketConnPtr& p, std::span<const uint8_t> payload,
                                                     const udp::endpoint& to) {
  // Replies of many routes meet here; a socket takes one send at a time.
  auto guard = co_await writeMu_.Scoped();
  co_return co_await p->WriteTo(payload, to);
}

ks::PacketConnPtr UDPListener::Bound() {
  std::lock_guard lk(mu_);
  return shut_ ? nullptr : packet_;
}

std::optional<Result<size_t>> UDPListener::TryWriteMany(const ks::PacketConnPtr& p,
                                                        std::span<const ks::UdpConn::Msg> msgs) {
  auto* k = dynamic_cast<ks::UdpConn*>(p.get());
  if (!k || !writeMu_.TryLock()) return std::nullopt;
  auto r = k->TryWriteMany(msgs);
  writeMu_.Unlock();
  return r;
}

}  // namespace pf::forward
