// How an address text becomes a kernel socket, in one place for the system
// stack, the forwarders and the HTTP server: the network names, the resolve
// rule and the bind helpers.
//
// The bind rule: no host listens on every address, of both families where
// the network allows ("tcp4": IPv4 only; "tcp6": IPv6 only), falling back to
// IPv4 where IPv6 is off; a host (a literal or a name, by the resolve rule)
// listens on that one address, an IPv6 one for IPv6 only.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelpwire::spec {

// "tcp", "tcp4", "tcp6".
bool IsTcpNetwork(std::string_view network);
// "udp", "udp4", "udp6".
bool IsUdpNetwork(std::string_view network);

// Who a name lookup is for. Each purpose has its own bound of lookups in
// flight, so a run of slow probe lookups never holds up a forwarder's.
enum class LookupPurpose { Forward, Probe };
// Lookups in flight at once, per purpose.
inline constexpr size_t kForwardLookups = 64;
inline constexpr size_t kProbeLookups = 16;
// A rule's lookups in flight at once, within the forwarders' bound.
inline constexpr size_t kRuleLookups = 8;

// One rule's part of the forwarders' lookups: its sessions' lookups count
// here as well as in the purpose's bound, so a flood on a rule whose target
// name answers slowly takes at most kRuleLookups of the bound and leaves
// the rest to the other rules. Shared with the lookups' threads, which may
// outlive the rule.
class LookupShare {
 public:
  // A place, or false when the rule holds all of its own.
  bool Take() {
    if (inFlight_.fetch_add(1) < kRuleLookups) return true;
    inFlight_.fetch_sub(1);
    return false;
  }
  void Give() { inFlight_.fetch_sub(1); }

 private:
  std::atomic<size_t> inFlight_{0};
};
using LookupSharePtr = std::shared_ptr<LookupShare>;

// Every address of host that fits the network's family, in the resolver's
// order: a literal as is, a name looked up on this machine (getaddrinfo, on
// a thread of the lookup's own, so lookups never queue behind each other).
// An empty host is the loopback address, the local system as a dial means
// it. When ctx ends first the lookup is given up: it fails with ctx's error
// at once and its thread finishes alone, holding its place in the bound
// until then. Past the purpose's bound, or the share's when there is one,
// it fails at once.
boost::asio::awaitable<pf::Result<std::vector<boost::asio::ip::address>>> LookupHost(std::string network,
                                                                                     std::string host, pf::Context ctx,
                                                                                     LookupPurpose purpose,
                                                                                     LookupSharePtr share);
// Lookups whose threads still run, given up or not.
size_t LookupsInFlight();
// A forwarder's lookup that is never given up. (No default arguments: g++ 12
// mishandles temporaries made inside a co_await.)
inline boost::asio::awaitable<pf::Result<std::vector<boost::asio::ip::address>>> LookupHost(std::string network,
                                                                                            std::string host) {
  return LookupHost(std::move(network), std::move(host), pf::Context::Background(), LookupPurpose::Forward, nullptr);
}
// A rule's session's lookup, never given up.
inline boost::asio::awaitable<pf::Result<std::vector<boost::asio::ip::address>>> LookupHost(std::string network,
                                                                                            std::string host,
                                                                                            LookupSharePtr share) {
  return LookupHost(std::move(network), std::move(host), pf::Context::Background(), LookupPurpose::Forward,
                    std::move(share));
}

// The resolve rule: of several addresses, the one a socket binds or sends
// to is the first IPv4 one (IPv4-mapped counts, and comes back unmapped),
// else the first.
boost::asio::ip::address PickAddress(const std::vector<boost::asio::ip::address>& addrs);

// A TCP socket listening at address ("host:port") by the bind rule, with
// SO_REUSEADDR and TCP_NODELAY (which accepted sockets inherit), on ex (a
// strand). Fails with "listen <network>: ..." for the
// address text, "listen <network> <address>: bind: ..." for the system.
boost::asio::awaitable<pf::Result<boost::asio::ip::tcp::acceptor>> ListenTcp(boost::asio::any_io_executor ex,
                                                                             std::string network, std::string address);

// Listening sockets at address by the bind rule, one on each of exs
// (strands of different threads), between which the system shares out the
// connections: the first binds and listens alone, so a port another socket
// listens on fails as with ListenTcp, then the others join it
// (SO_REUSEPORT). A selector attached to the group hands each connection to
// one of these sockets only, and a socket of another process that joins the
// port later gets none; one that joined meanwhile fails the call as a port
// in use. Where the system offers no sharing, one socket as ListenTcp.
boost::asio::awaitable<pf::Result<std::vector<boost::asio::ip::tcp::acceptor>>> ListenTcpShared(
    std::vector<boost::asio::any_io_executor> exs, std::string network, std::string address);

// A UDP socket bound at address by the bind rule, on ex (a strand). Never
// SO_REUSEADDR: a second socket on the port must fail, so that a port
// another owner holds shows as taken.
boost::asio::awaitable<pf::Result<boost::asio::ip::udp::socket>> BindUdp(boost::asio::any_io_executor ex,
                                                                         std::string network, std::string address);

// A UDP socket on ex connected to ep, from a port of the system's choice;
// fails with "dial <network> <ep>: connect: ...".
pf::Result<boost::asio::ip::udp::socket> ConnectUdp(boost::asio::any_io_executor ex, std::string_view network,
                                                    const boost::asio::ip::udp::endpoint& ep);

}  // namespace kelpwire::spec
