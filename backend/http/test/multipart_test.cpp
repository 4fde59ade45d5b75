/*
 * Tests multipart form parsing at two levels. The first tests build bodies from small text helpers
 * and push them through MultipartParser in pieces of several sizes, so a result that depends on
 * where the input is split shows up as a failure. MultipartBoundary is checked on its own against
 * Content-Type values. The fixture then runs a real HttpServer on a background thread and posts
 * forms over a TCP socket, where ReadMultipartForm pulls the body as a stream and unread bytes
 * must be drained before the next request on the same connection.
 */
#include "backend/http/multipart.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "backend/http/http_server.h"
#include "backend/http/router.h"
#include "base/log.h"

namespace pf::http {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The caller ends each header line with CRLF, and the CRLF added after the headers forms the blank
// line. The final CRLF belongs to the delimiter that follows, so parts can be joined directly and
// kEnd needs no leading line break.
std::string Part(std::string_view headers, std::string_view data, std::string_view b = "XyZ") {
  return "--" + std::string(b) + "\r\n" + std::string(headers) + "\r\n" + std::string(data) + "\r\n";
}
std::string Field(std::string_view name, std::string_view value) {
  return Part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n", value);
}
std::string FilePart(std::string_view name, std::string_view filename, std::string_view data) {
  return Part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                  std::string(filename) + "\"\r\nContent-Type: image/png\r\n",
              data);
}
const std::string kEnd = "--XyZ--\r\n";

MultipartLimits Limits() {
  MultipartLimits l;
  // Files are kept under names listed here; a file part with another name, such as "other" in the
  // first test, is dropped. Ten bytes is small enough to show the cut.
  l.files["icon"] = 10;
  return l;
}

