// The relay client: a Netstack whose connections, listeners and datagram
// sockets live on the far side of a relay server. Every request opens its own
// TCP connection to the relay, greets without authentication, sends one
// request and hands the connection over in the form the network asks for:
//   "tcp", "tcp4", "tcp6"      connect; the relay connection itself
//   "udp", "udp4", "udp6"      connect UDP; a UDPBindConn (frames in the stream)
//   "associate"                standard UDP associate; a UDPConn
//   any other network          connect to a custom address; a CustomConn
// The relay's address comes from an address factory; the client keeps it
// until a dial to it fails, then asks once more and dials again only when the
// answer changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/async_mutex.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/net.h"
#include "kelpwire/spec/socks.h"

namespace kelpwire::client {

namespace asio = boost::asio;

// Returns the relay's URL: "socks5://host:port" or "socks5h://host:port".
using AddrFactor = std::function<asio::awaitable<pf::Result<std::string>>()>;

// Limit for opening the TCP connection to the relay (both attempts together).
inline constexpr std::chrono::steady_clock::duration MaxDialTimeout = std::chrono::seconds(60);

class KwClient final : public spec::Netstack, public std::enable_shared_from_this<KwClient> {
 public:
  KwClient(AddrFactor addrFn, spec::NetstackPtr local);

  // ctx bounds the relay dial and the handshake only.
  asio::awaitable<pf::Result<spec::ConnPtr>> DialContext(pf::Context ctx, std::string network,
                                                         std::string address) override;
  // A remote listener (CListener); ctx bounds its whole life.
  asio::awaitable<pf::Result<spec::ListenerPtr>> Listen(pf::Context ctx, std::string network,
                                                        std::string address) override;
  // Bind UDP: a UDPBindConn without a default destination. "udp" networks only.
  asio::awaitable<pf::Result<spec::PacketConnPtr>> ListenPacket(pf::Context ctx, std::string network,
                                                                std::string address) override;

  struct Reply {
    spec::ConnPtr conn;
    spec::Address bound;
  };
  // One request on a new relay connection: the connection and the bound
  // address of the (first) reply. On failure the connection is closed.
  asio::awaitable<pf::Result<Reply>> Do(pf::Context ctx, spec::SocksCmd cmd, std::string address);

  // The relay's host:port, from the cache when allowed.
  asio::awaitable<pf::Result<std::string>> GetProxyAddress(bool useCache);

  const spec::NetstackPtr& Local() const { return local_; }

 private:
  asio::awaitable<pf::Result<spec::Address>> Handshake(pf::Context ctx, spec::SocksCmd cmd, const std::string& address,
                                                       spec::Conn& conn);

  spec::NetstackPtr local_;
  std::string cachedAddr_;
  AddrFactor addrFn_;
  pf::AsyncMutex addrLock_;
};

// A client that reaches the relay through the system stack. Contacts nothing.
std::shared_ptr<KwClient> NewClient(AddrFactor addrFn);
// The same through another stack (tests count and fail dials with it).
std::shared_ptr<KwClient> NewClientWithStack(AddrFactor addrFn, spec::NetstackPtr local);

// Reads one reply head and its bound address; a code other than success
// fails with "unknown error <reply text>".
asio::awaitable<pf::Result<spec::Address>> ReadReply(spec::Conn& c);

// A relay connection with the addresses the request gave it.
class CustomConn final : public spec::Conn {
 public:
  CustomConn(spec::ConnPtr c, spec::Addr remote, spec::Addr local)
      : c_(std::move(c)), r_(std::move(remote)), l_(std::move(local)) {}
  asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  asio::awaitable<pf::Result<size_t>> Write2(std::span<const uint8_t> h, std::span<const uint8_t> b) override {
    return c_->Write2(h, b);
  }
  bool CloseWrite() override { return c_->CloseWrite(); }
  pf::Status Close() override { return c_->Close(); }
  pf::Status Abort() override { return c_->Abort(); }
  bool Owed() override { return c_->Owed(); }
  Watching Watch(std::function<void(std::optional<pf::Error>)> seen, bool inputEnd) override {
    return c_->Watch(std::move(seen), inputEnd);
  }
  spec::Addr LocalAddr() const override { return l_; }
  spec::Addr RemoteAddr() const override { return r_; }
  void SetDeadline(spec::TimePoint t) override { c_->SetDeadline(t); }
  void SetReadDeadline(spec::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(spec::TimePoint t) override { c_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  // The relay stream carries the peer's bytes unchanged.
  spec::TcpConn* KernelTcp() override { return c_->KernelTcp(); }

 private:
  spec::ConnPtr c_;
  spec::Addr r_, l_;
};

}  // namespace kelpwire::client
