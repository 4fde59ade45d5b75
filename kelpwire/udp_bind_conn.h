// A datagram socket carried inside a relay stream: after a connect-UDP or
// bind-UDP request each datagram travels as one frame, in both directions:
//   2 bytes payload length (big-endian) | 16 bytes IP (IPv4 as IPv4-mapped)
//   | 2 bytes port (big-endian) | payload
// The address is the destination in frames written and the source in frames
// read. UDPBindConn behaves like a local UDP socket: a PacketConn, and a Conn
// whose Write goes to the connect target.
#pragma once

#include <optional>

#include "base/async_mutex.h"
#include "kelpwire/spec/net.h"

namespace kelpwire {

namespace asio = boost::asio;

class UDPBindConn final : public spec::Conn, public spec::PacketConn {
 public:
  static constexpr size_t kHeaderLen = 20;
  static constexpr size_t kMaxPayload = 65535;

  // Takes ownership of stream. laddr is what the relay reported; raddr is the
  // connect target, none for a bound socket.
  UDPBindConn(spec::ConnPtr stream, boost::asio::ip::udp::endpoint laddr,
              std::optional<boost::asio::ip::udp::endpoint> raddr);

  // One frame. A buffer shorter than the header fails with "short buffer"
  // and reads nothing; one shorter than the payload consumes the frame and
  // fails with "short buffer", so the next read gets the next frame.
  asio::awaitable<pf::Result<Datagram>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> buf) override;
  // One frame, written as a unit: concurrent writers never interleave.
  asio::awaitable<pf::Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                              const boost::asio::ip::udp::endpoint& to) override;
  asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> payload) override;

  pf::Status Close() override { return stream_->Close(); }
  spec::Addr LocalAddr() const override;
  spec::Addr RemoteAddr() const override;
  void SetDeadline(spec::TimePoint t) override { stream_->SetDeadline(t); }
  void SetReadDeadline(spec::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(spec::TimePoint t) override { stream_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

  const spec::ConnPtr& Stream() const { return stream_; }

 private:
  spec::ConnPtr stream_;
  boost::asio::ip::udp::endpoint laddr_;
  std::optional<boost::asio::ip::udp::endpoint> raddr_;
  pf::AsyncMutex rlock_, wlock_;
};

std::shared_ptr<UDPBindConn> NewUDPBindConn(spec::ConnPtr stream, boost::asio::ip::udp::endpoint laddr,
                                            std::optional<boost::asio::ip::udp::endpoint> raddr);

}  // namespace kelpwire
