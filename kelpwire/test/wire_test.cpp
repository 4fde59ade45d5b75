/*
 * Checks the byte form of socket addresses, the names that carry non-IP addresses, and the texts
 * of command and reply codes. Failures are turned into "error: ..." strings, so good and bad table
 * rows share one comparison. Decoding runs as a coroutine on a test pool over an in-memory stream;
 * the other checks are plain calls.
 */
#include <gtest/gtest.h>

#include "kelpwire/spec/address.h"
#include "kelpwire/spec/socks.h"
#include "kelpwire/test/util.h"

namespace kelpwire::spec {
namespace {

using test::Hex;
using test::Unhex;

std::string EncodeText(const std::string& text) {
  std::array<uint8_t, kMaxAddrLen> buf;
  auto n = EncodeAddrWithStr(text, buf);
  if (!n) return "error: " + n.error().Text();
  return Hex(std::string(reinterpret_cast<char*>(buf.data()), *n));
}

// An encoding is a type byte (01 IPv4, 03 name with a length byte, 04 IPv6), the address and a
// big-endian port: 8080 is 0x1F90, hence 1F 90. An IPv4-mapped IPv6 address takes the short IPv4
// form.
TEST(Wire, AddressTextEncodes) {
  // The single length byte limits a name to 255 characters, so these sit on either side of the
  // limit.
  std::string name255(255, 'a'), name256(256, 'a');
  struct Case {
    std::string text, want;
  } cases[] = {
      {"10.1.2.3:8080", "01 0A 01 02 03 1F 90"},
      {"example.org:53", "03 0B " + Hex("example.org") + " 00 35"},
      {":0", "01 00 00 00 00 00 00"},
      {"[::ffff:10.0.0.2]:1", "01 0A 00 00 02 00 01"},
      {"[2001:db8::1]:443", "04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB"},
      {name255 + ":1", "03 FF " + Hex(name255) + " 00 01"},
      {name256 + ":1", "error: string too long"},
      {"h:65536", "error: port number out of range 65536"},
      {"h:-1", "error: port number out of range -1"},
      {"h:http", "error: strconv.Atoi: parsing \"http\": invalid syntax"},
      {"nohost", "error: address nohost: missing port in address"},
      {"[::1:80", "error: address [::1:80: missing ']' in address"},
      {"a:b:80", "error: address a:b:80: too many colons in address"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeText(c.text), c.want) << c.text.substr(0, 40);
}

TEST(Wire, AddressEncodeEdgeForms) {
  std::array<uint8_t, kMaxAddrLen> buf;
  // The port keeps its low 16 bits; no address at all is 0.0.0.0.
  auto n = Address("", std::nullopt, 0x10050).Encode(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(buf.data()), *n)), "01 00 00 00 00 00 50");
  // The name abc needs 1 type, 1 length, 3 name and 2 port bytes: 7 in all, one more than fits.
  std::array<uint8_t, 6> small;
  EXPECT_FALSE(NewFQDNAddress("abc", 1).Encode(small));
}

TEST(Wire, AddressDecodesFromStream) {
  test::IoPool pool(1);
  struct Case {
    std::string hex, want;
  } cases[] = {
      {"01 0A 01 02 03 1F 90", "10.1.2.3:8080"},
      {"03 05 " + Hex("hello") + " 00 50", "hello:80"},
      {"04 00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 02 00 35", "10.0.0.2:53"},
      {"04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB", "[2001:db8::1]:443"},
      {"02 00 00", "error: unrecognized address type"},
      {"01 0A 01", "error: unexpected EOF"},
      {"03 05 68", "error: unexpected EOF"},
      {"", "error: EOF"},
  };
  // One-byte chunks force the decoder to join short reads. Both sizes must give the same result,
  // including plain EOF for no input but unexpected EOF for input cut inside an address.
  for (size_t chunk : {size_t(1), SIZE_MAX}) {
    for (const auto& c : cases) {
      // The lambda captures by reference and lives only until the end of this statement, which is
      // enough because Run blocks until the coroutine is done.
      std::string got = pool.Run([&]() -> asio::awaitable<std::string> {
        test::MemConn mc(pool.ex(), Unhex(c.hex), chunk);
        auto a = co_await ReadAddr(mc);
        if (!a) co_return "error: " + a.error().Text();
        co_return a->String();
      }());
      EXPECT_EQ(got, c.want) << c.hex << " chunk " << chunk;
    }
  }
  // A type-2 byte stops the decoder at once.
  size_t consumed = pool.Run([&]() -> asio::awaitable<size_t> {
    test::MemConn mc(pool.ex(), Unhex("02 00 00"));
    (void)co_await ReadAddr(mc);
    co_return mc.Consumed();
  }());
  EXPECT_EQ(consumed, 1u);
}

TEST(Wire, CustomAddresses) {
  // Network and address are each base64 without padding, joined by a dot and followed by .custom;
  // port 0 completes the mark of a custom address.
  Address a = NewCustomAddress("unix", "/run/app.sock");
  EXPECT_EQ(a.FQDN(), "dW5peA.L3J1bi9hcHAuc29jaw.custom");
  EXPECT_EQ(a.Port(), 0);
  EXPECT_TRUE(IsCustomNetworkAddress(a));
  EXPECT_EQ(a.Network(), "unix");
  EXPECT_EQ(a.String(), "/run/app.sock");
  // The same name with a port is an ordinary name.
  Address named = NewFQDNAddress(a.FQDN(), 80);
  EXPECT_FALSE(IsCustomNetworkAddress(named));
  EXPECT_EQ(named.Network(), "socks5");
  EXPECT_EQ(named.String(), "dW5peA.L3J1bi9hcHAuc29jaw.custom:80");

  // Exactly two parts are accepted, and the suffix may be absent. The number in a base64 error is
  // the offset within the part: the = in dW5peA= is at 6.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"dW5peA.L3J1bi9hcHAuc29jaw.custom", "unix|/run/app.sock"},
      {"dGNw.MTI3LjAuMC4xOjgw", "tcp|127.0.0.1:80"},
      {"abc.custom", "error: invalid custom address"},
      {"a.b.c.custom", "error: invalid custom address"},
      {"dW5peA=.YQ.custom", "error: illegal base64 data at input byte 6"},
      {"dW5peA.Y!.custom", "error: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = ParseCustomFQDN(c.name);
    EXPECT_EQ(r ? r->first + "|" + r->second : "error: " + r.error().Text(), c.want) << c.name;
  }
  // Suffix and port are enough to count as custom even when the name does not decode; Network and
  // String then give empty text.
  Address bad = NewFQDNAddress("abc.custom", 0);
  EXPECT_TRUE(IsCustomNetworkAddress(bad));
  EXPECT_EQ(bad.Network(), "");
  EXPECT_EQ(bad.String(), "");
  // Lengths 0 to 4 cover every remainder modulo 3, where unpadded base64 differs. The last value
  // needs an explicit length because it starts with a zero byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(RawStdBase64Decode(RawStdBase64Encode(s)).value(), s);
}

TEST(Wire, CommandAndReplyTexts) {
  struct Case {
    uint8_t v;
    std::string cmd, reply;
  } cases[] = {
      {0, "socks 0", "succeeded"},
      {1, "socks connect", "general SOCKS server failure"},
      {2, "socks bind", "connection not allowed by ruleset"},
      {3, "socks associate", "network unreachable"},
      {4, "socks 4", "host unreachable"},
      {5, "socks 5", "connection refused"},
      {6, "socks 6", "TTL expired"},
      {7, "socks 7", "Command not supported"},
      {8, "socks 8", "address type not supported"},
      {9, "socks 9", "unknown code: 9"},
      {0xE2, "socks ext connect udp", "unknown code: 226"},
      {0xE3, "socks ext bind udp", "unknown code: 227"},
  };
  // The same byte is read as a command and as a reply, which are numbered independently: 0xE2 is a
  // named command but an unknown reply, 226.
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<SocksCmd>(c.v)), c.cmd);
    EXPECT_EQ(String(static_cast<SocksReply>(c.v)), c.reply);
  }
}

}  // namespace
}  // namespace kelpwire::spec
