#include "kelpwire/spec/bind.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "kelpwire/spec/address.h"

namespace kelpwire::spec {

namespace asio = boost::asio;
namespace ip = asio::ip;
using boost::system::error_code;

namespace {

// 0 for any family, else 4 or 6, from the suffix of "tcp4", "udp6", ...
int FamilyOf(std::string_view network) {
  if (network.ends_with('4')) return 4;
  if (network.ends_with('6')) return 6;
  return 0;
}

bool FamilyFits(const ip::address& a, int fam) {
  return fam == 0 || (fam == 4 && Unmap(a).is_v4()) || (fam == 6 && a.is_v6() && !a.to_v6().is_v4_mapped());
}

std::optional<ip::address> ParseLiteral(const std::string& host) {
  error_code ec;
  auto a = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

// Opens and binds s at ep; v6only says whether an IPv6 socket takes IPv4
// peers too.
template <class Socket, class Endpoint>
error_code OpenBind(Socket& s, const Endpoint& ep, bool v6only, bool reuse) {
  error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) s.set_option(ip::v6_only(v6only), ec);
  if (!ec && reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) {
    error_code ig;
    s.close(ig);
  }
  return ec;
}

// The bind rule for TCP (listening, with SO_REUSEADDR) and UDP sockets.
template <class Socket>
asio::awaitable<pf::Result<Socket>> BindByRule(asio::any_io_executor ex, std::string network, std::string address) {
  using Endpoint = typename Socket::endpoint_type;
  constexpr bool kTcp = std::is_same_v<Socket, ip::tcp::acceptor>;
  const std::string op = "listen " + network;
  auto hp = SplitHostPort(address);
  if (!hp) co_return pf::Fail(pf::Wrap(hp.error(), op));
  const auto port = static_cast<uint16_t>(hp->second);
  const int fam = FamilyOf(network);

  struct Candidate {
    ip::address addr;
    bool v6only;
  };
  std::vector<Candidate> candidates;
  if (hp->first.empty()) {
    if (fam != 4) candidates.push_back({ip::address_v6::any(), fam == 6});
    if (fam != 6) candidates.push_back({ip::address_v4::any(), false});
  } else {
    auto addrs = co_await LookupHost(network, hp->first);
    if (!addrs) co_return pf::Fail(pf::Wrap(addrs.error(), op));
    candidates.push_back({PickAddress(*addrs), true});
  }

  error_code ec;
  for (const auto& c : candidates) {
    Socket s(ex);
    ec = OpenBind(s, Endpoint(c.addr, port), c.v6only, kTcp);
    if constexpr (kTcp) {
      if (!ec) s.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) co_return std::move(s);
    // Only a host without IPv6 falls back to the IPv4 wildcard.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
  }
  co_return pf::Fail(pf::Wrap(pf::Error::FromCode(ec, "bind"), op + " " + address));
}

}  // namespace

bool IsTcpNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUdpNetwork(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

asio::awaitable<pf::Result<std::vector<ip::address>>> LookupHost(std::string network, std::string host) {
  const int fam = FamilyOf(network);
  std::vector<ip::address> out;
  if (host.empty()) {
    out.push_back(fam == 6 ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback()));
    co_return out;
  }
  if (auto a = ParseLiteral(host)) {
    if (!FamilyFits(*a, fam)) co_return pf::Fail("address " + host + ": no suitable address found");
    out.push_back(*a);
    co_return out;
  }
  ip::tcp::resolver r(co_await asio::this_coro::executor);
  auto [ec, res] = co_await r.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
      co_return pf::Fail("lookup " + host + ": no such host");
    co_return pf::Fail(pf::Wrap(pf::Error::FromCode(ec), "lookup " + host));
  }
  for (const auto& e : res) {
    ip::address a = e.endpoint().address();
    if (FamilyFits(a, fam) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) co_return pf::Fail("lookup " + host + ": no suitable address found");
  co_return out;
}

ip::address PickAddress(const std::vector<ip::address>& addrs) {
  for (const auto& a : addrs)
    if (Unmap(a).is_v4()) return Unmap(a);
  return addrs.front();
}

asio::awaitable<pf::Result<ip::tcp::acceptor>> ListenTcp(asio::any_io_executor ex, std::string network,
                                                         std::string address) {
  co_return co_await BindByRule<ip::tcp::acceptor>(std::move(ex), std::move(network), std::move(address));
}

asio::awaitable<pf::Result<ip::udp::socket>> BindUdp(asio::any_io_executor ex, std::string network,
                                                     std::string address) {
  co_return co_await BindByRule<ip::udp::socket>(std::move(ex), std::move(network), std::move(address));
}

pf::Result<ip::udp::socket> ConnectUdp(asio::any_io_executor ex, std::string_view network,
                                       const ip::udp::endpoint& ep) {
  ip::udp::socket s(std::move(ex));
  error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.connect(ep, ec);
  if (ec)
    return pf::Fail(
        pf::Wrap(pf::Error::FromCode(ec, "connect"), "dial " + std::string(network) + " " + EndpointString(ep)));
  return s;
}

}  // namespace kelpwire::spec
