/*
 * Runs a SOCKS5-style relay on loopback for tests, with two threads on one io_context. Each
 * accepted connection gets a strand and a coroutine that takes it through greeting and request,
 * then into a TCP connect, a TCP bind or a datagram session, depending on the command. The options
 * can make it fall silent at a chosen step or answer with a chosen code. What clients send and ask
 * for is stored under one mutex, from which the accessors copy it for the test's thread. Stopping
 * closes the acceptor and the tracked sockets, which makes pending operations fail and so ends the
 * coroutines.
 */
#include "tests/relaydouble/relay_double.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace relaydouble {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// A character's index here is its six-bit value; B64 and UnB64 both rely on that order.
const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes base64 without padding; '=' is not in the alphabet and gives nullopt. Each character
// adds six bits, and a byte is taken whenever eight are there. "QUI" is 16, 20, 8: after two
// characters acc is 1044 with 12 bits, and 1044 >> 4 is 65, 'A'; the third leads to 66, 'B'. The
// two bits left over are dropped.
std::optional<std::string> UnB64(const std::string& s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const char* p = std::strchr(kAlpha, c);
    // strchr also finds the terminating zero, so a zero byte in the input has to be turned away by
    // itself.
    if (!p || c == 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlpha);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Wire form of an address: type, address, port.
std::string WireAddr(const asio::ip::address& a, uint16_t port) {
  std::string out;
  // An IPv4-mapped IPv6 address goes out in the four-byte IPv4 form, so the client sees the same
  // type for both.
  if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
    auto v4 = a.is_v4() ? a.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    auto b = v4.to_bytes();
    out += '\x01';
    out.append(reinterpret_cast<const char*>(b.data()), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    out += '\x04';
    out.append(reinterpret_cast<const char*>(b.data()), 16);
  }
  // High byte first: port 8080 is 0x1F90 and goes out as 1F 90.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

// The length field is one byte, so the name may have at most 255 bytes.
std::string WireName(const std::string& name, uint16_t port) {
  std::string out = "\x03";
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

// addr is the finished output of WireAddr or WireName; the zero before it is the reserved byte.
std::string Reply(uint8_t ver, uint8_t code, const std::string& addr) {
  std::string out;
  out += static_cast<char>(ver);
  out += static_cast<char>(code);
  out += '\0';
  return out + addr;
}

// Wraps one datagram for the stream: two bytes of length, 16 of address, two of port, then the
// payload. IPv4 senders are written as mapped IPv6 addresses, which keeps the header at 20 bytes.
// Datagrams reads the same layout in the other direction.
std::string Frame(const udp::endpoint& from, const char* data, size_t n) {
  std::string out;
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n & 0xff);
  auto a = from.address();
  auto v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  auto b = v6.to_bytes();
  out.append(reinterpret_cast<const char*>(b.data()), 16);
  out += static_cast<char>(from.port() >> 8);
  out += static_cast<char>(from.port() & 0xff);
  out.append(data, n);
  return out;
}

}  // namespace

// Encodes without padding, the form UnB64 accepts. One byte left over gives two characters and two
// bytes give three: "AB" becomes "QUI".
std::string B64(const std::string& s) {
  std::string out;
  size_t i = 0;
  // Going through uint8_t keeps bytes above 127 from being sign-extended over their neighbours in
  // v.
  auto u = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    for (int sh : {18, 12, 6, 0}) out += kAlpha[(v >> sh) & 63];
  }
  size_t rest = s.size() - i;
  if (rest) {
    uint32_t v = (u(i) << 16) | (rest == 2 ? u(i + 1) << 8 : 0);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    if (rest == 2) out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

// The base64 alphabet has no dot, so the first dot always divides network from address when
// Session takes the name apart.
std::string CustomName(const std::string& network, const std::string& address) {
  return B64(network) + "." + B64(address) + ".custom";
}

// Coroutines hold a shared_ptr to this state, so it stays alive while one of them still uses it.
struct RelayDouble::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : opts(std::move(o)), acc(ioc) {}

  Options opts;
  asio::io_context ioc;
  tcp::acceptor acc;
  std::vector<std::thread> threads;
  // Set in Start before the threads exist and not changed afterwards, so it is read without the
  // lock.
  uint16_t port = 0;

  // Guards the four members below, which the two io threads and the test's thread share. It is not
  // held across a co_await.
  mutable std::mutex mu;
  std::vector<std::string> received;
  std::vector<Request> requests;
  // The sockets Stop has to close: accepted clients as well as the far ends they are joined to.
  std::set<std::shared_ptr<tcp::socket>> live;
  bool stopped = false;

  // A client connection whose reads are recorded.
  struct Client {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<tcp::socket> s;
    // This connection's slot in received. An index stays valid when the vector grows, where a
    // reference would not.
    size_t idx;

    // Throws when the stream ends or fails, which is how ReadExactly and Drain come to an end. The
    // bytes are recorded before the caller sees them, so even a broken-off handshake can be
    // inspected.
    awaitable<size_t> ReadSome(char* buf, size_t n) {
      size_t k = co_await s->async_read_some(asio::buffer(buf, n), use_awaitable);
      std::lock_guard lk(impl->mu);
      impl->received[idx].append(buf, k);
      co_return k;
    }
    // Returns at once for n of 0, as with an empty method list or an empty datagram.
    awaitable<void> ReadExactly(char* buf, size_t n) {
      for (size_t got = 0; got < n;) got += co_await ReadSome(buf + got, n - got);
    }
    awaitable<std::string> ReadString(size_t n) {
      std::string out(n, '\0');
      co_await ReadExactly(out.data(), n);
      co_return out;
    }
    awaitable<void> Write(const std::string& b) { co_await asio::async_write(*s, asio::buffer(b), use_awaitable); }
    // Keeps recording without answering until the client closes or Stop does; the read's exception
    // then ends the session in Serve.
    awaitable<void> Drain() {
      std::vector<char> buf(4096);
      for (;;) co_await ReadSome(buf.data(), buf.size());
    }
  };

  // Needs an Impl already owned by a shared_ptr, because of shared_from_this, so it cannot be part
  // of the constructor. The accept loop is spawned before the threads start: run() returns at once
  // when there is no work.
  void Start() {
    // Port 0 lets the system choose a free one, which is read back below for Port() and Url().
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    port = acc.local_endpoint().port();
    asio::co_spawn(ioc, AcceptLoop(shared_from_this()), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  std::shared_ptr<tcp::socket> Track(tcp::socket s) {
    auto p = std::make_shared<tcp::socket>(std::move(s));
    std::lock_guard lk(mu);
    // Stop has already copied the live set by now and will not see this socket, so it is closed
    // here. The session then fails on its first read or write.
    if (stopped) {
      boost::system::error_code ec;
      p->close(ec);
    }
    live.insert(p);
    return p;
  }
  void Untrack(const std::shared_ptr<tcp::socket>& p) {
    std::lock_guard lk(mu);
    live.erase(p);
  }

  static awaitable<void> AcceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      // The strand keeps the handlers of one connection from running at the same time on both
      // threads. Closing the acceptor arrives here as an error value and ends the loop.
      auto [ec, s] = co_await self->acc.async_accept(asio::make_strand(self->ioc), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      auto sock = self->Track(std::move(s));
      size_t idx;
      {
        std::lock_guard lk(self->mu);
        idx = self->received.size();
        // The slot must exist before Serve is spawned, since ReadSome appends to it by index.
        self->received.emplace_back();
      }
      asio::co_spawn(sock->get_executor(), Serve(self, Client{self, sock, idx}), asio::detached);
    }
  }

  // Holds the Client by value for the whole session, while the functions below take it by
  // reference. Any exception, such as the client hanging up, just ends the session; closing and
  // untracking follow either way.
  static awaitable<void> Serve(std::shared_ptr<Impl> self, Client c) {
    try {
      co_await Session(self, c);
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    c.s->close(ec);
    self->Untrack(c.s);
  }

  static awaitable<void> Session(std::shared_ptr<Impl> self, Client& c) {
    const Options& o = self->opts;
    std::array<char, 4> b;
    co_await c.ReadExactly(b.data(), 2);
    // The cast matters for counts above 127, which a signed char would turn into a huge size. The
    // offered methods are read to get past them and do not affect the answer.
    std::string methods = co_await c.ReadString(static_cast<uint8_t>(b[1]));
    (void)methods;
    if (o.silence == Silence::Greeting) co_return co_await c.Drain();
    std::string greet(1, static_cast<char>(o.greetVersion));
    greet += static_cast<char>(o.method);
    co_await c.Write(greet);
    // No sign-in exchange is implemented, so after choosing a method other than 0 the relay only
    // records what the client sends.
    if (o.method != 0) co_return co_await c.Drain();

    // Version, command, reserved byte and address type. The length of the address depends on the
    // type, so the port can only be read after it.
    co_await c.ReadExactly(b.data(), 4);
    Request req;
    req.cmd = static_cast<uint8_t>(b[1]);
    uint8_t atyp = static_cast<uint8_t>(b[3]);
    asio::ip::address addr;
    bool isName = false;
    if (atyp == 1) {
      asio::ip::address_v4::bytes_type v;
      co_await c.ReadExactly(reinterpret_cast<char*>(v.data()), 4);
      addr = asio::ip::address_v4(v);
      req.host = addr.to_string();
    } else if (atyp == 4) {
      asio::ip::address_v6::bytes_type v;
      co_await c.ReadExactly(reinterpret_cast<char*>(v.data()), 16);
      addr = asio::ip::address_v6(v);
      req.host = addr.to_string();
    } else if (atyp == 3) {
      co_await c.ReadExactly(b.data(), 1);
      req.host = co_await c.ReadString(static_cast<uint8_t>(b[0]));
      isName = true;
    } else {
      co_await c.Write(Reply(o.replyVersion, 8, WireAddr(asio::ip::address_v4::any(), 0)));
      co_return;
    }
    co_await c.ReadExactly(b.data(), 2);
    req.port = static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
    bool custom = false;
    // A custom name ends in ".custom", seven characters, and comes with port 0. "bg.YQ.custom" is
    // cut to "bg.YQ" and decodes to network "n" and address "a". If the dot is missing or a half
    // does not decode, the name is treated as an ordinary host.
    if (isName && req.port == 0 && req.host.size() > 7 && req.host.ends_with(".custom")) {
      std::string body = req.host.substr(0, req.host.size() - 7);
      auto dot = body.find('.');
      if (dot != std::string::npos) {
        auto n = UnB64(body.substr(0, dot));
        auto a = UnB64(body.substr(dot + 1));
        if (n && a) {
          custom = true;
          req.customNetwork = *n;
          req.customAddress = *a;
        }
      }
    }
    {
      std::lock_guard lk(self->mu);
      // Recorded before the silence and refusal checks, so a test also sees requests that get no
      // answer or an error.
      self->requests.push_back(req);
    }
    if (o.silence == Silence::Request) co_return co_await c.Drain();
    // A code of 0 in the map counts as no override, and the command is carried out as usual.
    if (auto it = o.replyCode.find(req.cmd); it != o.replyCode.end() && it->second != 0) {
      co_await c.Write(Reply(o.replyVersion, it->second, WireAddr(asio::ip::address_v4::any(), 0)));
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    switch (req.cmd) {
      case 1:
        co_return co_await Connect(self, c, req, custom);
      case 2:
        co_return co_await Bind(self, c, req, custom);
      case 0xE2:
      case 0xE3: {
        udp::socket u(ex);
        // 0xE3 binds the port the client asked for, with 0 leaving the choice to the system; 0xE2
        // always takes a free one. The reply below tells the client which port it became.
        uint16_t bindPort = req.cmd == 0xE3 ? req.port : 0;
        u.open(udp::v4());
        u.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), bindPort));
        auto le = u.local_endpoint();
        std::optional<udp::endpoint> target;
        if (req.cmd == 0xE2) {
          udp::resolver r(ex);
          // A name that does not resolve throws here, so the connection closes without a reply.
          auto res = co_await r.async_resolve(udp::v4(), req.host, std::to_string(req.port), use_awaitable);
          target = res.begin()->endpoint();
        }
        co_await c.Write(Reply(o.replyVersion, 0, WireAddr(le.address(), le.port())));
        co_return co_await Datagrams(c, u);
      }
      default:
        co_await c.Write(Reply(o.replyVersion, 7, WireAddr(asio::ip::address_v4::any(), 0)));
    }
  }

  static awaitable<void> Connect(std::shared_ptr<Impl> self, Client& c, const Request& req, bool custom) {
    const Options& o = self->opts;
    auto ex = co_await asio::this_coro::executor;
    std::string host = req.host;
    std::string port = std::to_string(req.port);
    if (custom) {
      // With no handler set, the relay itself plays the custom peer. With one, the handler maps
      // network and address to a real "host:port", or to nothing, which is answered with code 4.
      if (!o.custom) {
        // Echo: the custom peer returns what it gets.
        co_await c.Write(Reply(o.replyVersion, 0, WireName(req.host, 0)));
        std::vector<char> buf(4096);
        for (;;) {
          auto [ec, n] = co_await c.s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
          if (ec) co_return;
          {
            std::lock_guard lk(self->mu);
            self->received[c.idx].append(buf.data(), n);
          }
          co_await asio::async_write(*c.s, asio::buffer(buf.data(), n), use_awaitable);
        }
      }
      auto where = o.custom(req.customNetwork, req.customAddress);
      if (!where) {
        co_await c.Write(Reply(o.replyVersion, 4, WireAddr(asio::ip::address_v4::any(), 0)));
        co_return;
      }
      // The last colon separates the port, so colons within the host part stay there.
      auto colon = where->rfind(':');
      host = where->substr(0, colon);
      port = where->substr(colon + 1);
    }
    tcp::resolver r(ex);
    auto [rec, res] = co_await r.async_resolve(host, port, asio::as_tuple(use_awaitable));
    tcp::socket up(ex);
    // Holds the resolver's error, or a stand-by error in case no address is tried; after the loop
    // it is the result of the last attempt.
    boost::system::error_code cec = rec ? rec : asio::error::host_not_found;
    if (!rec) {
      for (const auto& e : res) {
        auto [ec] = co_await up.async_connect(e.endpoint(), asio::as_tuple(use_awaitable));
        cec = ec;
        if (!ec) break;
        // async_connect opens a closed socket to suit the endpoint, so closing lets the next
        // address be of the other family.
        up.close();
      }
    }
    if (cec) {
      co_await c.Write(Reply(o.replyVersion, 5, WireAddr(asio::ip::address_v4::any(), 0)));
      co_return;
    }
    auto le = up.local_endpoint();
    // (Kept out of the co_await expression: the compiler mishandles conditional temporaries there.)
    std::string boundAddr = WireAddr(le.address(), le.port());
    if (custom) boundAddr = WireName(req.host, 0);
    co_await c.Write(Reply(o.replyVersion, 0, boundAddr));
    // Tracked only once connected; from here on Stop can end the splice by closing this side too.
    auto upp = self->Track(std::move(up));
    co_await Splice(self, c, upp);
    self->Untrack(upp);
  }

  static awaitable<void> Bind(std::shared_ptr<Impl> self, Client& c, const Request& req, bool custom) {
    const Options& o = self->opts;
    auto ex = co_await asio::this_coro::executor;
    uint16_t want = req.port;
    if (custom) {
      auto colon = req.customAddress.rfind(':');
      want = colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(req.customAddress.substr(colon + 1)));
    }
    tcp::acceptor a(ex);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), want);
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    // The error_code form lets a port already in use be answered with code 1 instead of an
    // exception that would drop the connection.
    a.bind(ep, ec);
    if (ec) {
      co_await c.Write(Reply(o.replyVersion, 1, WireAddr(asio::ip::address_v4::any(), 0)));
      co_return;
    }
    a.listen();
    auto le = a.local_endpoint();
    // Built from the port really bound, so the client learns it even when it asked for 0. A custom
    // request gets its answer as a custom name in the same network.
    std::string bound = custom ? WireName(CustomName(req.customNetwork, "127.0.0.1:" + std::to_string(le.port())), 0)
                               : WireAddr(le.address(), le.port());
    co_await c.Write(Reply(o.replyVersion, 0, bound));
    // The acceptor lives in this frame and keeps listening, so a peer can connect while the client
    // is never told.
    if (o.silence == Silence::SecondBindReply) co_return co_await c.Drain();
    // Wait for the peer, or for the client to give up.
    tcp::socket peer(ex);
    std::array<char, 1> probe;
    // The first operation to finish wins and the other is cancelled. With as_tuple an error also
    // counts as finishing, so the client hanging up ends the wait; so does any byte it sends
    // before the second reply.
    auto r = co_await (a.async_accept(peer, asio::as_tuple(use_awaitable)) ||
                       c.s->async_read_some(asio::buffer(probe), asio::as_tuple(use_awaitable)));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return;
    // One bind serves one peer. Closing the listener frees the port for the client's next bind.
    a.close();
    auto pe = peer.remote_endpoint();
    // The second reply names the peer; after it the stream carries plain bytes in both directions.
    co_await c.Write(Reply(o.replyVersion, 0, WireAddr(pe.address(), pe.port())));
    auto pp = self->Track(std::move(peer));
    co_await Splice(self, c, pp);
    self->Untrack(pp);
  }

  // Client <-> other with half-close; ends when both directions have.
  static awaitable<void> Splice(std::shared_ptr<Impl> self, Client& c, std::shared_ptr<tcp::socket> other) {
    // Errors come back as values because an exception in one direction would make && cancel the
    // other. Only bytes from the client are recorded.
    auto toOther = [&]() -> awaitable<void> {
      std::vector<char> buf(8192);
      for (;;) {
        auto [ec, n] = co_await c.s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (ec) break;
        {
          std::lock_guard lk(self->mu);
          self->received[c.idx].append(buf.data(), n);
        }
        auto [wec, w] = co_await asio::async_write(*other, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
        if (wec) break;
      }
      boost::system::error_code ig;
      // Passes the end of the client's data on while the other direction may still be sending.
      other->shutdown(tcp::socket::shutdown_send, ig);
    };
    auto toClient = [&]() -> awaitable<void> {
      std::vector<char> buf(8192);
      for (;;) {
        auto [ec, n] = co_await other->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (ec) break;
        auto [wec, w] = co_await asio::async_write(*c.s, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
        if (wec) break;
      }
      boost::system::error_code ig;
      c.s->shutdown(tcp::socket::shutdown_send, ig);
    };
    co_await (toOther() && toClient());
  }

  // Frames on the stream <-> datagrams on u; the stream's end closes u.
  static awaitable<void> Datagrams(Client& c, udp::socket& u) {
    auto up = [&]() -> awaitable<void> {
      std::vector<char> payload(65536);
      try {
        for (;;) {
          std::array<char, 20> h;
          co_await c.ReadExactly(h.data(), 20);
          // High byte first: 01 2C means 300 bytes of payload. Two bytes reach 65535 at most,
          // which fits the buffer.
          size_t n = (static_cast<uint8_t>(h[0]) << 8) | static_cast<uint8_t>(h[1]);
          co_await c.ReadExactly(payload.data(), n);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), h.data() + 2, 16);
          asio::ip::address_v6 a6(b);
          // u is an IPv4 socket, so a mapped address has to be turned back into plain IPv4 before
          // sending.
          asio::ip::address a = a6.is_v4_mapped()
                                    ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a6))
                                    : asio::ip::address(a6);
          udp::endpoint to(a, static_cast<uint16_t>((static_cast<uint8_t>(h[18]) << 8) | static_cast<uint8_t>(h[19])));
          co_await u.async_send_to(asio::buffer(payload.data(), n), to, use_awaitable);
        }
      } catch (const std::exception&) {
      }
      boost::system::error_code ig;
      // Closing u fails the pending receive in down, so both halves finish; down closes the
      // client's socket for the same reason. Without this, && would wait for the half that is
      // still blocked.
      u.close(ig);
    };
    auto down = [&]() -> awaitable<void> {
      std::vector<char> buf(65536);
      try {
        for (;;) {
          udp::endpoint from;
          size_t n = co_await u.async_receive_from(asio::buffer(buf), from, use_awaitable);
          co_await c.Write(Frame(from, buf.data(), n));
        }
      } catch (const std::exception&) {
      }
      boost::system::error_code ig;
      c.s->close(ig);
    };
    co_await (up() && down());
  }
};

