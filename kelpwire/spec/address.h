// Wire addresses of the relay protocol (SOCKS5 layout: type byte, address,
// big-endian port), custom addresses that carry any network and address in a
// host-name field, and host:port parsing.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelpwire::spec {

class Conn;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypFQDN = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
// Longest encoded address: type, length byte, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// A network address as connections and listeners report it: the network name
// ("tcp", "udp", "socks5" or a custom network) and its text form.
struct Addr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
  bool operator==(const Addr&) const = default;
};

// "host:port" in the platform's form: IPv6 in brackets, IPv4-mapped IPv6 as
// dotted IPv4, no IP as ":port".
std::string JoinHostPort(std::string_view host, uint16_t port);
std::string IPString(const boost::asio::ip::address& ip);
std::string EndpointString(const boost::asio::ip::udp::endpoint& ep);
std::string EndpointString(const boost::asio::ip::tcp::endpoint& ep);
// The address a socket is bound to (peer: connected to) as EndpointString
// gives it; empty when the system does not tell.
std::string SocketAddrString(int fd, bool peer);
// IPv4-mapped IPv6 becomes IPv4; anything else is returned as is.
boost::asio::ip::address Unmap(const boost::asio::ip::address& ip);

class Address {
 public:
  Address() = default;
  Address(std::string fqdn, std::optional<boost::asio::ip::address> ip, int port)
      : fqdn_(std::move(fqdn)), ip_(ip), port_(port) {}

  const std::string& FQDN() const { return fqdn_; }
  const std::optional<boost::asio::ip::address>& IP() const { return ip_; }
  int Port() const { return port_; }

  // The IP (unspecified IPv4 when there is none) and the port; a name is
  // not carried over.
  boost::asio::ip::udp::endpoint ToUDPAddr() const;
  // A custom address's network, else "socks5".
  std::string Network() const;
  // A custom address's address, else "host:port".
  std::string String() const;
  Addr ToAddr() const { return {Network(), String()}; }

  // Appends the wire form to out (at least kMaxAddrLen bytes) and returns its
  // length; a name of 256 bytes or more fails with "string too long".
  pf::Result<size_t> Encode(std::span<uint8_t> out) const;

  bool operator==(const Address&) const = default;

 private:
  std::string fqdn_;
  std::optional<boost::asio::ip::address> ip_;
  int port_ = 0;
};

const pf::Error& ErrUnrecognizedAddrType();
// io.ErrUnexpectedEOF and io.ErrShortBuffer of the platform.
const pf::Error& ErrUnexpectedEOF();
const pf::Error& ErrShortBuffer();

Address NewFQDNAddress(std::string fqdn, int port);
// Port 0 and fqdn = b64(network) "." b64(address) ".custom" (unpadded std).
Address NewCustomAddress(std::string_view network, std::string_view address);
bool IsCustomNetworkAddress(const Address& a);
// Returns the network and the address of a custom name.
pf::Result<std::pair<std::string, std::string>> ParseCustomFQDN(std::string_view name);

// Decodes one address from the front of in; returns it and the bytes used.
pf::Result<std::pair<Address, size_t>> DecodeAddr(std::span<const uint8_t> in);
// Reads one address from a stream.
boost::asio::awaitable<pf::Result<Address>> ReadAddr(Conn& c);

// The platform's host:port splitter, then a decimal port in 0..65535.
pf::Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);
// The wire form of a host:port text: an IP literal as type 1 or 4, anything
// else as a name (an empty host as 0.0.0.0). Returns the length written.
pf::Result<size_t> EncodeAddrWithStr(std::string_view address, std::span<uint8_t> out);
boost::asio::awaitable<pf::Status> WriteAddrWithStr(Conn& c, std::string_view address);

// Unpadded standard base64.
std::string RawStdBase64Encode(std::string_view in);
pf::Result<std::string> RawStdBase64Decode(std::string_view in);

}  // namespace kelpwire::spec
