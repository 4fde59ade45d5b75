/*
 * Exercises the query parser, the logging middleware and the two cleanup helpers through what a
 * caller can see: return values, the response and the log text. The middleware tests wrap a
 * handler, run it with Serve and compare the outcome with the lines a LogCapture collected. A
 * capture takes over the log output while it is in scope, so it must exist before the tested code
 * logs, and its lines pile up until it is destroyed.
 */
#include "backend/server/middleware.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/http/test/test_util.h"
#include "base/log.h"

namespace pf::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Serve;

// Padding is trimmed whether it arrives as %20, + or %09, and the error names the trimmed value:
// "%20bogus%20" gives "invalid net_type: bogus". An absent parameter is accepted as empty. With a
// repeated parameter the first value decides, so the bogus second one in the last row does no
// harm.
TEST(QueryTest, ExportTypeCheck) {
  struct Case {
    const char* target;
    bool ok;
    const char* value_or_error;
  } cases[] = {
      {"/x", true, ""},
      {"/x?net_type=SSH", true, "SSH"},
      {"/x?net_type=%20SSH%20", true, "SSH"},
      {"/x?net_type=+VIRTUAL_INTERFACE%09", true, "VIRTUAL_INTERFACE"},
      {"/x?net_type=nodrel", false, "invalid net_type: nodrel"},
      {"/x?net_type=%20bogus%20", false, "invalid net_type: bogus"},
      {"/x?net_type=WILDCARD_ADDR&net_type=bogus", true, "WILDCARD_ADDR"},
  };
  for (auto& c : cases) {
    auto r = ParseExportTypeQuery(MakeRequest("GET", c.target), "net_type");
    // Has to be fatal: the next line reads *r or r.error() according to c.ok, which is valid only
    // once the two agree.
    ASSERT_EQ(r.has_value(), c.ok) << c.target;
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.value_or_error) << c.target;
  }
}
class LogCapture {
 public:
  LogCapture() {
    // The hook holds a bare this, so the object must stay in place until the destructor unhooks
    // it.
    log::SetOutputForTest([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::SetOutputForTest(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LoggingMiddlewareTest, LogsBothLinesWithTheLastStatusSet) {
  struct Case {
    const char* name;
    Handler h;
    int sent;    // what the client gets
    int logged;  // what "Completed request" says
  } cases[] = {
      {"nothing written", [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, 0, 200},
      {"status then body",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.WriteHeader(201);
         w.Write("x");
         co_return;
       },
       201, 201},
      {"late status",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // Writing a body first commits the response to 200, so the client keeps 200 while the log
         // reports the later 500.
         w.Write("body");
         w.WriteHeader(500);
         co_return;
       },
       200, 500},
  };
  for (auto& c : cases) {
    LogCapture cap;
    auto w =
        Serve(LoggingMiddleware(c.h, log::GetLogger("http")), MakeRequest("PATCH", "/forward/tcp/80?net_type=SSH"));
    EXPECT_EQ(w.status, c.sent) << c.name;
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_NE(lines[0].find("\thttp\t"), std::string::npos);
    EXPECT_NE(lines[0].find("\tIncoming request\t{\"method\": \"PATCH\", \"url\": \"/forward/tcp/80?net_type=SSH\", "
                            "\"remote_addr\": \"127.0.0.1:40000\"}"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(fmt::format("\tCompleted request\t{{\"method\": \"PATCH\", \"url\": "
                                        "\"/forward/tcp/80?net_type=SSH\", \"status\": {}, \"duration\": ",
                                        c.logged)),
              std::string::npos)
        << lines[1];
  }
}

TEST(LoggingMiddlewareTest, AFailingHandlerGetsNoCompletedLine) {
  LogCapture cap;
  Handler h = [](ResponseWriter&, Request&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Unreachable, but it makes the lambda a coroutine, so the exception surfaces when the handler
    // is awaited.
    co_return;
  };
  EXPECT_THROW(Serve(LoggingMiddleware(h, log::GetLogger("http")), MakeRequest("GET", "/")), std::runtime_error);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Incoming request"), std::string::npos);
}

TEST(HelpersTest, RemoveFileWithLog) {
  LogCapture cap;
  RemoveFileWithLog("/nonexistent-dir-for-test/file", {log::F("token", "t1")});  // missing: silent
  EXPECT_TRUE(cap.Lines().empty());
  // Unlike the missing path above, this one exists and procfs will not let it be removed, which
  // forces the warning.
  RemoveFileWithLog("/proc/self", {log::F("token", "t1")});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to remove temp file\t{\"token\": \"t1\", \"path\": \"/proc/self\", \"error\": "),
            std::string::npos)
      << lines[0];

  CloseWithLog(nullptr, "failed to close x");
  CloseWithLog([] { return Status{}; }, "failed to close x");
  CloseWithLog([] { return Status(Fail("already closed")); }, "failed to close create request body", {log::F("k", 1)});
  lines = cap.Lines();
  // Only the third close adds a line; the other one is still the removal failure, hence index 1
  // below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("WARN"), std::string::npos);
  EXPECT_NE(lines[1].find("failed to close create request body\t{\"k\": 1, \"error\": \"already closed\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace pf::server