// The body fed in pieces of each size, to show that no split point
// changes the result.
std::vector<Result<MultipartForm>> ParseInPieces(const std::string& body, const MultipartLimits& limits) {
  std::vector<Result<MultipartForm>> out;
  // The first size exceeds the body, so result 0 is the parse in one piece; adding 1 also keeps
  // the step above zero for an empty body.
  for (size_t piece : {body.size() + 1, size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    MultipartParser p("XyZ", limits);
    Status st;
    // Feeding stops at the first error, and Finish runs only if all pieces were accepted. An empty
    // body is fed nothing, so its error has to come from Finish.
    for (size_t at = 0; st && at < body.size(); at += piece) st = p.Feed(std::string_view(body).substr(at, piece));
    if (st) st = p.Finish();
    if (st)
      out.emplace_back(p.Take());
    else
      out.emplace_back(std::unexpected(st.error()));
  }
  return out;
}

TEST(MultipartTest, FieldsAndFilesWhateverTheSplits) {
  // Covers an unquoted name, a lower-case header name, a folded header line, and blanks after a
  // delimiter. The boundary followed by more text on its line is data, so subdomain keeps it. Text
  // before the first delimiter and after the closing one is ignored, as are parts without a
  // form-data disposition.
  const std::string body = "preamble line\r\n" + Field("name", "My App") +
                           Part("content-disposition: form-data; name=subdomain\r\n", "web\r\n--XyZnot-a-delimiter") +
                           FilePart("icon", "a.png", "0123456789ABCDEF") + FilePart("icon", "b.png", "second") +
                           FilePart("other", "o.bin", "dropped") + Field("name", "second value") +
                           Part("Content-Disposition: attachment; name=\"x\"\r\n", "skipped") +
                           Part("X-No-Disposition: 1\r\n", "skipped") + Field("empty", "") +
                           Part("Content-Disposition: form-data;\r\n name=\"folded\"\r\n", "f") +
                           "--XyZ  \t\r\n" /* padding */ + "Content-Disposition: form-data; name=\"pad\"\r\n\r\np\r\n" +
                           kEnd + "epilogue --XyZ\r\n";
  for (auto& r : ParseInPieces(body, Limits())) {
    ASSERT_TRUE(r) << r.error().Text();
    // The first of two fields with the same name wins, and likewise the first of two files below.
    EXPECT_EQ(r->Value("name"), "My App");
    EXPECT_EQ(r->Value("subdomain"), "web\r\n--XyZnot-a-delimiter");
    EXPECT_EQ(r->Value("empty"), "");
    EXPECT_EQ(r->Value("folded"), "f");
    EXPECT_EQ(r->Value("pad"), "p");
    EXPECT_FALSE(r->Value("x"));
    EXPECT_FALSE(r->Value("icon"));
    ASSERT_TRUE(r->File("icon"));
    EXPECT_EQ(r->File("icon")->filename, "a.png");
    EXPECT_EQ(r->File("icon")->content_type, "image/png");
    EXPECT_EQ(r->File("icon")->data, "0123456789");  // the first 10 bytes
    EXPECT_TRUE(r->File("icon")->truncated);
    EXPECT_FALSE(r->File("other"));
    // Both name fields are kept and counted, beside subdomain, empty, folded and pad: 6 in all.
    // The files and skipped parts add nothing.
    EXPECT_EQ(r->values.size(), 6u);
  }
}

// Each body must fail with InvalidArgument at each piece size, whether the error comes from Feed
// or Finish. The 54-byte field cut to 50 ends between the CR and LF of the blank line after its
// headers. The two memory cases use 200 bytes against a limit of 100, once as a value and once as
// a name, so names count too.
TEST(MultipartTest, MalformedFormsAreRefused) {
  MultipartLimits small = Limits();
  small.max_memory = 100;
  const std::string big_header =
      "Content-Disposition: form-data; name=\"a\"\r\nX-Long: " + std::string(1 << 20, 'h') + "\r\n";
  std::string many;
  for (int i = 0; i < 10000; ++i) many += Field("f", "v");
  struct Case {
    const char* what;
    std::string body;
    MultipartLimits limits = Limits();
  } cases[] = {
      {"empty body", ""},
      {"wrong boundary", "--Other\r\n\r\nx\r\n--Other--\r\n"},
      {"unterminated part", Field("a", "b").substr(0, 50)},
      {"no closing delimiter", Field("a", "b")},
      {"headers without their blank line", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n"},
      {"a header line without a colon", Part("Content-Disposition form-data\r\n", "x") + kEnd},
      {"a folded first header", Part(" folded: x\r\n", "x") + kEnd},
      {"a 1 MB header line", Part(big_header, "x") + kEnd},
      {"10000 parts", many + kEnd},
      {"fields over the memory limit", Field("a", std::string(200, 'v')) + kEnd, small},
      {"names over the memory limit", Field(std::string(200, 'n'), "") + kEnd, small},
  };
  for (const auto& c : cases)
    for (auto& r : ParseInPieces(c.body, c.limits)) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Kind(), ErrKind::InvalidArgument) << c.what;
    }
  // A file past its limit is no error: it is cut.
  MultipartLimits files = Limits();
  // The memory limit equals the icon limit, so 1000 bytes of file must be cut to 10 rather than
  // fail the form.
  files.max_memory = 10;
  auto r = ParseInPieces(FilePart("icon", "i.png", std::string(1000, 'i')) + kEnd, files);
  ASSERT_TRUE(r[0]);
  EXPECT_EQ(r[0]->File("icon")->data.size(), 10u);
}

