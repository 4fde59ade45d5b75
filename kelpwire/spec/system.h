// The operating system's network stack: TCP and UDP connections on strands,
// and SystemNetstack (its listener is TcpListener, its binds those of bind.h).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>

#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/net.h"

namespace kelpwire::spec {

namespace detail {
template <class Socket>
class SockCore;
}

// A kernel TCP connection. TCP_NODELAY is on.
class TcpConn final : public Conn {
 public:
  // s must be connected and its executor a strand.
  explicit TcpConn(asio::ip::tcp::socket s);
  // With the addresses the caller already knows (from accept or connect);
  // only those not given are asked of the system.
  TcpConn(asio::ip::tcp::socket s, std::optional<asio::ip::tcp::endpoint> local,
          std::optional<asio::ip::tcp::endpoint> remote);
  ~TcpConn() override;

  asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<pf::Result<size_t>> Write2(std::span<const uint8_t> head, std::span<const uint8_t> body) override;
  bool CloseWrite() override;
  pf::Status Close() override;
  // Close with a reset.
  pf::Status Abort() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  asio::any_io_executor Executor() const override;
  // Through the context's end watch (end_watch.h).
  Watching Watch(std::function<void(std::optional<pf::Error>)> seen, bool inputEnd) override;
  TcpConn* KernelTcp() override { return this; }

  // For the splice, and only on Executor(): the socket (closed once Close
  // has run) and a wait for readiness that Close ends.
  asio::ip::tcp::socket& Socket();
  asio::awaitable<boost::system::error_code> Wait(asio::ip::tcp::socket::wait_type w);
  pf::Error ErrorFor(const boost::system::error_code& ec, bool write) const;
  // Kept as long as the connection: what counts its session on its thread.
  void Hold(std::shared_ptr<void> h) { hold_ = std::move(h); }

 private:
  std::shared_ptr<detail::SockCore<asio::ip::tcp::socket>> core_;
  std::shared_ptr<void> hold_;
  // Taken at construction, turned into text only when asked: most
  // connections never are.
  std::optional<asio::ip::tcp::endpoint> local_, remote_;
};

// A kernel UDP socket: bound (ListenPacket) or also connected (DialContext).
class UdpConn final : public Conn, public PacketConn {
 public:
  // s must be open and bound, its executor a strand.
  explicit UdpConn(asio::ip::udp::socket s);
  ~UdpConn() override;

  asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<pf::Result<Datagram>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<pf::Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                              const asio::ip::udp::endpoint& to) override;
  pf::Status Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void SetDeadline(TimePoint t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  asio::any_io_executor Executor() const override;

  // Non-blocking forms for a caller already running on Executor(): the
  // result, or nullopt when the socket would block, a deadline is set and
  // has passed, or the caller is elsewhere; then the awaitable form gives
  // the answer. They save a trip through the scheduler per datagram.
  std::optional<pf::Result<size_t>> TryWrite(std::span<const uint8_t> buf);

  // One datagram of a batch.
  struct Msg {
    std::span<uint8_t> buf;        // received into / sent from (its first n bytes)
    size_t n = 0;                  // bytes received / to send
    asio::ip::udp::endpoint peer;  // sender / destination (unused when connected)
  };
  static constexpr size_t kMaxBatch = 64;
  // Batches in one system call each, under the Try rules above: the number
  // of datagrams received into (sent from) the front of msgs, at least one,
  // or nullopt. A send that fails after the first datagram returns the
  // count sent; the failure is the next call's answer.
  std::optional<pf::Result<size_t>> TryReadMany(std::span<Msg> msgs);
  std::optional<pf::Result<size_t>> TryWriteMany(std::span<const Msg> msgs);
  // Waits until a datagram can be read, under the read deadline; Close
  // ends it with the closed-connection error.
  asio::awaitable<pf::Status> WaitReadable();

 private:
  bool canTry(int dir) const;
  std::optional<pf::Error> tryError(int err, int dir) const;

  std::shared_ptr<detail::SockCore<asio::ip::udp::socket>> core_;
  Addr local_, remote_;
  bool connected_ = false;
  bool v6Local_ = false;  // a dual-stack socket: IPv4 peers go as mapped addresses
  // Mirrors of the deadlines (ticks of Clock; 0: none), for the Try forms.
  std::atomic<int64_t> deadline_[2] = {0, 0};
};

// The operating system's own stack with default settings; the context is the
// only time limit of a dial. Networks: "tcp", "tcp4", "tcp6", "udp", "udp4",
// "udp6".
class SystemNetstack final : public Netstack {
 public:
  SystemNetstack() = default;
  // Names this stack dials are looked up for purpose (bind.h).
  explicit SystemNetstack(LookupPurpose purpose) : purpose_(purpose) {}
  // A rule's dials: its names take places of its share too.
  explicit SystemNetstack(LookupSharePtr share) : share_(std::move(share)) {}
  asio::awaitable<pf::Result<ConnPtr>> DialContext(pf::Context ctx, std::string network, std::string address) override;
  asio::awaitable<pf::Result<ListenerPtr>> Listen(pf::Context ctx, std::string network, std::string address) override;
  asio::awaitable<pf::Result<PacketConnPtr>> ListenPacket(pf::Context ctx, std::string network,
                                                          std::string address) override;

 private:
  LookupPurpose purpose_ = LookupPurpose::Forward;
  LookupSharePtr share_;
};

// Resolves a host:port text for network ("tcp4", "udp", ...) to one address
// by the resolve rule (bind.h: IPv4 first); an empty host gives an address
// without IP. Names are looked up on this machine.
asio::awaitable<pf::Result<Address>> ResolveAddr(std::string network, std::string address);
// The same for a rule's session: a name takes a place of share too.
asio::awaitable<pf::Result<Address>> ResolveAddr(std::string network, std::string address, LookupSharePtr share);

}  // namespace kelpwire::spec