RelayDouble::RelayDouble(Options o) : impl_(std::make_shared<Impl>(std::move(o))) { impl_->Start(); }

RelayDouble::~RelayDouble() {
  Stop();
  // Closed sockets end every session; wait for that so no coroutine (and no
  // reference to the state it holds) is left behind.
  for (int i = 0; i < 300 && !impl_->ioc.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above lasts at most 300 times 10 ms, about 3 s. If work is still left then, this
  // makes run() return, without which the joins could block for good.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

// May be called more than once; later calls return at the flag. The sockets are copied under the
// lock and closed outside it. It only posts the closing and does not wait for it.
void RelayDouble::Stop() {
  std::vector<std::shared_ptr<tcp::socket>> socks;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    socks.assign(impl_->live.begin(), impl_->live.end());
  }
  asio::post(impl_->acc.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acc.close(ec);
  });
  for (auto& s : socks) {
    // Runs on the socket's own executor, so the close does not overlap with that session's
    // handlers. The captured pointer keeps the socket alive even if the session untracks it first.
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    });
  }
}

uint16_t RelayDouble::Port() const { return impl_->port; }
std::string RelayDouble::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string RelayDouble::Url() const { return "socks5://" + Address(); }

// One entry per connection in the order accepted, handshake bytes included. The copy does not
// follow what arrives later.
std::vector<std::string> RelayDouble::Received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}
// The list only grows, over all connections. A test sharing the relay can therefore note its size
// first and look at what comes after.
std::vector<Request> RelayDouble::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}
// Slots are not removed when a connection ends, so closed connections count as well.
int RelayDouble::Connections() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->received.size());
}

}  // namespace relaydouble
