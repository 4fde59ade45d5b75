/*
 * Converts addresses between host:port text, the Address value and the wire form. Text is split by
 * SplitHostPort and written by Encode. From a stream, ReadAddr works out the length from the first
 * byte or two, reads exactly that much and leaves the parsing to DecodeAddr. A custom address
 * packs a network and an address as base64 into the name of a port 0 address, so it takes the same
 * path as a host name.
 */
#include "kelpwire/spec/address.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstring>

#include "base/quote.h"
#include "kelpwire/spec/net.h"

namespace kelpwire::spec {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kCustomSuffix = ".custom";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

pf::Error AddrError(std::string_view addr, std::string_view why) {
  return pf::Error("address " + std::string(addr) + ": " + std::string(why));
}

// strconv.Atoi: optional sign, decimal digits.
pf::Result<long long> Atoi(std::string_view s) {
  auto syntax = [&] { return pf::Fail("strconv.Atoi: parsing " + pf::GoQuote(s) + ": invalid syntax"); };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return syntax();
  unsigned long long v = 0;
  // All characters are checked before the conversion, so a stray one is a syntax error even where
  // the digits before it would already overflow.
  for (char c : d) {
    if (c < '0' || c > '9') return syntax();
  }
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec == std::errc::result_out_of_range || p != d.data() + d.size() ||
      v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0))
    return pf::Fail("strconv.Atoi: parsing " + pf::GoQuote(s) + ": value out of range");
  // The subtraction is unsigned, where it wraps without overflow: v = 5 gives 2^64 - 5, which
  // converts to -5. This also covers the lowest value, whose magnitude does not fit the signed
  // type.
  return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

std::optional<ip::address> ParseIP(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return std::nullopt;  // zones are not IPs here
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

const pf::Error& ErrUnrecognizedAddrType() {
  static const pf::Error e("unrecognized address type");
  return e;
}
const pf::Error& ErrUnexpectedEOF() {
  static const pf::Error e("unexpected EOF");
  return e;
}
const pf::Error& ErrShortBuffer() {
  static const pf::Error e("short buffer");
  return e;
}

ip::address Unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::string IPString(const ip::address& a) { return Unmap(a).to_string(); }

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    // The 8 spare bytes hold two brackets, the colon and up to five port digits: ::1 with port 80
    // gives [::1]:80.
    out.reserve(host.size() + 8);
    out += '[';
    out += host;
    out += ']';
  } else {
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string EndpointString(const ip::udp::endpoint& ep) { return JoinHostPort(IPString(ep.address()), ep.port()); }
std::string EndpointString(const ip::tcp::endpoint& ep) { return JoinHostPort(IPString(ep.address()), ep.port()); }

std::string SocketAddrString(int fd, bool peer) {
  ip::tcp::endpoint ep;  // the same storage serves every family
  // A fresh endpoint has the IPv4 size, so its whole capacity is offered; resize then sets the
  // length the kernel reported.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (fd < 0 || (peer ? ::getpeername(fd, ep.data(), &len) : ::getsockname(fd, ep.data(), &len)) != 0) return "";
  ep.resize(len);
  return EndpointString(ep);
}

ip::udp::endpoint Address::ToUDPAddr() const {
  return {ip_ ? *ip_ : ip::address(ip::address_v4::any()), static_cast<uint16_t>(port_)};
}

std::string Address::Network() const {
  // A name that looks custom but does not parse gives an empty string, here and in String, rather
  // than an error or the ordinary form.
  if (IsCustomNetworkAddress(*this)) {
    auto r = ParseCustomFQDN(fqdn_);
    return r ? r->first : std::string();
  }
  return "socks5";
}

std::string Address::String() const {
  if (IsCustomNetworkAddress(*this)) {
    auto r = ParseCustomFQDN(fqdn_);
    return r ? r->second : std::string();
  }
  return JoinHostPort(ip_ ? IPString(*ip_) : fqdn_, static_cast<uint16_t>(port_));
}

pf::Result<size_t> Address::Encode(std::span<uint8_t> out) const {
  // The 3 is the type byte and the port. An IP asks for room for 16 bytes before Unmap is applied,
  // so an IPv4 address needs a 19-byte buffer although it writes 7.
  size_t need = 3 + (ip_ ? 16 : fqdn_.empty() ? 4 : 1 + fqdn_.size());
  // The length must fit in one byte. This test comes before the room check, so a long name gets
  // this error whatever the size of out.
  if (!ip_ && fqdn_.size() >= 256) return pf::Fail("string too long");
  if (out.size() < need) return pf::Fail(ErrShortBuffer());
  size_t n = 0;
  if (ip_) {
    ip::address a = Unmap(*ip_);
    if (a.is_v4()) {
      out[n++] = kAtypIPv4;
      auto b = a.to_v4().to_bytes();
      std::memcpy(&out[n], b.data(), 4);
      n += 4;
    } else {
      out[n++] = kAtypIPv6;
      auto b = a.to_v6().to_bytes();
      std::memcpy(&out[n], b.data(), 16);
      n += 16;
    }
  } else if (!fqdn_.empty()) {
    out[n++] = kAtypFQDN;
    out[n++] = static_cast<uint8_t>(fqdn_.size());
    std::memcpy(&out[n], fqdn_.data(), fqdn_.size());
    n += fqdn_.size();
  } else {
    out[n++] = kAtypIPv4;
    std::memset(&out[n], 0, 4);
    n += 4;
  }
  out[n++] = static_cast<uint8_t>((port_ >> 8) & 0xFF);
  out[n++] = static_cast<uint8_t>(port_ & 0xFF);
  return n;
}

Address NewFQDNAddress(std::string fqdn, int port) { return Address(std::move(fqdn), std::nullopt, port); }

Address NewCustomAddress(std::string_view network, std::string_view address) {
  // The base64 alphabet has no dot, so the dots can only be separators: tcp and a:1 give
  // dGNw.YTox.custom. The length is not checked here; Encode refuses the result from 256 bytes on.
  return Address(RawStdBase64Encode(network) + "." + RawStdBase64Encode(address) + std::string(kCustomSuffix),
                 std::nullopt, 0);
}

bool IsCustomNetworkAddress(const Address& a) { return a.Port() == 0 && a.FQDN().ends_with(kCustomSuffix); }

pf::Result<std::pair<std::string, std::string>> ParseCustomFQDN(std::string_view name) {
  // The suffix is optional here: dGNw.YTox parses as well. What remains must have exactly one dot.
  if (name.size() > kCustomSuffix.size() - 1 && name.ends_with(kCustomSuffix)) name.remove_suffix(kCustomSuffix.size());
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos)
    return pf::Fail("invalid custom address");
  auto net = RawStdBase64Decode(name.substr(0, dot));
  if (!net) return pf::Fail(net.error());
  auto addr = RawStdBase64Decode(name.substr(dot + 1));
  if (!addr) return pf::Fail(addr.error());
  return std::pair{std::move(*net), std::move(*addr)};
}

