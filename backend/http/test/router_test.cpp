/*
 * Tests how Router picks a handler, by path template, method and order of registration. Table
 * builds a set of rows whose handlers answer their own name and path variables, so a response body
 * tells which row ran and what it captured. Requests go through Serve in memory, with no socket.
 * Further tests cover redirects of paths that are not in clean form, templates that Handle must
 * reject, and the reply when no row fits.
 */
#include "backend/http/router.h"

#include <gtest/gtest.h>

#include "backend/http/test/test_util.h"

namespace pf::http {
namespace {

using testing::MakeRequest;
using testing::Serve;

// A handler that answers its own name and the path variables.
Handler Named(std::string name) {
  // This lambda is a coroutine, and its captured name lives in the lambda object rather than in
  // the coroutine frame, so the stored handler must outlive the call.
  return [name](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string out = name;
    // The variables come out in key order, not template order: /forward/tcp/80 gives "port=80
    // protocol=tcp".
    for (auto& [k, v] : r.vars) out += " " + k + "=" + v;
    w.Write(out);
    co_return;
  };
}

// The shape of the control server's table.
std::shared_ptr<Router> Table() {
  // Order matters, as the first row that fits wins. EXPECT is used because ASSERT cannot return
  // from a function that has a result.
  auto r = std::make_shared<Router>();
  EXPECT_TRUE(r->Handle("POST", "/ssh", Named("saveSSH")));
  EXPECT_TRUE(r->Handle("GET", "/ssh", Named("listSSH")));
  EXPECT_TRUE(r->Handle("DELETE", "/ssh/{id}", Named("removeSSH")));
  EXPECT_TRUE(r->Handle("POST", "/forward", Named("create")));
  EXPECT_TRUE(r->Handle("DELETE", "/forward/{protocol}/{port:[0-9]+}", Named("delete")));
  EXPECT_TRUE(r->Handle("GET", "/forward", Named("list")));
  EXPECT_TRUE(r->Handle("GET", "/forward/preferences/sort", Named("sort")));
  EXPECT_TRUE(r->Handle("GET", "/forward/{protocol}/{port:[0-9]+}", Named("get")));
  // The dot is outside the braces and is matched literally, so abcxvd does not fit.
  EXPECT_TRUE(r->Handle("GET", "/forward/autogen-xvd/{token:[A-Za-z0-9_-]+}.xvd", Named("download")));
  EXPECT_TRUE(r->HandleAny("/mcp", Named("mcp")));
  EXPECT_TRUE(r->HandleMethods({"GET", "HEAD"}, "/generate_204", Named("204")));
  // This row hides the literal /dup/a after it: that path answers "first x=a".
  EXPECT_TRUE(r->Handle("GET", "/dup/{x}", Named("first")));
  EXPECT_TRUE(r->Handle("GET", "/dup/a", Named("second")));
  // The pattern has braces of its own, so the variable must end at the matching brace, not the
  // first one.
  EXPECT_TRUE(r->Handle("GET", "/n/{d:[0-9]{2}}", Named("two-digits")));
  // A group inside a pattern must not shift the variables after it: /v/y/z still gives b=z.
  EXPECT_TRUE(r->Handle("GET", "/v/{a:(x|y)}/{b}", Named("groups")));
  // The root prefix fits any path and method, so it has to come last, or it would hide the rows
  // after it.
  EXPECT_TRUE(r->HandlePrefix("/", Named("static")));
  return r;
}

// A path that fits a row with the wrong method falls through to the static row instead of giving
// an error, and a GET row does not take HEAD. Unlike CleanPath, the lookup keeps a trailing slash
// distinct, so /forward/ is not /forward.
TEST(RouterTest, MethodAndPathPickTheFirstRowThatFits) {
  auto table = Table();
  Handler h = [table](ResponseWriter& w, Request& r) { return table->Serve(w, r); };
  struct Case {
    const char* method;
    const char* path;
    const char* served;
  } cases[] = {
      {"GET", "/forward", "list"},
      {"POST", "/forward", "create"},
      {"GET", "/forward/", "static"},
      {"PUT", "/ssh", "static"},
      {"OPTIONS", "/forward", "static"},
      {"HEAD", "/forward", "static"},
      {"GET", "/ssh/1", "static"},
      {"DELETE", "/ssh/1", "removeSSH id=1"},
      {"GET", "/forward/preferences/sort", "sort"},
      {"GET", "/forward/tcp/80", "get port=80 protocol=tcp"},
      {"DELETE", "/forward/udp/53", "delete port=53 protocol=udp"},
      {"GET", "/forward/tcp/abc", "static"},
      {"GET", "/forward/tcp/80x", "static"},
      {"GET", "/forward/tcp/80/more", "static"},
      {"GET", "/forward/autogen-xvd/ab_C-1.xvd", "download token=ab_C-1"},
      {"GET", "/forward/autogen-xvd/a.b.xvd", "static"},
      {"GET", "/forward/autogen-xvd/.xvd", "static"},
      {"GET", "/forward/autogen-xvd/abcxvd", "static"},
      {"GET", "/forward/autogen-xvd/abc.xvdx", "static"},
      {"DELETE", "/mcp", "mcp"},
      {"GET", "/mcp", "mcp"},
      {"GET", "/mcp/x", "static"},
      {"HEAD", "/generate_204", "204"},
      {"POST", "/generate_204", "static"},
      {"GET", "/dup/a", "first x=a"},
      {"GET", "/n/12", "two-digits d=12"},
      {"GET", "/n/123", "static"},
      {"GET", "/v/y/z", "groups a=y b=z"},
      {"GET", "/v/q/z", "static"},
      {"GET", "/anything/else.js", "static"},
  };
  for (auto& c : cases) {
    auto w = Serve(h, MakeRequest(c.method, c.path));
    EXPECT_EQ(w.body, c.served) << c.method << " " << c.path;
  }
}

// The redirect keeps the query text as it came and escapes the path again, so a space returns as
// %20. A trailing slash survives: /forward/./ goes to /forward/. The static row would fit these
// paths too, so the empty body shows that no handler ran.
TEST(RouterTest, NonCanonicalPathsAreRedirectedBeforeAnyHandler) {
  auto table = Table();
  Handler h = [table](ResponseWriter& w, Request& r) { return table->Serve(w, r); };
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//forward", "/forward"},
      {"/forward//tcp/80", "/forward/tcp/80"},
      {"/forward/../ssh?x=1&y", "/ssh?x=1&y"},
      {"/forward/./", "/forward/"},
      {"/a b//c", "/a%20b/c"},
      {"//", "/"},
  };
  for (auto& c : cases) {
    auto w = Serve(h, MakeRequest("POST", c.target));
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
}

TEST(RouterTest, MalformedTemplatesAreRefused) {
  Router r;
  // In order: no leading slash, an unclosed brace, a stray closing brace, an empty name, an empty
  // pattern, and a pattern that is not a valid regular expression.
  for (const char* t : {"forward", "/x/{id", "/x/id}", "/x/{:[0-9]+}", "/x/{id:}", "/x/{id:[}"})
    EXPECT_FALSE(r.Handle("GET", t, Named("x"))) << t;
}

// Without a prefix row to catch the rest, the router itself answers 404.
TEST(RouterTest, NoRowIsNotFound) {
  auto r = std::make_shared<Router>();
  ASSERT_TRUE(r->Handle("GET", "/only", Named("only")));
  auto w = Serve([r](ResponseWriter& w, Request& q) { return r->Serve(w, q); }, MakeRequest("GET", "/other"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace pf::http
