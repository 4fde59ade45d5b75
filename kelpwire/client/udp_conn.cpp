/*
 * Puts an address header before each datagram sent to the relay's UDP endpoint and strips it from
 * those received. Read and Write narrow ReadFrom and WriteTo to the default target. Each direction
 * has its own buffer, held across a wait, so one reader and one writer can overlap.
 */
#include "kelpwire/client/udp_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

namespace kelpwire::client {

namespace ip = asio::ip;

namespace {
constexpr size_t kPrefix = 3;  // reserved 00 00, fragment 00
}

UDPConn::UDPConn(spec::PacketConnPtr local, spec::ConnPtr control, spec::Address proxy, spec::Address target)
    : local_(std::move(local)),
      control_(std::move(control)),
      proxy_(std::move(proxy)),
      proxyText_(proxy_.String()),
      target_(std::move(target)),
      bufRead_(std::make_unique_for_overwrite<uint8_t[]>(kBufSize)),
      bufWrite_(std::make_unique_for_overwrite<uint8_t[]>(kBufSize)) {}

// The coroutine holds the socket and the control stream, not this object, which may therefore be
// destroyed while it runs.
void UDPConn::StartControlWatch() {
  asio::co_spawn(
      control_->Executor(),
      [control = control_, local = local_]() -> asio::awaitable<void> {
        uint8_t b[1];
        while (co_await control->Read(b)) {
        }
        (void)local->Close();
      },
      asio::detached);
}

asio::awaitable<pf::Result<UDPConn::Datagram>> UDPConn::ReadFrom(std::span<uint8_t> buf) {
  auto d = co_await local_->ReadFrom(std::span<uint8_t>(bufRead_.get(), kBufSize));
  if (!d) co_return pf::Fail(d.error());
  // The length test comes first: below three bytes, the subtraction in the next line would wrap
  // around.
  if (d->n < kPrefix || spec::EndpointString(d->from) != proxyText_) co_return pf::Fail("bad header");
  auto a = spec::DecodeAddr(std::span<const uint8_t>(bufRead_.get() + kPrefix, d->n - kPrefix));
  if (!a) co_return pf::Fail(a.error());
  size_t off = kPrefix + a->second;
  // With a 7-byte IPv4 address off is 10, so a 110-byte datagram holds 100 payload bytes; a
  // 60-byte buf gets 60 and the rest is lost.
  size_t n = std::min(buf.size(), d->n - off);
  std::memcpy(buf.data(), bufRead_.get() + off, n);
  co_return Datagram{n, std::move(a->first)};
}

asio::awaitable<pf::Result<size_t>> UDPConn::WriteTo(std::span<const uint8_t> payload, std::string_view address) {
  std::memset(bufWrite_.get(), 0, kPrefix);
  auto n = spec::EncodeAddrWithStr(address, std::span<uint8_t>(bufWrite_.get() + kPrefix, kBufSize - kPrefix));
  if (!n) co_return pf::Fail(n.error());
  size_t head = kPrefix + *n;
  // head never exceeds kBufSize, so this cannot wrap; a head of 10 leaves room for 65497 bytes.
  if (payload.size() > kBufSize - head)
    co_return pf::Fail("udp payload of " + std::to_string(payload.size()) + " bytes is too large");
  std::memcpy(bufWrite_.get() + head, payload.data(), payload.size());
  // Without an IP in the reply this is 0.0.0.0, which is this machine.
  auto w =
      co_await local_->WriteTo(std::span<const uint8_t>(bufWrite_.get(), head + payload.size()), proxy_.ToUDPAddr());
  if (!w) co_return pf::Fail(w.error());
  co_return payload.size();
}

asio::awaitable<pf::Result<size_t>> UDPConn::Read(std::span<uint8_t> buf) {
  const std::string want = target_.String();
  for (;;) {
    auto d = co_await ReadFrom(buf);
    // A bad header ends the Read with its error; just datagrams from other sources are skipped.
    if (!d) co_return pf::Fail(d.error());
    if (d->from.String() == want) co_return d->n;
  }
}

asio::awaitable<pf::Result<size_t>> UDPConn::Write(std::span<const uint8_t> payload) {
  co_return co_await WriteTo(payload, target_.String());
}

pf::Status UDPConn::Close() {
  auto a = local_->Close();
  auto b = control_->Close();
  // Both are closed before either result is looked at; the socket's error wins.
  if (!a) return a;
  return b;
}

}  // namespace kelpwire::client