pf::Result<std::pair<Address, size_t>> DecodeAddr(std::span<const uint8_t> in) {
  // No input at all is a plain end; input that stops inside an address is ErrUnexpectedEOF.
  if (in.empty()) return pf::Fail(pf::Error::Eof());
  size_t n = 1;
  std::string fqdn;
  std::optional<ip::address> addr;
  // Counts from the current n, so each check has to come before the bytes it covers are read and n
  // moves on.
  auto need = [&](size_t k) { return in.size() >= n + k; };
  switch (in[0]) {
    case kAtypIPv4: {
      if (!need(4)) return pf::Fail(ErrUnexpectedEOF());
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in[n], 4);
      addr = ip::address_v4(b);
      n += 4;
      break;
    }
    case kAtypFQDN: {
      if (!need(1)) return pf::Fail(ErrUnexpectedEOF());
      // A length of 0 is accepted and gives an address with neither name nor IP.
      size_t len = in[n++];
      if (!need(len)) return pf::Fail(ErrUnexpectedEOF());
      fqdn.assign(reinterpret_cast<const char*>(&in[n]), len);
      n += len;
      break;
    }
    case kAtypIPv6: {
      if (!need(16)) return pf::Fail(ErrUnexpectedEOF());
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in[n], 16);
      addr = ip::address_v6(b);
      n += 16;
      break;
    }
    default:
      return pf::Fail(ErrUnrecognizedAddrType());
  }
  if (!need(2)) return pf::Fail(ErrUnexpectedEOF());
  // High byte first: 0x01 0xBB is 256 + 187 = 443.
  int port = (in[n] << 8) | in[n + 1];
  n += 2;
  return std::pair{Address(std::move(fqdn), addr, port), n};
}

