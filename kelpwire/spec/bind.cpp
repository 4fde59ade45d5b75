/*
 * Turns address text into open TCP and UDP sockets. ListenTcp and BindUdp run BindByRule, which
 * splits the text, lists candidate addresses and hands them to OpenBind until one binds; a host in
 * the text goes through LookupHost, which answers an empty host or a literal itself and sends a
 * name to Resolve on a detached thread. ListenTcpShared starts from one ListenTcp socket, has
 * JoinGroup add the others and attach the selector, and falls back to a single socket unless the
 * port turns out to be taken. Calls share the counters of lookups in flight, one per purpose.
 */
#include "kelpwire/spec/bind.h"

#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/completion.h"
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

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Opens and binds s at ep; v6only says whether an IPv6 socket takes IPv4
// peers too.
template <class Socket, class Endpoint>
error_code OpenBind(Socket& s, const Endpoint& ep, bool v6only, bool reuse, bool reusePort = false) {
  error_code ec;
  s.open(ep.protocol(), ec);
  // Must come before the bind, since Linux refuses to change IPV6_V6ONLY on a bound socket. It is
  // set for false as well, so the system's default has no say.
  if (!ec && ep.address().is_v6()) s.set_option(ip::v6_only(v6only), ec);
  if (!ec && reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && reusePort) s.set_option(ReusePort(true), ec);
  // Accepted sockets inherit these: no call per connection, and an urgent
  // byte that arrives before the session starts already stays in line.
  if constexpr (std::is_same_v<Socket, ip::tcp::acceptor>) {
    if (!ec) s.set_option(ip::tcp::no_delay(true), ec);
    if (!ec) s.set_option(asio::socket_base::out_of_band_inline(true), ec);
  }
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
      // A taken port may show only here: with SO_REUSEADDR, Linux can let two sockets bind the
      // same port while neither listens.
      if (!ec) s.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) co_return std::move(s);
    // Only a host without IPv6 falls back to the IPv4 wildcard.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
  }
  co_return pf::Fail(pf::Wrap(pf::Error::FromCode(ec, "bind"), op + " " + address));
}

// Picks one of n sockets of a reuseport group from a hash of the client's
// address and ports: the same socket for every packet of a connection, and
// never one past the first n, whatever the packet holds.
std::array<sock_filter, 22> SelectorProgram(uint32_t n) {
  // Offsets from SKF_NET_OFF count from the network header, wherever the data handed to the filter
  // begins.
  constexpr uint32_t kNet = static_cast<uint32_t>(SKF_NET_OFF);
  // Jumps count from the next instruction: the test at index 2 skips 5 to the IPv6 load at 8, and
  // the jump at 7 skips 3 to 11, where both branches meet with the ports in the accumulator and
  // the address word in slot 0. An instruction added in between changes these distances and the
  // array's size. The final modulo keeps the result in 0 to n - 1, so n must not be 0.
  return {{
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNet),  // IP version
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 5, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 12),  // IPv4 source
      BPF_STMT(BPF_ST, 0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, kNet),  // IPv4 header length
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, kNet),   // both ports
      BPF_STMT(BPF_JMP | BPF_JA, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 20),  // IPv6 source, last word
      BPF_STMT(BPF_ST, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 40),  // both ports
      BPF_STMT(BPF_LDX | BPF_MEM, 0),
      BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
      // Mixed so that every bit counts: client ports of one parity, as the
      // system hands them out, must still spread.
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
      BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
      BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x45d9f3bu),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
      BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
}

bool SameAddress(const inet_diag_sockid& id, const ip::address& a) {
  // An IPv4 socket fills only the first of idiag_src's four words, so 4 bytes are compared there
  // and 16 for IPv6. The caller's dump asks for one family, so the two forms never mix.
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::memcmp(id.idiag_src, b.data(), b.size()) == 0;
  }
  const auto b = a.to_v6().to_bytes();
  return std::memcmp(id.idiag_src, b.data(), b.size()) == 0;
}

// Whether a TCP socket other than ours (by inode) listens at ep in this
// network namespace, by the kernel's socket table.
pf::Result<bool> OthersListen(const ip::tcp::endpoint& ep, const std::vector<ino_t>& ours) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return pf::Fail(pf::Error::FromCode(error_code(errno, boost::system::system_category()), "socket table"));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = ep.address().is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_LISTEN;
  std::optional<bool> others;
  std::optional<int> err;
  if (::send(nl, &msg, sizeof msg, 0) < 0) err = errno;
  alignas(nlmsghdr) std::array<char, 16384> buf;
  // Ends with exactly one of the two set: others once a foreign listener is found or the dump is
  // done, err on a failure. A dump may take several datagrams.
  while (!others && !err) {
    ssize_t n = ::recv(nl, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        others = false;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        err = e->error ? -e->error : EPROTO;
        break;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // Only a listener on the same port and address, bound to no device, can be in our group. One
      // on another address is passed over, even a wildcard on the same port.
      if (ntohs(d->id.idiag_sport) != ep.port() || d->id.idiag_if != 0 || !SameAddress(d->id, ep.address())) continue;
      if (std::find(ours.begin(), ours.end(), static_cast<ino_t>(d->idiag_inode)) == ours.end()) {
        others = true;
        break;
      }
    }
  }
  ::close(nl);
  if (err) return pf::Fail(pf::Error::FromCode(error_code(*err, boost::system::system_category()), "socket table"));
  return *others;
}

