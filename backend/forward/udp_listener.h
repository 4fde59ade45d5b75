// The UDP forwarder's export socket: bound lazily, rebound after a
// failure, closed so that the port is free at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "backend/forward/forwarder.h"
#include "base/async_mutex.h"
#include "base/context.h"
#include "base/log.h"
#include "kelpwire/spec/net.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

// The rule's packet socket, bound lazily on the listener's strand. Binds
// are serialised; a Close during a bind discards what the bind obtains.
class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  // getNetstack: the relay lookup of a relayed export (Deps::getNetstack).
  UDPListener(RecordPtr rec, boost::asio::any_io_executor strand, Deps::NetstackLookup getNetstack);
  ~UDPListener();

  // The bound socket, binding it first when there is none. limit bounds a
  // bind (none: unbounded). After Shutdown, the closed-connection error.
  boost::asio::awaitable<Result<kelpwire::spec::PacketConnPtr>> GetListener(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Closes the bound socket (the next GetListener binds again) and abandons
  // a pending bind. The local port is free when it returns.
  void Close();
  // Close for good: nothing binds through this listener again.
  void Shutdown();
  // Sends one datagram from the bound socket; sends are serialised.
  boost::asio::awaitable<Result<size_t>> WriteTo(const kelpwire::spec::PacketConnPtr& p,
                                                 std::span<const uint8_t> payload,
                                                 const boost::asio::ip::udp::endpoint& to);
  // The bound socket when there is one, without waiting (null otherwise).
  kelpwire::spec::PacketConnPtr Bound();
  // WriteTo of a batch, each datagram to its own peer, without waiting:
  // how many were sent, or nullopt when another send holds the socket or
  // it would block.
  std::optional<Result<size_t>> TryWriteMany(const kelpwire::spec::PacketConnPtr& p,
                                             std::span<const kelpwire::spec::UdpConn::Msg> msgs);

 private:
  friend class UDPForwarder;
  // Binds wait between these two (a predecessor still holds the port).
  void holdBinds() { (void)bindMu_.TryLock(); }
  void releaseBinds() { bindMu_.Unlock(); }
  static boost::asio::awaitable<Result<kelpwire::spec::PacketConnPtr>> bind(
      std::shared_ptr<UDPListener> self, std::optional<std::chrono::milliseconds> limit);
  // The bind itself, by the export's net type; held is the bind lock.
  static boost::asio::awaitable<Result<kelpwire::spec::PacketConnPtr>> bindOnce(
      std::shared_ptr<UDPListener> self, Context ctx, std::shared_ptr<AsyncMutex::Guard> held);
  void closeLocked(std::unique_lock<std::mutex>& lk);

  RecordPtr rec_;
  boost::asio::any_io_executor strand_;
  Deps::NetstackLookup getNetstack_;
  log::LoggerPtr log_;  // "Forward"
  AsyncMutex bindMu_, writeMu_;
  std::mutex mu_;  // guards the fields below
  kelpwire::spec::PacketConnPtr packet_;
  Context relayCtx_;  // of the bound relayed socket
  bool shut_ = false;
  Context bindCtx_;  // of the pending bind; Background when none
};

}  // namespace pf::forward