asio::awaitable<pf::Result<Address>> ReadAddr(Conn& c) {
  std::array<uint8_t, kMaxAddrLen> buf;
  // Only the type byte is read at first, since the length is not known yet and a longer read could
  // take bytes that follow the address. An end of the stream here is passed on as it is.
  if (auto s = co_await ReadFull(c, std::span(buf).first(1)); !s) co_return pf::Fail(s.error());
  size_t rest;  // bytes after the type byte, or after the length byte for a name
  size_t have = 1;
  switch (buf[0]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    case kAtypFQDN: {
      if (auto s = co_await ReadFull(c, std::span(buf).subspan(1, 1)); !s) co_return pf::Fail(s.error());
      have = 2;
      // An 11-byte name leaves 13 bytes to read. The most is 255 + 2, which with the two bytes
      // already read is kMaxAddrLen, so buf always has room.
      rest = buf[1] + 2;
      break;
    }
    default:
      co_return pf::Fail(ErrUnrecognizedAddrType());
  }
  if (auto s = co_await ReadFull(c, std::span(buf).subspan(have, rest)); !s) {
    // Inside a fixed-size part, a clean end is still an unexpected one.
    if (s.error().Is(pf::ErrKind::Eof)) co_return pf::Fail(ErrUnexpectedEOF());
    co_return pf::Fail(s.error());
  }
  auto d = DecodeAddr(std::span<const uint8_t>(buf.data(), have + rest));
  if (!d) co_return pf::Fail(d.error());
  co_return std::move(d->first);
}

pf::Result<std::pair<std::string, int>> SplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return pf::Fail(AddrError(hp, "missing port in address"));
  std::string_view host;
  size_t j = 0, k = 0;
  // hp is not empty here, because a colon was found in it.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return pf::Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return pf::Fail(AddrError(hp, "missing port in address"));
    // The closing bracket must stand right before the last colon. In [::1]:80 they are at 4 and 5;
    // [::1]80 fails as a missing port and [::1]:80:1 as too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return pf::Fail(AddrError(hp, "too many colons in address"));
      return pf::Fail(AddrError(hp, "missing port in address"));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return pf::Fail(AddrError(hp, "too many colons in address"));
  }
  // j and k skip the brackets already accepted; without brackets both are 0, so a bracket anywhere
  // is refused.
  if (hp.find('[', j) != std::string_view::npos) return pf::Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.find(']', k) != std::string_view::npos) return pf::Fail(AddrError(hp, "unexpected ']' in address"));
  std::string_view port = hp.substr(i + 1);
  // Atoi allows a sign, so +80 is port 80, while -1 parses and fails the range check. An empty
  // port is a syntax error, and service names are not looked up.
  auto p = Atoi(port);
  if (!p) return pf::Fail(p.error());
  if (*p < 0 || *p > 65535) return pf::Fail("port number out of range " + std::string(port));
  return std::pair{std::string(host), static_cast<int>(*p)};
}

pf::Result<size_t> EncodeAddrWithStr(std::string_view address, std::span<uint8_t> out) {
  auto hp = SplitHostPort(address);
  if (!hp) return pf::Fail(hp.error());
  // ParseIP refuses zones, so a host such as fe80::1%eth0 is sent as a name.
  if (auto a = ParseIP(hp->first)) return Address("", *a, hp->second).Encode(out);
  return Address(std::move(hp->first), std::nullopt, hp->second).Encode(out);
}

asio::awaitable<pf::Status> WriteAddrWithStr(Conn& c, std::string_view address) {
  // Large enough for the longest name Encode accepts, so a longer one fails as too long and not
  // for lack of room. On such a failure nothing is written to c.
  std::array<uint8_t, kMaxAddrLen> buf;
  auto n = EncodeAddrWithStr(address, buf);
  if (!n) co_return pf::Fail(n.error());
  auto w = co_await c.Write(std::span<const uint8_t>(buf.data(), *n));
  if (!w) co_return pf::Fail(w.error());
  co_return pf::Status{};
}

std::string RawStdBase64Encode(std::string_view in) {
  std::string out;
  // Rounds 4/3 of the size up, which is the exact length without padding: 1, 2 and 3 bytes give 2,
  // 3 and 4 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  // Through uint8_t, as a negative char would set the high bits of v when shifted.
  auto u = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (in.size() - i == 1) {
    // The one byte is padded with zero bits to two characters: a (0x61) splits into 24 and 16,
    // giving YQ.
    uint32_t v = u(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

pf::Result<std::string> RawStdBase64Decode(std::string_view in) {
  auto corrupt = [](size_t at) { return pf::Fail("illegal base64 data at input byte " + std::to_string(at)); };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char* p = std::strchr(kB64, in[i]);
    // strchr also matches the terminating zero of kB64, so a zero byte in the input needs its own
    // test. Padding characters are not in the alphabet and are refused too.
    if (in[i] == '\0' || p == nullptr) return corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      // For YQ, acc is 24 * 64 + 16 = 0x610 with 12 bits; shifting out the 4 left over yields
      // 0x61. Bits left at the end are dropped unchecked, so YR decodes to the same byte.
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One character alone cannot hold a byte.
  if (in.size() % 4 == 1) return corrupt(in.size() - 1);
  return out;
}

}  // namespace kelpwire::spec
