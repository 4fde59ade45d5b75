/*
 * Carries datagrams over a byte stream by putting a fixed-size header before each payload. Read
 * and Write are thin layers: Read calls ReadFrom and drops the sender, Write calls WriteTo with
 * the fixed peer. Separate locks for reading and writing keep each frame whole while letting the
 * two directions run at once.
 */
#include "kelpwire/udp_bind_conn.h"

#include <array>
#include <cstring>

namespace kelpwire {

namespace ip = boost::asio::ip;

UDPBindConn::UDPBindConn(spec::ConnPtr stream, ip::udp::endpoint laddr, std::optional<ip::udp::endpoint> raddr)
    : stream_(std::move(stream)), laddr_(laddr), raddr_(raddr) {}

std::shared_ptr<UDPBindConn> NewUDPBindConn(spec::ConnPtr stream, ip::udp::endpoint laddr,
                                            std::optional<ip::udp::endpoint> raddr) {
  return std::make_shared<UDPBindConn>(std::move(stream), laddr, raddr);
}

spec::Addr UDPBindConn::LocalAddr() const { return {"udp", spec::EndpointString(laddr_)}; }
spec::Addr UDPBindConn::RemoteAddr() const {
  if (!raddr_) return {};
  return {"udp", spec::EndpointString(*raddr_)};
}

asio::awaitable<pf::Result<spec::PacketConn::Datagram>> UDPBindConn::ReadFrom(std::span<uint8_t> buf) {
  if (buf.size() < kHeaderLen) co_return pf::Fail(spec::ErrShortBuffer());
  // Held until the whole frame is consumed; otherwise a second reader could take payload bytes for
  // a header.
  auto guard = co_await rlock_.Scoped();
  if (auto s = co_await spec::ReadFull(*stream_, buf.first(kHeaderLen)); !s) co_return pf::Fail(s.error());
  // Big-endian length: bytes 01 2C give 256 + 44 = 300.
  size_t n = (size_t{buf[0]} << 8) | buf[1];
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &buf[2], 16);
  // Length and source are copied out now because the payload is read into the same buffer and
  // overwrites the header.
  Datagram d{n, ip::udp::endpoint(spec::Unmap(ip::address_v6(b)), static_cast<uint16_t>((buf[18] << 8) | buf[19]))};
  // Once a header has arrived its payload is owed, so an end of stream here means a truncated
  // frame, not a normal close.
  auto fail = [](const pf::Error& e) { return pf::Fail(e.Is(pf::ErrKind::Eof) ? spec::ErrUnexpectedEOF() : e); };
  if (buf.size() < n) {
    // Drop the payload so the stream stays at a frame boundary.
    for (size_t left = n; left > 0;) {
      size_t k = std::min(left, buf.size());
      if (auto s = co_await spec::ReadFull(*stream_, buf.first(k)); !s) co_return fail(s.error());
      left -= k;
    }
    co_return pf::Fail(spec::ErrShortBuffer());
  }
  if (n > 0) {
    if (auto s = co_await spec::ReadFull(*stream_, buf.first(n)); !s) co_return fail(s.error());
  }
  co_return d;
}

asio::awaitable<pf::Result<size_t>> UDPBindConn::Read(std::span<uint8_t> buf) {
  auto d = co_await ReadFrom(buf);
  if (!d) co_return pf::Fail(d.error());
  co_return d->n;
}

asio::awaitable<pf::Result<size_t>> UDPBindConn::WriteTo(std::span<const uint8_t> payload,
                                                         const ip::udp::endpoint& to) {
  // A larger size would lose its high bits in the two length bytes and put the reader out of step
  // with the frames.
  if (payload.size() > kMaxPayload)
    co_return pf::Fail("udp payload of " + std::to_string(payload.size()) + " bytes is too large");
  std::array<uint8_t, kHeaderLen> h{};
  h[0] = static_cast<uint8_t>(payload.size() >> 8);
  h[1] = static_cast<uint8_t>(payload.size());
  ip::address a = to.address();
  ip::address_v6::bytes_type b =
      a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
  std::memcpy(&h[2], b.data(), 16);
  h[18] = static_cast<uint8_t>(to.port() >> 8);
  h[19] = static_cast<uint8_t>(to.port());
  auto guard = co_await wlock_.Scoped();
  // The returned count covers the payload only, without the 20 header bytes.
  auto w = co_await stream_->Write2(h, payload);
  if (!w) co_return pf::Fail(w.error());
  co_return payload.size();
}

asio::awaitable<pf::Result<size_t>> UDPBindConn::Write(std::span<const uint8_t> payload) {
  if (!raddr_) co_return pf::Fail("use of WriteTo with pre-connected connection");
  co_return co_await WriteTo(payload, *raddr_);
}

}  // namespace kelpwire
