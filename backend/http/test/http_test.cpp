/*
 * Checks the path, query, text and response helpers of pf::http by calling them directly, with no
 * server or socket. Most tests walk a table or a few literals that pair an input with its expected
 * output. The response test hands a MemWriter to WriteError and WriteJson, then reads back the
 * status, headers and body it recorded.
 */
#include "backend/http/http.h"

#include <gtest/gtest.h>

#include <chrono>

#include "backend/http/test/test_util.h"

namespace pf::http {
namespace {

using testing::MakeRequest;
using testing::MemWriter;
using testing::Serve;

// Dot-dot segments stop at the root, so /../../x gives /x, while names that merely contain dots,
// such as ..b, are kept. A trailing slash is dropped.
TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//", "/"},
      {"/forward", "/forward"},
      {"//forward", "/forward"},
      {"/forward/", "/forward"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/forward/../ssh", "/ssh"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/..b/c", "/a/..b/c"},
      {"/...", "/..."},
  };
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathTest, EscapeAndUnescape) {
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/x-_.~$&+,:;=@"), "/x-_.~$&+,:;=@");
  // A plus stays a plus in a path, while in a query it becomes a space.
  EXPECT_EQ(UnescapePath("/a%20b+%2Fc"), "/a b+/c");
  EXPECT_FALSE(UnescapePath("/a%2"));
  EXPECT_FALSE(UnescapePath("/a%zz"));
}

TEST(QueryTest, FirstValueDecodedAndBadPairsDropped) {
  auto q = ParseQuery("a=1&a=2&b=x+y%21&c&bad=%zz&semi=1;2&=v&d=");
  // Both a pairs, b, c, the empty key of =v, and d make 6; the bad escape and the pair with a
  // semicolon are dropped.
  ASSERT_EQ(q.size(), 6u);
  Request r = MakeRequest("GET", "/?a=1&a=2&b=x+y%21&bad=%zz&semi=1;2");
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("b"), "x y!");
  EXPECT_FALSE(r.Query("bad"));
  EXPECT_FALSE(r.Query("semi"));
  EXPECT_FALSE(r.Query("zz"));
}

TEST(TextTest, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff x"), "\xff x");  // invalid UTF-8 is kept
}

// The tag name has to end where html does, so <htmlx is plain text. The last case passes its
// length, as the literal would otherwise stop at the NUL.
TEST(TextTest, DetectContentType) {
  struct Case {
    std::string data;
    const char* type;
  } cases[] = {
      {"null\n", "text/plain; charset=utf-8"},
      {"[{\"a\":1}]", "text/plain; charset=utf-8"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"PK\x03\x04zip", "application/zip"},
      {std::string("a\0b", 3), "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

TEST(ResponseTest, ErrorFormAndJsonEscapes) {
  MemWriter w;
  // A length set for another body must not survive, since the error text replaces that body.
  w.Header().set("Content-Length", "99");
  w.Header().set("Content-Type", "application/json");
  WriteError(w, "invalid net_type: x", 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "invalid net_type: x\n");
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Get("Content-Length"), "");

  MemWriter j;
  WriteJson(j, Json{{"c", "<a&b>"}});
  EXPECT_EQ(j.body, "{\"c\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

}  // namespace
}  // namespace pf::http
