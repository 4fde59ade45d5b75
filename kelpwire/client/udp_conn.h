// A standard UDP association: the relay connection is its control stream and
// datagrams travel as real UDP between a local socket and the relay's UDP
// endpoint, each behind the header 00 00 | fragment 00 | address | payload.
#pragma once

#include <memory>
#include <optional>

#include "kelpwire/spec/address.h"
#include "kelpwire/spec/net.h"

namespace kelpwire::client {

namespace asio = boost::asio;

class UDPConn final : public spec::Conn, public std::enable_shared_from_this<UDPConn> {
 public:
  static constexpr size_t kBufSize = 65507;

  // proxy: the relay's UDP endpoint (without IP when its reply named none);
  // target: the default destination.
  UDPConn(spec::PacketConnPtr local, spec::ConnPtr control, spec::Address proxy, spec::Address target);

  struct Datagram {
    size_t n = 0;
    spec::Address from;
  };
  // The next datagram from the relay's endpoint; its payload is cut to
  // buf's length. Anything else fails with "bad header". One reader at a time.
  asio::awaitable<pf::Result<Datagram>> ReadFrom(std::span<uint8_t> buf);
  // address is a host:port text; a name goes to the relay as a name. One
  // writer at a time.
  asio::awaitable<pf::Result<size_t>> WriteTo(std::span<const uint8_t> payload, std::string_view address);

  // The next datagram from the default target; others are dropped.
  asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> payload) override;
  // Closes the local socket and the control stream.
  pf::Status Close() override;
  spec::Addr LocalAddr() const override { return local_->LocalAddr(); }
  spec::Addr RemoteAddr() const override { return {"udp", target_.String()}; }
  void SetDeadline(spec::TimePoint t) override { local_->SetDeadline(t); }
  void SetReadDeadline(spec::TimePoint t) override { local_->SetReadDeadline(t); }
  void SetWriteDeadline(spec::TimePoint t) override { local_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return local_->Executor(); }

  // Reads the control stream until it fails, then closes the local socket,
  // so the association ends here when the relay ends it.
  void StartControlWatch();

 private:
  spec::PacketConnPtr local_;
  spec::ConnPtr control_;
  spec::Address proxy_;
  std::string proxyText_;
  spec::Address target_;
  std::unique_ptr<uint8_t[]> bufRead_, bufWrite_;
};

}  // namespace kelpwire::client