// Type and parameter names match in any case, and a quoted value may hold a semicolon or an
// escaped quote. A missing, empty, unclosed or repeated boundary is refused, and so is a stray
// quote in an unquoted one.
TEST(MultipartTest, BoundaryFromTheContentType) {
  struct Case {
    const char* ct;
    const char* boundary;  // nullptr: refused
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=q\"", nullptr},
      {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b"},
      {"multipart/form-data; boundary=x;", "x"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"open", nullptr},
      {"multipart/form-data; boundary=a; boundary=b", nullptr},
      {"multipart/mixed; boundary=x", nullptr},
      {"application/x-www-form-urlencoded", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto b = MultipartBoundary(c.ct);
    if (c.boundary) {
      ASSERT_TRUE(b) << c.ct << ": " << b.error().Text();
      EXPECT_EQ(*b, c.boundary) << c.ct;
    } else {
      EXPECT_FALSE(b) << c.ct;
    }
  }
}

// Streamed bodies over a real connection: a handler that reads a form, and
// one whose row gets the body whole.
class StreamedBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    // A HandleStream row starts its handler with the body still to be read, while the Handle row
    // for /echo finds it complete in r.body.
    ASSERT_TRUE(router->HandleStream("POST", "/form", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      MultipartLimits l;
      l.files["icon"] = 4 << 20;
      auto form = co_await ReadMultipartForm(r, l);
      if (!form) {
        WriteError(w, "invalid multipart form", 400);
        co_return;
      }
      const FormFile* f = form->File("icon");
      // Answers the name, or "-" without one, then the kept icon size, so one string shows both
      // what was parsed and where the file was cut.
      w.Write(form->Value("name").value_or("-") + " " + std::to_string(f ? f->data.size() : 0));
    }));
    ASSERT_TRUE(router->HandleStream("POST", "/ignore", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.Write("ignored");
      co_return;
    }));
    ASSERT_TRUE(router->Handle("POST", "/echo", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      w.Write(std::to_string(r.body.size()));
      co_return;
    }));
    // The guard must exist before the thread starts, or run() could return at once for lack of
    // work and the server would not be driven.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    std::promise<tcp::endpoint> listening;
    HttpServerOptions opt;
    opt.stream_bodies = true;
    // Port 0 lets the system pick a free port, so the real endpoint is known only from this
    // callback. SetUp waits for it, which also keeps the captured promise alive until it is set.
    opt.on_listening = [&listening](const tcp::endpoint& ep) { listening.set_value(ep); };
    srv_ = HttpServer::Make(
        io_.get_executor(), "127.0.0.1:0",
        [router](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await router->Serve(w, r); },
        log::GetLogger("http"), opt);
    srv_->Start(nullptr);
    ep_ = listening.get_future().get();
  }
  void TearDown() override {
    // Shutdown runs on the io_ thread, so it has to finish before the guard is released and the
    // context stopped; stopping first would leave f.get() waiting for ever. The join comes last,
    // as destroying a joinable thread ends the process.
    auto f = asio::co_spawn(io_, srv_->Shutdown(1s), asio::use_future);
    f.get();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Sends one request, waits for its response and returns "status body". The caller passes the
  // same buf for each call on a socket, because a read may take in bytes past the current
  // response.
  std::string Post(tcp::socket& s, beast::flat_buffer& buf, const std::string& path, const std::string& body,
                   bool chunked = false) {
    std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n";
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      asio::write(s, asio::buffer(head));
      for (size_t at = 0; at < body.size(); at += 100000) {
        std::string c = body.substr(at, 100000);
        char size[32];
        // Chunk sizes are written in hex: a full piece of 100000 bytes is announced as 186a0. The
        // zero-size chunk after the loop ends the body.
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        asio::write(s, asio::buffer(std::string(size) + c + "\r\n"));
      }
      asio::write(s, asio::buffer(std::string("0\r\n\r\n")));
    } else {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      asio::write(s, asio::buffer(head));
      asio::write(s, asio::buffer(body));
    }
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return std::to_string(res.result_int()) + " " + res.body();
  }

  // Declared first and so destroyed last, after the server, thread and guard that use it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<HttpServer> srv_;
  tcp::endpoint ep_;
};

// All six requests share one socket. Body bytes left unread by one request would be taken for the
// start of the next, so each later answer also proves that the body before it was drained.
TEST_F(StreamedBodyTest, LargeBodiesAreReadAndDroppedAndTheConnectionGoesOn) {
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(ep_);
  beast::flat_buffer buf;
  // 20 MiB of icon: 4 MiB kept, the rest read and dropped.
  const std::string big = Field("name", "n") + FilePart("icon", "i.png", std::string(20 << 20, 'i')) + kEnd;
  EXPECT_EQ(Post(s, buf, "/form", big), "200 n 4194304");
  EXPECT_EQ(Post(s, buf, "/form", big, true), "200 n 4194304");
  // A handler that reads nothing: the body is still taken off the wire.
  EXPECT_EQ(Post(s, buf, "/ignore", big), "200 ignored");
  // The body stops at a bare delimiter without the closing dashes, so the form is refused, yet the
  // connection stays usable.
  EXPECT_EQ(Post(s, buf, "/form", Field("name", "x") + "--XyZ"), "400 invalid multipart form\n");
  // Other rows get their body whole, as before.
  EXPECT_EQ(Post(s, buf, "/echo", std::string(512 << 10, 'e'), true), "200 524288");
  EXPECT_EQ(Post(s, buf, "/form", Field("name", "last") + kEnd), "200 last 0");
}

}  // namespace
}  // namespace pf::http
