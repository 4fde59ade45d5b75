/*
 * Checks the rules for names that others rely on: package ids, subdomains, upstream URLs, quoted
 * script text and download tokens. Most tests are tables of input and expected answer, with the
 * input printed on failure. The id tests compare whole ids, since equal name and icon must give an
 * equal id on each run.
 */
#include "backend/autogen/package_id.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/autogen/icon.h"
#include "backend/autogen/manifest.h"
#include "backend/autogen/store.h"
#include "base/quote.h"

namespace pf::autogen {
namespace {

TEST(PackageIdTest, NameAndIconDecideTheId) {
  const std::string id = makeAutogenPackageID("My App", "icon-bytes");
  // The prefix "autogen.forward.h" has 17 characters and 12 hex digits follow: 29.
  EXPECT_EQ(id.size(), 29u);
  EXPECT_TRUE(id.starts_with("autogen.forward.h"));
  EXPECT_TRUE(IsValidPackageID(id));
  // Surrounding white space (Unicode spaces too) is not part of the name.
  EXPECT_EQ(makeAutogenPackageID("  My App\t\u3000", "icon-bytes"), id);
  // No icon is the default icon.
  EXPECT_EQ(makeAutogenPackageID("My App", ""), makeAutogenPackageID("My App", defaultAutogenIconPNG()));
  // A set drops duplicates, so five entries left means five different ids. The last pair would
  // join to the same text as "My App" with "icon-bytes" if nothing stood between name and icon.
  std::set<std::string> ids{id, makeAutogenPackageID("My App", "icon-bytez"),
                            makeAutogenPackageID("My app", "icon-bytes"), makeAutogenPackageID("My App", ""),
                            // The zero byte keeps name and icon apart.
                            makeAutogenPackageID("My Appi", "con-bytes")};
  EXPECT_EQ(ids.size(), 5u);
}

TEST(PackageIdTest, KnownDigest) {
  // The first 12 hex digits of sha256("a" "\0" "b").
  EXPECT_EQ(makeAutogenPackageID("a", "b"), "autogen.forward.h59b271ae1bbc");
}

TEST(PackageIdTest, Patterns) {
  // A subdomain label may have 63 characters, so these two sit on either side of the limit.
  const std::string s63(63, 'a'), s64(64, 'a');
  struct Case {
    std::string s;
    bool subdomain;
  } cases[] = {
      {"a", true},   {"a-b0", true}, {s63, true},    {s64, false},   {"", false},    {"-a", false},
      {"a-", false}, {"A", false},   {"a.b", false}, {"a_b", false}, {"a b", false}, {"\xc3\xa4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidSubdomain(c.s), c.subdomain) << c.s;
  // A package id is one or more such labels joined by dots; an empty label, as in "a..b", spoils
  // the whole id.
  for (const char* ok : {"a", "a.b-c", "autogen.forward.h0123456789ab"}) EXPECT_TRUE(IsValidPackageID(ok)) << ok;
  for (const char* bad : {"", ".a", "a.", "a..b", "a.-b", "A"}) EXPECT_FALSE(IsValidPackageID(bad)) << bad;
}

TEST(UpstreamTest, AbsoluteHttpUrlsWithAHost) {
  // The same bytes can be fine in one part of a URL and wrong in another: "%41" passes in the path
  // and the user name but not in the host, and a backslash passes in the path but not in the host.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://h", true},
      {"https://10.0.0.5:8080/path?q=1", true},
      {"HTTP://Host.Example/", true},
      {"http://[::1]:80/", true},
      {"http://user:pass@h/", true},
      {"http://h/a\"b\\c", true},
      {"http://h/\xc3\xa4", true},
      {"http://\xc3\xa4.example/", true},
      {"http://h/%41", true},
      // In a host an escape stands only for a byte past ASCII; "%25" starts
      // the zone of an IPv6 literal, whose escapes are those of a zone.
      {"http://%41/", false},
      {"http://h%2e/", false},
      {"http://a%25b/", false},
      {"http://u%41@h/", true},
      {"http://%c3%a4.example/", true},
      {"http://[%41::1]/", false},
      {"http://[fe80::1%25eth0]:80/", true},
      {"http://[fe80::1%25en%30%25%20]/", true},
      {"http://[fe80::1%25e%c3%a4]/", false},
      {"http://[fe80::1%25e%2f]/", false},
      {"http://[fe80::1%25e^]/", false},
      {"ftp://h/", false},
      {"http:///x", false},
      {"http://", false},
      {"http:h", false},
      {"//h/x", false},
      {"/x", false},
      {"", false},
      {"http://h/\nx", false},
      {"http://h/\x7f", false},
      {"http://h\r/", false},
      {"http://h:port/", false},
      {"http://h h/", false},
      {"http://h\\x/", false},
      {"http://u{}@h/", false},
      {"http://h/%zz", false},
      {"http://[::1/", false},
      {"http://h/\xff", false},
      {"1http://h/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidForwardUpstream(c.url), c.ok) << c.url;
}

TEST(QuoteTest, EscapesQuotesBackslashesAndUnprintables) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/", "\"http://h/\""},  {"a\"b", "\"a\\\"b\""}, {"a\\b", "\"a\\\\b\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},    {"\x01", "\"\\x01\""},  {"\xc3\xa4", "\"\xc3\xa4\""},
      {"\xe2\x80\x8b", "\"\\u200b\""}, {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.out) << c.in;
  // The URL lands inside a script string, so its quote must come out escaped or it would end the
  // string early.
  EXPECT_EQ(ForwardInjectScript("http://h/\"x"),
            "ctx.proxy.to(\"http://h/\\\"x\", {\n  via: ctx.net.via.host(),\n  use_target_host: true,\n});");
}

TEST(TokenTest, TwentyFourUrlSafeCharacters) {
  // A repeated token would leave the set smaller than the 64 rounds.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto t = makeAutogenXVDToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 24u);
    EXPECT_TRUE(IsValidToken(*t)) << *t;
    EXPECT_EQ(t->find('='), std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 64u);
  // 16 characters pass and 15 do not. The other refused tokens are 17 or 18 long, so it is their
  // characters that fail them.
  struct Case {
    std::string t;
    bool ok;
  } cases[] = {{std::string(16, 'a'), true}, {std::string(15, 'a'), false}, {"abcdefghijklmnop-_", true},
               {"abcdefghijklmno..", false}, {"abcdefghijklmno%41", false}, {"abcdefghijklmnop/", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidToken(c.t), c.ok) << c.t;
}

}  // namespace
}  // namespace pf::autogen