// The socket's number as the kernel's table reports it, by which OthersListen knows our own. It is
// 0 when fstat fails; our socket then counts as someone else's and the sharing fails as a port in
// use.
ino_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The group behind ListenTcpShared, first already listening alone: the
// others joined and the selector attached, or an error (address in use
// when someone else joined meanwhile).
error_code JoinGroup(ip::tcp::acceptor& first, const std::vector<asio::any_io_executor>& exs,
                     std::vector<ip::tcp::acceptor>& out) {
  error_code ec;
  // Read back, not taken from the request: for port 0 the system chose the port, and the others
  // must bind that same one.
  const auto ep = first.local_endpoint(ec);
  if (ec) return ec;
  ip::v6_only only(false);
  if (ep.address().is_v6()) first.get_option(only, ec);
  // Only now that first is listening: set before its bind, the option could let first join a group
  // that already holds the port instead of failing.
  if (!ec) first.set_option(ReusePort(true), ec);
  if (ec) return ec;
  std::vector<ino_t> inodes{InodeOf(first.native_handle())};
  // Starts at 1 because first already runs on exs[0]. On a failure the sockets joined so far stay
  // in out, and the caller closes them.
  for (size_t i = 1; i < exs.size(); ++i) {
    ip::tcp::acceptor a(exs[i]);
    ec = OpenBind(a, ep, only.value(), true, true);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    inodes.push_back(InodeOf(a.native_handle()));
    out.push_back(std::move(a));
  }
  // On the group, through any member: every connection to one of ours.
  auto prog = SelectorProgram(static_cast<uint32_t>(exs.size()));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::setsockopt(first.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0)
    return {errno, boost::system::system_category()};
  // A socket that joined before the selector may hold a place the selector
  // picks; one that joins later comes after ours and never gets picked.
  auto others = OthersListen(ep, inodes);
  // Without the table nobody can tell whose sockets the selector picks, so the sharing is given up
  // and ListenTcpShared takes one socket.
  if (!others) return asio::error::operation_not_supported;
  if (*others) return asio::error::address_in_use;
  return {};
}

// The lookups of one purpose in flight, and their bound.
struct Lane {
  const char* name;
  size_t max;
  std::atomic<size_t> inFlight{0};
};

Lane& LaneOf(LookupPurpose p) {
  // Statics, since a detached lookup thread gives its place back through a reference to the lane,
  // perhaps after the call that took it has ended.
  static Lane forward{"forwarders", kForwardLookups};
  static Lane probe{"probes", kProbeLookups};
  return p == LookupPurpose::Probe ? probe : forward;
}

// getaddrinfo's failure as asio's resolver reports it.
error_code AddrinfoError(int rc, int err) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:
      // Takes in EAI_SYSTEM, for which getaddrinfo leaves the cause in errno, so the caller must
      // pass errno as that call left it.
      return error_code(err, boost::system::system_category());
  }
}

// The system resolver's answer for host (hosts file and name service), with
// the hints asio's resolver gives it, filtered to the family.
pf::Result<std::vector<ip::address>> Resolve(const std::string& host, int fam) {
  addrinfo hints{};
  // Both families are asked for and filtered below, so a name that has only IPv6 addresses fails
  // under "tcp4" with "no suitable address found" and not as an unknown host.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    error_code ec = AddrinfoError(rc, errno);
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
      return pf::Fail("lookup " + host + ": no such host");
    return pf::Fail(pf::Wrap(pf::Error::FromCode(ec), "lookup " + host));
  }
  std::vector<ip::address> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    ip::address a;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      a = ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      a = ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    if (FamilyFits(a, fam) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return pf::Fail("lookup " + host + ": no suitable address found");
  return out;
}

}  // namespace

size_t LookupsInFlight() {
  return LaneOf(LookupPurpose::Forward).inFlight.load() + LaneOf(LookupPurpose::Probe).inFlight.load();
}

