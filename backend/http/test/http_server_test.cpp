/*
 * Drives the HTTP server end to end over real TCP sockets, mostly with hand-written request text,
 * and checks the raw bytes or the parsed answers. The fixture runs the server on two background
 * threads while the test thread acts as a blocking client. One test handler picks its behaviour by
 * path and records what it saw in shared atomic counters, which tests poll to know when a request
 * has truly reached the handler. Tests that need another listen address, or a pool of I/O threads,
 * build their own server instead. Each server is shut down while its threads still run, because
 * the shutdown is itself a task on them.
 */
#include "backend/http/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/test/wait.h"
#include "kelpwire/spec/io_pool.h"

namespace pf::http {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the test handler saw; shared with the handler tasks.
struct Seen {
  // Counted before the path is looked at, so an unchanged value proves that a refused request
  // never reached the handler.
  std::atomic<int> served{0};
  // Raised just before the handler starts waiting; tests poll it so that they leave or shut down
  // only once a request is in progress.
  std::atomic<int> hang_started{0};
  // Set only after the wait on the request's context has returned, so it shows that the handler
  // was woken and resumed.
  std::atomic<bool> hang_ctx_ended{false};
  std::atomic<int> slow_started{0};
};

// The handler task reaches seen through the closure, not through a copy of its own, so the Handler
// must outlive every task started from it.
Handler TestHandler(std::shared_ptr<Seen> seen) {
  return [seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    ++seen->served;
    auto ex = co_await asio::this_coro::executor;
    if (r.path == "/hello") {
      w.Write("hello");
    } else if (r.path == "/json") {
      WriteJson(w, Json{{"a", "<b>"}});
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      // Written after a 204, which can have no body; the client must see neither these bytes nor a
      // length or type for them.
      w.Write("dropped");
    } else if (r.path == "/error") {
      WriteError(w, "bad thing", 400);
    } else if (r.path == "/echo") {
      w.Header().set("X-Method", r.method);
      w.Write(r.method + " " + r.path + " " + r.raw_query + " " + r.body);
    } else if (r.path == "/slow") {
      ++seen->slow_started;
      // Long enough for a shutdown to begin while this request is still in progress, short enough
      // to end well within its 5s wait.
      asio::steady_timer t(ex, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      w.Write("slow done");
    } else if (r.path == "/hang") {
      ++seen->hang_started;
      co_await r.ctx.Wait();
      seen->hang_ctx_ended = true;
      w.Write("late");
    } else if (r.path == "/big") {
      // Past what the sockets' buffers take while nobody reads.
      w.Write(std::string(32 << 20, 'x'));
    } else if (r.path == "/throw") {
      throw std::runtime_error("handler failed");
    } else if (r.path == "/stream") {
      // Flushing before the body is complete sends the header while the total length is still
      // unknown, which forces a chunked answer. The last piece is left for the server to send when
      // the handler returns.
      w.Write("a");
      (void)co_await w.Flush();
      w.Write("b");
      (void)co_await w.Flush();
      w.Write("c");
    } else {
      WriteError(w, "404 page not found", 404);
    }
  };
}

// Collects log text for as long as it lives. The hook holds this object's address, so the
// destructor must remove it before the mutex and text are gone.
class LogCapture {
 public:
  LogCapture() {
    log::SetOutputForTest([this](std::string_view l) {
      // Log lines may come from server threads while the test reads, so both sides take the lock,
      // and Text returns a copy.
      std::lock_guard lk(mu_);
      text_ += l;
    });
  }
  ~LogCapture() { log::SetOutputForTest(nullptr); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Runs a server on a free loopback port for each test. Client sockets belong to client_io_, which
// is never run: they use blocking calls only, so the test thread needs no event loop.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer("127.0.0.1:0"); }

  void StartServer(const std::string& addr) {
    // Without this guard run() would return at once, as the threads start before the server has
    // given the context any work.
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    std::promise<tcp::endpoint> listening;
    auto listening_f = listening.get_future();
    HttpServerOptions opt;
    opt.on_listening = [&listening](const tcp::endpoint& ep) { listening.set_value(ep); };
    // Only /hello gets 2 MiB; the other paths keep the server's default, which the body tests
    // expect to be 1 MiB.
    opt.body_limits = {{"/hello", 2 << 20}};
    // Keeps the test with a stalled reader short: it has to sit through this whole limit.
    opt.write_stall = 1s;
    srv_ = HttpServer::Make(io_.get_executor(), addr, TestHandler(seen_), log::GetLogger("http"), opt);
    srv_->Start([this] { exited_.set_value(); });
    // Port 0 lets the system choose, so the real port is known only from this callback. If it
    // doesn't come in time, ep_ stays unset and the test fails when it connects.
    if (listening_f.wait_for(pf::test::kPatience) == std::future_status::ready) ep_ = listening_f.get();
  }

  void TearDown() override {
    // Shutdown runs as a task on io_, so it must finish before the context is stopped and its
    // threads joined. A test that has already shut the server down has set shut_.
    if (!shut_) Shutdown(1s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void Shutdown(std::chrono::milliseconds wait) {
    // Set before the wait, so a failure below doesn't make TearDown shut down a second time.
    shut_ = true;
    auto f = asio::co_spawn(io_, srv_->Shutdown(wait), asio::use_future);
    ASSERT_TRUE(f.get());
  }

  tcp::socket Connect() {
    tcp::socket s(client_io_);
    s.connect(ep_);
    return s;
  }

  static void Send(tcp::socket& s, std::string_view text) { asio::write(s, asio::buffer(text)); }

  // Reads one answer. A read may take in the start of the next one, so pass the same buf for every
  // answer on a connection. Set head for an answer to HEAD: it declares a length but has no body,
  // and the parser would otherwise wait for those bytes.
  static http::response<http::string_body> Read(tcp::socket& s, beast::flat_buffer& buf, bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    // Beast caps the body of a parsed answer by default; the tests want it whole.
    p.body_limit(boost::none);
    http::read(s, buf, p);
    return p.release();
  }

  // Everything until the server closes the connection.
  static std::string ReadToEnd(tcp::socket& s) {
    // Returns only once the connection ends, so the request must make the server close it. An end
    // of stream and a reset look the same here: the error is dropped and whatever arrived is
    // returned.
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  // Declared before the server and the work guard, so it is destroyed after them.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::io_context client_io_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<HttpServer> srv_;
  std::promise<void> exited_;
  tcp::endpoint ep_;
  bool shut_ = false;
};

TEST_F(HttpServerTest, KeepAlivePipeliningAndConnectionClose) {
  auto s = Connect();
  beast::flat_buffer buf;
  // Both requests go out in one write, so the second is waiting before the first is answered; the
  // answers must come back in request order.
  Send(s, "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\nGET /json HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto a = Read(s, buf);
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), "hello");
  EXPECT_EQ(a[http::field::content_length], "5");
  EXPECT_EQ(a[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(a[http::field::date].empty());
  auto b = Read(s, buf);
  EXPECT_EQ(b.body(), "{\"a\":\"\\u003cb\\u003e\"}\n");
  EXPECT_TRUE(b.keep_alive());

  Send(s, "POST /echo?q=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  auto c = Read(s, buf);
  EXPECT_EQ(c.body(), "POST /echo q=1 body");
  EXPECT_FALSE(c.keep_alive());
  // Nothing follows the answer, and that this returns at all shows the server closed the
  // connection as asked.
  EXPECT_EQ(ReadToEnd(s), "");
}

TEST_F(HttpServerTest, BodilessStatusesHeadAndChunkedBodies) {
  auto s = Connect();
  beast::flat_buffer buf;
  Send(s, "GET /nocontent HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto nc = Read(s, buf);
  EXPECT_EQ(nc.result_int(), 204);
  EXPECT_EQ(nc.find(http::field::content_length), nc.end());
  EXPECT_EQ(nc.find(http::field::content_type), nc.end());

  Send(s, "HEAD /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto head = Read(s, buf, true);
  // HEAD reports the length GET would have: the five bytes of "hello".
  EXPECT_EQ(head[http::field::content_length], "5");

  // A chunked upload and a streamed answer on the same connection: had the
  // HEAD answer carried a body, this exchange would be garbled.
  Send(s, "PUT /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  // Two spaces, because the query between path and body is empty.
  EXPECT_EQ(Read(s, buf).body(), "PUT /echo  abc");
  Send(s, "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto st = Read(s, buf);
  EXPECT_EQ(st[http::field::transfer_encoding], "chunked");
  EXPECT_EQ(st.body(), "abc");

  Send(s, "GET /error HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto e = Read(s, buf);
  EXPECT_EQ(e.result_int(), 400);
  // WriteError ends its text with a newline, which the handler didn't pass.
  EXPECT_EQ(e.body(), "bad thing\n");
  EXPECT_EQ(e["X-Content-Type-Options"], "nosniff");
}

TEST_F(HttpServerTest, MalformedRequestsAndHeaderLimit) {
  // The last two rows bracket the header limit: a field of 1 MiB plus 10 bytes is refused with
  // 431, one of 900 KiB is served.
  struct Case {
    std::string request;
    const char* status_line;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET nopath HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /hello HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(900 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (auto& c : cases) {
    auto s = Connect();
    boost::system::error_code ec;
    // The server may answer and close before it has taken an oversized header, so a failed write
    // is no failure here; only the answer counts.
    asio::write(s, asio::buffer(c.request), ec);
    // The accepted request doesn't ask for a close. Ending our side of the stream lets the server
    // finish, or ReadToEnd would keep waiting.
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got = ReadToEnd(s);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 80);
  }
}

// RFC 9112: a 1.1 request names its origin in exactly one Host field.
TEST_F(HttpServerTest, HostFieldMustBeThereOnce) {
  // Field names ignore case, and a repeated Host is refused even when both values agree. The 1.0
  // row needs no Connection field, since closing is that version's default.
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /hello HTTP/1.0\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    auto s = Connect();
    Send(s, c.request);
    EXPECT_TRUE(ReadToEnd(s).starts_with(c.status)) << c.request;
  }
}

// A page elsewhere must not reach a loopback listener through a name it
// controls: what names another host, or comes from another origin, is
// refused before any handler runs.
TEST_F(HttpServerTest, ALoopbackListenerServesOnlyLoopbackNamesAndOrigins) {
  const std::string port = std::to_string(ep_.port());
  struct Case {
    std::string head;  // the fields after the request line
    bool served;
  } cases[] = {
      {"Host: localhost", true},
      {"Host: LocalHost:" + port, true},
      {"Host: 127.0.0.1:" + port, true},
      {"Host: 127.3.2.1", true},
      {"Host: [::1]:" + port, true},
      {"Host: [::1]", true},
      {"Host: ::1", true},
      {"Host: [::ffff:127.0.0.1]", true},
      {"Host: localhost\r\nOrigin: http://localhost:" + port, true},
      {"Host: localhost\r\nOrigin: https://127.0.0.1", true},
      {"Host: localhost\r\nOrigin: HTTP://[::1]:8080", true},
      {"Host: evil.example.com", false},
      {"Host: evil.example.com:" + port, false},
      {"Host: localhost.evil.example.com", false},
      {"Host: 128.0.0.1", false},
      {"Host: 127.1", false},
      {"Host: [::2]", false},
      {"Host: localhost:port", false},
      {"Host: ", false},
      {"Host: localhost\r\nOrigin: http://evil.example.com", false},
      {"Host: localhost\r\nOrigin: null", false},
      {"Host: localhost\r\nOrigin: http://localhost.evil.example.com", false},
      {"Host: localhost\r\nOrigin: http://localhost/path", false},
      {"Host: localhost\r\nOrigin: http://evil.example.com@localhost", false},
      {"Host: localhost\r\nOrigin: file://localhost", false},
      {"Host: localhost\r\nOrigin: http://localhost\r\nOrigin: http://evil.example.com", false},
  };
  for (const auto& c : cases) {
    // Requests go one at a time and each is read to its end, so the count can change only through
    // this case.
    const int before = seen_->served;
    auto s = Connect();
    Send(s, "POST /echo HTTP/1.1\r\n" + c.head + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    const std::string got = ReadToEnd(s);
    if (c.served) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << c.head << "\n" << got;
      EXPECT_EQ(seen_->served, before + 1) << c.head;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden")) << c.head << "\n" << got;
      // The blank line before the text ties it to the start of the body, not to some header field.
      EXPECT_NE(got.find("\r\n\r\nforbidden: this service listens on a loopback address and answers only"),
                std::string::npos)
          << got;
      EXPECT_EQ(seen_->served, before) << "no handler runs: " << c.head;
    }
  }
  // HTTP/1.0 without Host names no loopback host either; an absolute target
  // names the host itself.
  for (const auto& [req, served] : std::vector<std::pair<std::string, bool>>{
           {"GET /hello HTTP/1.0\r\n\r\n", false},
           {"GET http://evil.example.com/hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false},
           {"GET http://localhost/hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true}}) {
    auto s = Connect();
    Send(s, req);
    EXPECT_TRUE(ReadToEnd(s).starts_with(served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden")) << req;
  }
}

// A body past its path's limit is answered 413 unread, whether its length
// is declared, sent in chunks, or sent whole without waiting for an answer.
TEST_F(HttpServerTest, BodiesPastTheLimitAre413) {
  const size_t mib = 1 << 20;
  // Builds a chunked body of n bytes in pieces of at most 4096. For 1 MiB + 1 that is 256 full
  // chunks, each with size line "1000" in hex, then one of a single byte, then the closing empty
  // chunk.
  auto chunked = [](size_t n) {
    std::string body;
    for (size_t sent = 0; sent < n; sent += 4096) {
      size_t k = std::min<size_t>(4096, n - sent);
      body += fmt::format("{:x}\r\n{}\r\n", k, std::string(k, 'b'));
    }
    return body + "0\r\n\r\n";
  };
  // Without the body, the request only declares its length. A server that waited for the bytes
  // before judging them would never answer, and the test would hang.
  auto sized = [](std::string_view path, size_t n, bool withBody) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", path,
                       n, withBody ? std::string(n, 'b') : std::string());
  };
  // The /echo rows stand at and just past 1 MiB. The /hello row of 1.5 MiB would fail under the
  // default limit and passes only through that path's own 2 MiB.
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"declared, nothing sent", sized("/echo", mib + 1, false), "HTTP/1.1 413"},
      {"declared and sent", sized("/echo", 2 * mib, true), "HTTP/1.1 413"},
      {"at the limit", sized("/echo", mib, true), "HTTP/1.1 200 OK"},
      {"chunked past it",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           chunked(mib + 1),
       "HTTP/1.1 413"},
      {"a path with a limit of its own", sized("/hello", mib + mib / 2, true), "HTTP/1.1 200 OK"},
      {"past that limit", sized("/hello", 2 * mib + 1, false), "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Connect();
    // Send throws when a write fails, so a server that resets the connection while the client is
    // still sending fails the case.
    Send(s, c.request);
    EXPECT_TRUE(ReadToEnd(s).starts_with(c.status));
  }
  auto s = Connect();
  Send(s, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n");
  // The first line must already be the 413. The request doesn't ask for a close, so the server has
  // to end the connection by itself.
  EXPECT_TRUE(ReadToEnd(s).starts_with("HTTP/1.1 413")) << "no 100 Continue for a body that is refused";
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  auto s = Connect();
  Send(s, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  asio::read_until(s, asio::dynamic_buffer(interim), "\r\n\r\n");
  // The comparison is exact: nothing may follow the interim answer while the body is still held
  // back.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  Send(s, "abc");
  beast::flat_buffer buf;
  EXPECT_EQ(Read(s, buf).body(), "POST /echo  abc");
}

TEST_F(HttpServerTest, AFailingHandlerClosesOnlyItsConnection) {
  auto s = Connect();
  Send(s, "GET /throw HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The client gets no error answer, just a closed connection; the second connection then shows
  // that the server lives on.
  EXPECT_EQ(ReadToEnd(s), "");
  auto t = Connect();
  beast::flat_buffer buf;
  Send(t, "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(Read(t, buf).body(), "hello");
}

TEST_F(HttpServerTest, AReaderThatStopsReadingIsClosedAtTheStallLimit) {
  auto s = Connect();
  Send(s, "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Seeing the connection counted first matters: a count of zero before it was accepted would
  // satisfy the next check at once.
  ASSERT_TRUE(test::WaitUntil([&] { return srv_->OpenConnections() == 1; }));
  EXPECT_TRUE(test::WaitUntil([&] { return srv_->OpenConnections() == 0; }));
  // Collects what the socket buffers still hold; less than the full 32 MiB proves the answer was
  // cut.
  std::string got = ReadToEnd(s);
  EXPECT_LT(got.size(), size_t{32} << 20) << "the answer was cut, not finished";
  // Others are served meanwhile and after.
  auto t = Connect();
  beast::flat_buffer buf;
  Send(t, "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(Read(t, buf).body(), "hello");
}

TEST_F(HttpServerTest, ClientLeavingEndsTheRequestContext) {
  {
    // The inner scope destroys the socket, and so closes it, while the handler is waiting. Leaving
    // before hang_started is set could end the connection before any handler ran.
    auto s = Connect();
    Send(s, "GET /hang HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(test::WaitUntil([&] { return seen_->hang_started > 0; }));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return seen_->hang_ctx_ended.load(); }));
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndFinishesRequestsInProgress) {
  // Three connections in three states: idle after an answer, inside a handler, and halfway through
  // sending a body. Each needs its own buffer.
  beast::flat_buffer buf_idle, buf_slow, buf_partial;
  auto idle = Connect();
  Send(idle, "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(Read(idle, buf_idle).body(), "hello");
  auto slow = Connect();
  Send(slow, "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto partial = Connect();
  // The interim answer shows the server has taken up the partial request.
  Send(partial, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\nabc");
  std::string interim;
  asio::read_until(partial, asio::dynamic_buffer(interim), "\r\n\r\n");
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(test::WaitUntil([&] { return seen_->slow_started > 0; }));

  // Spawned without waiting, unlike the fixture's Shutdown: the partial request can finish only if
  // this thread goes on to send the rest of its body.
  auto done = asio::co_spawn(io_, srv_->Shutdown(5s), asio::use_future);
  shut_ = true;
  EXPECT_EQ(ReadToEnd(idle), "");
  // No new connection is taken once the listener has closed.
  bool refused = test::WaitUntil([&] {
    // Connecting may still succeed until the listener is closed, so each attempt takes a fresh
    // socket and only a refusal ends the loop.
    tcp::socket s(client_io_);
    boost::system::error_code ec;
    s.connect(ep_, ec);
    return ec == asio::error::connection_refused;
  });
  EXPECT_TRUE(refused);
  Send(partial, "def");
  auto p = Read(partial, buf_partial);
  EXPECT_EQ(p.body(), "POST /echo  abcdef");
  // The client didn't ask for a close; the server marks the answer so because it is shutting down.
  EXPECT_FALSE(p.keep_alive());
  auto sl = Read(slow, buf_slow);
  EXPECT_EQ(sl.body(), "slow done");
  EXPECT_FALSE(sl.keep_alive());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(exited_.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(srv_->OpenConnections(), 0u);
}

TEST_F(HttpServerTest, ShutdownWaitIsBounded) {
  auto s = Connect();
  Send(s, "GET /hang HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(test::WaitUntil([&] { return seen_->hang_started > 0; }));
  Shutdown(200ms);  // returns although the request never ends by itself
  // The handler writes "late" once it is woken, but the connection is closed by then and none of
  // it reaches the client.
  EXPECT_EQ(ReadToEnd(s), "");
  // Polled, because the handler may still be unwinding after Shutdown has returned.
  EXPECT_TRUE(test::WaitUntil([&] { return seen_->hang_ctx_ended.load(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return srv_->OpenConnections() == 0; }));
}

TEST(HttpServerListenTest, AnAddressInUseEndsTheListenerWithALogLine) {
  LogCapture cap;
  asio::io_context io;
  // Holds the port for the whole test, so the server's own bind to the same address must fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  bool exited = false;
  auto srv = HttpServer::Make(io.get_executor(), addr, TestHandler(std::make_shared<Seen>()), log::GetLogger("http"));
  srv->Start([&] { exited = true; });
  // Runs everything on this thread and returns only when no work is left, so it also shows that a
  // failed listener leaves nothing pending. That is why exited can be a plain bool.
  io.run();
  EXPECT_TRUE(exited);
  std::string text = cap.Text();
  EXPECT_NE(text.find("Listen And Serve on\t{\"port\": \"" + addr + "\"}"), std::string::npos) << text;
  EXPECT_NE(
      text.find("failed to start http server\t{\"error\": \"listen tcp " + addr + ": bind: address already in use\"}"),
      std::string::npos)
      << text;
}

// A listener that is not on a loopback address (the box's) serves every
// name and origin as before.
TEST(HttpServerListenTest, AListenerElsewhereServesEveryName) {
  kelpwire::spec::IoPool pool(1);
  std::promise<tcp::endpoint> listening;
  HttpServerOptions opt;
  opt.on_listening = [&listening](const tcp::endpoint& ep) { listening.set_value(ep); };
  auto srv = HttpServer::Make(pool.Executor(), "0.0.0.0:0", TestHandler(std::make_shared<Seen>()),
                              log::GetLogger("http"), opt);
  std::promise<void> exited;
  srv->Start([&exited] { exited.set_value(); });
  auto lf = listening.get_future();
  ASSERT_EQ(lf.wait_for(pf::test::kPatience), std::future_status::ready);
  asio::io_context client;
  tcp::socket s(client);
  // The client comes in over loopback, yet the foreign Host is accepted: the check goes by the
  // address the server listens on, not the one the client reached.
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), lf.get().port()));
  asio::write(s, asio::buffer(std::string_view(
                     "GET /hello HTTP/1.1\r\nHost: evil.example.com\r\nOrigin: http://evil.example.com\r\n\r\n")));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "hello");
  auto done = asio::co_spawn(pool.Executor(), srv->Shutdown(1s), asio::use_future);
  EXPECT_TRUE(done.get());
  // The callback refers to the local promise, so the test must see it run before the promise is
  // destroyed.
  EXPECT_EQ(exited.get_future().wait_for(pf::test::kPatience), std::future_status::ready);
}

// On the I/O threads, connections are spread like the forwarders' sessions:
// two open at once are served by two threads.
TEST(HttpServerPoolTest, ConnectionsOpenAtOnceRunOnDifferentThreads) {
  kelpwire::spec::IoPool pool(2);
  std::promise<tcp::endpoint> listening;
  HttpServerOptions opt;
  opt.on_listening = [&listening](const tcp::endpoint& ep) { listening.set_value(ep); };
  // Answers with the id of the thread it runs on, which lets the client tell which thread serves
  // its connection.
  Handler where = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    w.Write(id.str());
    co_return;
  };
  auto srv = HttpServer::Make(pool.Executor(), "127.0.0.1:0", where, log::GetLogger("http"), opt);
  std::promise<void> exited;
  srv->Start([&exited] { exited.set_value(); });
  auto lf = listening.get_future();
  ASSERT_EQ(lf.wait_for(5s), std::future_status::ready);
  const tcp::endpoint ep = lf.get();

  asio::io_context client;
  tcp::socket a(client), b(client);
  // Both connections are made before either sends a request, so they are open together when the
  // server assigns them to threads.
  a.connect(ep);
  b.connect(ep);
  // The buffer can be local because each request is sent only after the previous answer was read
  // whole, so no bytes are left over.
  auto ask = [](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.body();
  };
  const std::string ta = ask(a), tb = ask(b);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(ask(a), ta) << "a connection stays on its thread";

  auto done = asio::co_spawn(pool.Executor(), srv->Shutdown(1s), asio::use_future);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(exited.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace pf::http
