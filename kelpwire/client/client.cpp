/*
 * Opens streams, datagram sockets and listeners through a SOCKS5 proxy whose address comes from a
 * callback. DialContext and ListenPacket choose a command for the network name and pass it to Do,
 * which finds the proxy, dials it over the local stack and runs the handshake. The handshake order
 * is fixed: method negotiation, then the request, then the reply, whose bound address goes back
 * with the connection. The proxy address is cached across calls under a lock and looked up again
 * when a dial fails. On success the caller owns the connection; a failed handshake closes it.
 */
#include "kelpwire/client/client.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "base/quote.h"
#include "kelpwire/client/listener.h"
#include "kelpwire/client/udp_conn.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/system.h"
#include "kelpwire/udp_bind_conn.h"

namespace kelpwire::client {

using spec::Address;
using spec::SocksCmd;
using spec::SocksReply;
namespace ip = asio::ip;

namespace {

struct Url {
  std::string scheme, host;
};

// The parts of a URL the client needs, with the platform's parse errors.
pf::Result<Url> ParseUrl(std::string_view raw) {
  auto fail = [&](std::string why) { return pf::Fail("parse " + pf::GoQuote(raw) + ": " + why); };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  std::string_view rest = raw;
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  Url u;
  // A scheme starts with a letter; digits, '+', '-' and '.' may only follow. Any other character
  // before the colon ends the scan with rest untouched, so "host/path" has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  std::string_view auth = rest.substr(0, rest.find('/'));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view hostPart = auth;
  // The colons inside an IPv6 literal must not be taken for the port separator. For "[::1]:1080"
  // only ":1080" is left to check, while auth keeps the brackets for the dialer.
  if (hostPart.starts_with('[')) {
    auto end = hostPart.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in host");
    hostPart = hostPart.substr(end + 1);
  }
  if (auto c = hostPart.rfind(':'); c != std::string_view::npos) {
    std::string_view port = hostPart.substr(c);
    // An empty port, as in "host:", passes because there is no character to reject. The range of
    // the number is not checked here.
    for (char d : port.substr(1))
      if (d < '0' || d > '9') return fail("invalid port " + pf::GoQuote(port) + " after host");
  }
  u.host = std::string(auth);
  return u;
}

pf::Error Format(std::string_view what, int v) { return pf::Error(std::string(what) + " " + std::to_string(v)); }

// Drops the byte count, so callers deal only with success or an error.
asio::awaitable<pf::Status> WriteOne(spec::Conn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(b);
  if (!w) co_return pf::Fail(w.error());
  co_return pf::Status{};
}

// Offers exactly one method, no authentication, and must finish before a command is sent. The two
// reply bytes are the version and the chosen method; any choice other than the offered one ends
// the handshake.
asio::awaitable<pf::Status> ConnectAuth(spec::Conn& c) {
  static constexpr uint8_t kVer[] = {spec::kSocksVersion};
  static constexpr uint8_t kCount[] = {1};
  static constexpr uint8_t kMethods[] = {static_cast<uint8_t>(spec::AuthMethod::NoAuth)};
  if (auto s = co_await WriteOne(c, kVer); !s) co_return s;
  if (auto s = co_await WriteOne(c, kCount); !s) co_return s;
  if (auto s = co_await WriteOne(c, kMethods); !s) co_return s;
  std::array<uint8_t, 2> r;
  if (auto s = co_await spec::ReadFull(c, r); !s) co_return s;
  if (r[0] != spec::kSocksVersion) co_return pf::Fail(Format("unexpected protocol version", r[0]));
  if (r[1] == static_cast<uint8_t>(spec::AuthMethod::NoAcceptable))
    co_return pf::Fail(Format("no acceptable authentication methods", r[1]));
  if (r[1] != static_cast<uint8_t>(spec::AuthMethod::NoAuth))
    co_return pf::Fail(Format("authentication method not supported", r[1]));
  co_return pf::Status{};
}

// Expects ConnectAuth to have succeeded on the same connection. The three head bytes and the
// address form one request, so nothing else may be written between them.
asio::awaitable<pf::Result<Address>> ConnectCommand(spec::Conn& c, SocksCmd cmd, std::string_view address) {
  const uint8_t head[] = {spec::kSocksVersion, static_cast<uint8_t>(cmd), 0};
  if (auto s = co_await WriteOne(c, head); !s) co_return pf::Fail(s.error());
  if (auto s = co_await spec::WriteAddrWithStr(c, address); !s) co_return pf::Fail(s.error());
  co_return co_await ReadReply(c);
}

}  // namespace

// Consumes the three fixed bytes and then the address, leaving the stream just past the reply. On
// a failure code the address stays unread, so the connection cannot be used for another exchange.
asio::awaitable<pf::Result<Address>> ReadReply(spec::Conn& c) {
  std::array<uint8_t, 3> h;
  if (auto s = co_await spec::ReadFull(c, h); !s) co_return pf::Fail(s.error());
  if (h[0] != spec::kSocksVersion) co_return pf::Fail(Format("unexpected protocol version", h[0]));
  if (h[1] != static_cast<uint8_t>(SocksReply::Succeeded))
    co_return pf::Fail("unknown error " + spec::String(static_cast<SocksReply>(h[1])));
  co_return co_await spec::ReadAddr(c);
}

KwClient::KwClient(AddrFactor addrFn, spec::NetstackPtr local) : local_(std::move(local)), addrFn_(std::move(addrFn)) {}

std::shared_ptr<KwClient> NewClient(AddrFactor addrFn) {
  return std::make_shared<KwClient>(std::move(addrFn), std::make_shared<spec::SystemNetstack>());
}

std::shared_ptr<KwClient> NewClientWithStack(AddrFactor addrFn, spec::NetstackPtr local) {
  return std::make_shared<KwClient>(std::move(addrFn), std::move(local));
}

asio::awaitable<pf::Result<std::string>> KwClient::GetProxyAddress(bool useCache) {
  // The lock is held while addrFn_ runs, so callers arriving together wait, and those that accept
  // the cache then share one lookup.
  auto guard = co_await addrLock_.Scoped();
  // An empty string means nothing is cached. Errors below return before the assignment, so a
  // failed lookup keeps the earlier address.
  if (useCache && !cachedAddr_.empty()) co_return cachedAddr_;
  auto raw = co_await addrFn_();
  if (!raw) co_return pf::Fail(raw.error());
  auto u = ParseUrl(*raw);
  if (!u) co_return pf::Fail(u.error());
  if (u->scheme != "socks5" && u->scheme != "socks5h") co_return pf::Fail("unsupported protocol '" + u->scheme + "'");
  cachedAddr_ = u->host;
  co_return cachedAddr_;
}

asio::awaitable<pf::Result<KwClient::Reply>> KwClient::Do(pf::Context ctx, SocksCmd cmd, std::string address) {
  auto relay = co_await GetProxyAddress(true);
  if (!relay) co_return pf::Fail(relay.error());
  // One timeout covers both dial attempts together, so the second gets only the time the first
  // left over.
  pf::Context dctx = pf::Context::WithTimeout(ctx, MaxDialTimeout);
  auto conn = co_await local_->DialContext(dctx, "tcp", *relay);
  if (!conn) {
    // The cached address may be stale, so it is looked up afresh. A retry happens only if the
    // answer differs; otherwise the first dial error is returned, even when the lookup itself
    // failed.
    auto again = co_await GetProxyAddress(false);
    if (!again || *again == *relay) {
      dctx.Cancel();
      co_return pf::Fail(conn.error());
    }
    conn = co_await local_->DialContext(dctx, "tcp", *again);
    if (!conn) {
      dctx.Cancel();
      co_return pf::Fail(conn.error());
    }
  }
  dctx.Cancel();
  // Uses ctx, since dctx is already cancelled; the dial timeout therefore does not limit the
  // handshake.
  auto bound = co_await Handshake(ctx, cmd, address, **conn);
  if (!bound) {
    (void)(*conn)->Close();
    co_return pf::Fail(bound.error());
  }
  co_return Reply{std::move(*conn), std::move(*bound)};
}

asio::awaitable<pf::Result<Address>> KwClient::Handshake(pf::Context ctx, SocksCmd cmd, const std::string& address,
                                                         spec::Conn& conn) {
  if (cmd != SocksCmd::Connect && cmd != SocksCmd::ConnectUDP && cmd != SocksCmd::Bind && cmd != SocksCmd::BindUDP &&
      cmd != SocksCmd::Associate)
    co_return pf::Fail("unsupported Command " + spec::String(cmd));
  // The watchdog: an ending context fails whatever handshake I/O is pending;
  // once the handshake is over it leaves the connection alone.
  struct Watch {
    std::mutex mu;
    bool done = false;
    bool fired = false;
  };
  // Shared ownership keeps the state alive for a callback that runs late. The callback touches
  // conn, held by reference, only while done is false.
  auto w = std::make_shared<Watch>();
  uint64_t reg = ctx.OnDone([w, &conn] {
    std::lock_guard lk(w->mu);
    if (w->done) return;
    w->fired = true;
    conn.SetDeadline(spec::Clock::now());
  });
  // Taking the lock means the callback has either set its deadline completely or will see done and
  // return. After that fired no longer changes and can be read without the lock.
  auto finish = [&] {
    {
      std::lock_guard lk(w->mu);
      w->done = true;
    }
    ctx.Unregister(reg);
    return w->fired;
  };

  pf::Result<Address> r = pf::Fail(pf::Error());
  if (auto s = co_await ConnectAuth(conn); !s) {
    r = pf::Fail(s.error());
  } else {
    r = co_await ConnectCommand(conn, cmd, address);
  }
  // A context that ended mid-way left a passed deadline on the connection,
  // which must not reach the caller.
  if (finish() && r) r = pf::Fail(pf::Error::Timeout());
  co_return r;
}

asio::awaitable<pf::Result<spec::ConnPtr>> KwClient::DialContext(pf::Context ctx, std::string network,
                                                                 std::string address) {
  if (spec::IsTcpNetwork(network)) {
    auto r = co_await Do(ctx, SocksCmd::Connect, address);
    if (!r) co_return pf::Fail(r.error());
    co_return std::move(r->conn);
  }
  if (spec::IsUdpNetwork(network)) {
    // Resolved before the proxy is contacted, so a bad address costs no connection. The proxy
    // still receives the address as the caller wrote it.
    auto target = co_await spec::ResolveAddr(network, address);
    if (!target) co_return pf::Fail(target.error());
    auto r = co_await Do(ctx, SocksCmd::ConnectUDP, address);
    if (!r) co_return pf::Fail(r.error());
    co_return NewUDPBindConn(std::move(r->conn), r->bound.ToUDPAddr(), target->ToUDPAddr());
  }
  if (network == "associate") {
    auto hp = spec::SplitHostPort(address);
    if (!hp) co_return pf::Fail(hp.error());
    // A name is resolved here, so Read can recognise the target's datagrams.
    auto target = co_await spec::ResolveAddr("udp", address);
    if (!target) co_return pf::Fail(target.error());
    auto r = co_await Do(ctx, SocksCmd::Associate, ":0");
    if (!r) co_return pf::Fail(r.error());
    // From here Do has handed over the control connection, so each later failure must close it.
    auto fail = [&](pf::Error e) {
      (void)r->conn->Close();
      return pf::Fail(std::move(e));
    };
    auto relayHp = spec::SplitHostPort(r->bound.String());
    if (!relayHp) co_return fail(relayHp.error());
    boost::system::error_code ec;
    // The error_code overload does not throw. If the host is no IP literal, proxy carries only the
    // port.
    auto relayIp = ip::make_address(relayHp->first, ec);
    Address proxy("", ec ? std::nullopt : std::optional<ip::address>(relayIp), relayHp->second);
    auto local = co_await local_->ListenPacket(ctx, "udp", ":0");
    if (!local) co_return fail(local.error());
    auto uc = std::make_shared<UDPConn>(std::move(*local), r->conn, proxy, *target);
    uc->StartControlWatch();
    co_return uc;
  }
  // Any other network name is packed with its address into a custom address and sent as a Connect
  // to its FQDN with port 0.
  Address custom = spec::NewCustomAddress(network, address);
  auto r = co_await Do(ctx, SocksCmd::Connect, custom.FQDN() + ":0");
  if (!r) co_return pf::Fail(r.error());
  co_return std::make_shared<CustomConn>(std::move(r->conn), custom.ToAddr(), r->bound.ToAddr());
}

asio::awaitable<pf::Result<spec::ListenerPtr>> KwClient::Listen(pf::Context ctx, std::string network,
                                                                std::string address) {
  // shared_from_this requires the client to be owned by a shared_ptr, as both NewClient functions
  // arrange.
  auto l = co_await CListener::New(ctx, shared_from_this(), network, address);
  if (!l) co_return pf::Fail(l.error());
  co_return std::move(*l);
}

asio::awaitable<pf::Result<spec::PacketConnPtr>> KwClient::ListenPacket(pf::Context ctx, std::string network,
                                                                        std::string address) {
  if (!spec::IsUdpNetwork(network)) co_return pf::Fail("unsupported network " + pf::GoQuote(network));
  auto r = co_await Do(ctx, SocksCmd::BindUDP, address);
  if (!r) co_return pf::Fail(r.error());
  // No fixed target is passed, unlike the UDP case in DialContext.
  co_return NewUDPBindConn(std::move(r->conn), r->bound.ToUDPAddr(), std::nullopt);
}

}  // namespace kelpwire::client