bool IsTcpNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUdpNetwork(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

asio::awaitable<pf::Result<std::vector<ip::address>>> LookupHost(std::string network, std::string host, pf::Context ctx,
                                                                 LookupPurpose purpose, LookupSharePtr share) {
  using Answer = pf::Result<std::vector<ip::address>>;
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
  if (auto err = ctx.Err()) co_return pf::Fail(pf::Wrap(*err, "lookup " + host));
  if (share && !share->Take())
    co_return pf::Fail("lookup " + host + ": too many name lookups in flight (" + std::to_string(kRuleLookups) +
                       " for this rule)");
  Lane& lane = LaneOf(purpose);
  // Counted first and checked after, so two callers cannot both take the last place. With 64
  // forwarder lookups running, the next one reads 64, takes its count back and fails, returning
  // the share's place too.
  if (lane.inFlight.fetch_add(1) >= lane.max) {
    lane.inFlight.fetch_sub(1);
    if (share) share->Give();
    co_return pf::Fail("lookup " + host + ": too many name lookups in flight (" + std::to_string(lane.max) + " for " +
                       lane.name + ")");
  }
  // Both places are held until the lookup's thread is done with them.
  auto release = [&lane, share] {
    lane.inFlight.fetch_sub(1);
    if (share) share->Give();
  };
  // The waiter's completion: whichever of the answer and ctx's end comes
  // first takes it.
  struct Waiter {
    std::mutex mu;
    pf::Completion<Answer> done;
    void Fire(Answer a) {
      // Whoever comes second finds done already moved out and does nothing. The completion is
      // called outside the lock, as it may run the waiter's code.
      pf::Completion<Answer> c;
      {
        std::lock_guard lk(mu);
        c = std::move(done);
      }
      if (c) c(std::move(a));
    }
  };
  auto w = std::make_shared<Waiter>();
  uint64_t reg = 0;
  auto start = [&](pf::Completion<Answer> c) {
    {
      // Set before the callback and the thread exist, so neither can fire into an empty waiter and
      // lose the answer.
      std::lock_guard lk(w->mu);
      w->done = std::move(c);
    }
    reg = ctx.OnDone(
        [w, ctx, host] { w->Fire(pf::Fail(pf::Wrap(ctx.Err().value_or(pf::Error::Canceled()), "lookup " + host))); });
    try {
      // Captures nothing in the coroutine's frame by reference: when ctx ends first, the frame may
      // be gone before getaddrinfo returns. The waiter is shared for the same reason.
      std::thread([w, host, fam, release] {
        Answer a = Resolve(host, fam);
        // Given back before the waiter hears, so a lookup it starts next does not run into the
        // count of this one.
        release();
        w->Fire(std::move(a));
      }).detach();
    } catch (const std::system_error& e) {
      release();
      w->Fire(pf::Fail(pf::Error::FromCode(e.code(), "lookup " + host + ": start a thread")));
    }
  };
  auto got = co_await pf::Await<Answer>(start);
  ctx.Unregister(reg);
  co_return got;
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

asio::awaitable<pf::Result<std::vector<ip::tcp::acceptor>>> ListenTcpShared(std::vector<asio::any_io_executor> exs,
                                                                            std::string network, std::string address) {
  // exs must hold at least one executor. The strings are copied, not moved, as the error text and
  // the second bind below need them again.
  auto first = co_await ListenTcp(exs.front(), network, address);
  if (!first) co_return pf::Fail(first.error());
  std::vector<ip::tcp::acceptor> out;
  if (exs.size() == 1) {
    out.push_back(std::move(*first));
    co_return out;
  }
  std::vector<ip::tcp::acceptor> rest;
  error_code ec = JoinGroup(*first, exs, rest);
  if (!ec) {
    out.push_back(std::move(*first));
    for (auto& a : rest) out.push_back(std::move(a));
    co_return out;
  }
  error_code ig;
  // All must be closed before the bind below: that socket goes without SO_REUSEPORT, so one still
  // listening would make it fail as address in use. With port 0 it may end up on another port than
  // first had.
  for (auto& a : rest) a.close(ig);
  first->close(ig);
  if (ec == asio::error::address_in_use)
    co_return pf::Fail(pf::Wrap(pf::Error::FromCode(ec, "bind"), "listen " + network + " " + address));
  // No sharing here: the one socket, bound again alone.
  auto one = co_await ListenTcp(exs.front(), network, address);
  if (!one) co_return pf::Fail(one.error());
  out.push_back(std::move(*one));
  co_return out;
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
  // Sends nothing: it fixes the peer and lets the system pick the local port, so success does not
  // mean that anyone listens at ep. On failure s closes as it goes out of scope.
  if (!ec) s.connect(ep, ec);
  if (ec)
    return pf::Fail(
        pf::Wrap(pf::Error::FromCode(ec, "connect"), "dial " + std::string(network) + " " + EndpointString(ep)));
  return s;
}

}  // namespace kelpwire::spec
