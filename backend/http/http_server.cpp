#include "backend/http/http_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/tcp_listener.h"

namespace pf::http {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ks = kelpwire::spec;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n413 Request Entity Too Large";
// After a refusal, what the client still sends is read and dropped for a
// while, so the close does not reset the connection before the answer is
// read.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8 << 20;

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string HttpNow() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Splits a request target into the decoded path and the raw query; false
// for a target that is not a path (or absolute URL) or that does not decode.
bool ParseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest[0] != '/') {
    return false;
  }
  size_t q = rest.find('?');
  auto path = UnescapePath(rest.substr(0, q));
  if (!path) return false;
  r.path = std::move(*path);
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return true;
}

// A request parser that keeps fields in our own Headers, whose values are
// not limited in size the way Beast's own field container is; the header
// limit bounds them all together.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method, target;
  unsigned version = 11;
  Headers headers;
  std::string body;

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view tgt, int v, error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(tgt.data(), tgt.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The answer to a request that a loopback listener must not serve, or
// nullopt for one it serves.
std::optional<std::string> RefusedOnLoopback(const Headers& h, std::string_view target, std::string_view own_host) {
  auto forbidden = [](std::string_view why) {
    std::string body = fmt::format("forbidden: this service listens on a loopback address and {}\n", why);
    return fmt::format(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
        "nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
  };
  auto hosts = h.Values("Host");
  bool hostOk = !hosts.empty();
  for (auto v : hosts) hostOk = hostOk && IsLoopbackHost(v, own_host);
  // An absolute target names the host in place of the Host field.
  for (std::string_view scheme : {"http://", "https://"})
    if (target.starts_with(scheme)) {
      std::string_view authority = target.substr(scheme.size());
      hostOk = hostOk && IsLoopbackHost(authority.substr(0, authority.find_first_of("/?")), own_host);
    }
  if (!hostOk) return forbidden("answers only requests whose Host is a loopback name (localhost, 127.0.0.0/8, [::1])");
  for (auto v : h.Values("Origin"))
    if (!IsLoopbackOrigin(v, own_host)) return forbidden("answers only pages of a loopback origin");
  return std::nullopt;
}

bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

struct Conn {
  Conn(ks::TcpListener::Accepted a, std::chrono::steady_clock::duration stall)
      : sock(std::move(a.sock)),
        remote(std::move(a.remote)),
        hold(std::move(a.hold)),
        stall_limit(stall),
        stall_timer(sock.get_executor()) {}
  tcp::socket sock;  // its executor is the connection's strand
  std::optional<tcp::endpoint> remote;
  std::shared_ptr<void> hold;  // counts the connection on its I/O thread
  beast::flat_buffer buf;
  bool idle = true;  // waiting for the first byte of a request; strand only
  Context ctx = Context::Background();
  // On the strand: the longest a write may go without progress, and the
  // wait of the write in progress (its number tells a stale expiry).
  std::chrono::steady_clock::duration stall_limit;
  asio::steady_timer stall_timer;
  uint64_t write_no = 0;

  void Close() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Ends the connection when the write about to start has made no progress
  // by the limit: a reader that stops reading holds its answer no longer.
  void ArmStall() {
    const uint64_t no = ++write_no;
    stall_timer.expires_after(stall_limit);
    stall_timer.async_wait([this, no](const error_code& ec) {
      if (ec || no != write_no) return;
      error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.cancel(ignored);
    });
  }
  void DisarmStall() {
    ++write_no;
    stall_timer.cancel();
  }
};

namespace {

// Writes all of bufs, each step under the stall limit.
template <class Buffers>
asio::awaitable<error_code> WriteAll(Conn& c, const Buffers& bufs) {
  beast::buffers_suffix<Buffers> rest(bufs);
  error_code ec;
  while (!ec && beast::buffer_bytes(rest) > 0) {
    c.ArmStall();
    size_t n = co_await c.sock.async_write_some(rest, asio::redirect_error(kAwait, ec));
    c.DisarmStall();
    rest.consume(n);
  }
  co_return ec;
}

// Writes what sr serializes (its head only when split), under the stall
// limit likewise.
template <class Serializer>
asio::awaitable<error_code> WriteSerialized(Conn& c, Serializer& sr, bool head_only) {
  error_code ec;
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    c.ArmStall();
    co_await http::async_write_some(c.sock, sr, asio::redirect_error(kAwait, ec));
    c.DisarmStall();
  }
  co_return ec;
}

}  // namespace

namespace {

// The body of one request on its connection, read as the handler asks.
class ConnBody final : public BodyReader {
 public:
  ConnBody(Conn& c, std::unique_ptr<RequestParser> p) : c_(c), parser_(std::move(p)) {}

  asio::awaitable<Result<size_t>> Read(char* buf, size_t n) override {
    while (off_ >= parser_->body.size()) {
      parser_->body.clear();
      off_ = 0;
      if (parser_->is_done()) co_return size_t{0};
      if (failed_) co_return Fail(Error::Closed());
      error_code ec;
      co_await http::async_read_some(c_.sock, c_.buf, *parser_, asio::redirect_error(kAwait, ec));
      if (ec) {
        failed_ = true;
        co_return Fail(pf::Error::FromCode(ec, "read body"));
      }
    }
    size_t k = std::min(n, parser_->body.size() - off_);
    std::memcpy(buf, parser_->body.data() + off_, k);
    off_ += k;
    co_return k;
  }

  // Reads and drops what is left; false when the body cannot be finished,
  // so the connection must close.
  asio::awaitable<bool> Drain() {
    char buf[16 * 1024];
    for (;;) {
      auto n = co_await Read(buf, sizeof buf);
      if (!n) co_return false;
      if (*n == 0) co_return true;
    }
  }

  bool KeepAlive() const { return parser_->keep_alive(); }

 private:
  Conn& c_;
  std::unique_ptr<RequestParser> parser_;
  size_t off_ = 0;
  bool failed_ = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  asio::any_io_executor ex;
  std::string addr;
  Handler handler;
  log::LoggerPtr log;
  HttpServerOptions opt;
  asio::strand<asio::any_io_executor> accept_strand;
  std::shared_ptr<ks::TcpListener> listener;  // on accept_strand
  std::atomic<bool> shutting_down{false};
  // Set once the listener is open, before the first connection: a listener
  // on a loopback address serves only loopback names and origins, so a page
  // elsewhere cannot reach it through a name it controls.
  bool loopback = false;
  std::string own_host;  // the listen address's host, which counts as loopback then
  mutable std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;

  Impl(asio::any_io_executor e, std::string a, Handler h, log::LoggerPtr l, HttpServerOptions o)
      : ex(e),
        addr(std::move(a)),
        handler(std::move(h)),
        log(std::move(l)),
        opt(std::move(o)),
        accept_strand(asio::make_strand(e)) {}

  asio::awaitable<Status> Listen();
  asio::awaitable<void> ListenAndServe(std::function<void()> on_exit);
  asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  // What reading a request came to: a request for the handler, one the
  // layer answered itself, or the end of the connection (answered first
  // when the request was malformed).
  struct Incoming {
    enum What { kEnd, kServe, kAnswered } what = kEnd;
    bool keep_alive = false;
    unsigned version = 11;
    std::shared_ptr<ConnBody> body;  // a streamed body, unread
  };
  asio::awaitable<Incoming> ReadRequest(Conn& c, Request& r);
  // The handler, with the watch that ends r.ctx when the client leaves;
  // false when it threw.
  asio::awaitable<bool> RunHandler(std::shared_ptr<Conn> c, ResponseWriter& w, Request& r);
  asio::awaitable<void> WriteRaw(Conn& c, std::string_view text);
  // Answers text, ends the sending side and drains what the client sends
  // for a bounded time before the connection is closed.
  asio::awaitable<void> Refuse(Conn& c, std::string_view text);
  struct WatchState {
    explicit WatchState(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    bool stop = false;      // the handler has returned
    bool finished = false;  // the watch has ended
    asio::steady_timer done;
  };
  asio::awaitable<void> Watch(std::shared_ptr<Conn> c, std::shared_ptr<WatchState> st, Context ctx);

  void ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lk(mu);
      all.assign(conns.begin(), conns.end());
    }
    for (auto& c : all) fn(c);
  }
};

namespace {

// The writer of one response. The body is kept until the handler returns,
// so the layer can set Content-Length and guess the type, unless the handler
// flushes, which sends the head and streams the body in chunks.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, unsigned version, bool keep_alive, const std::atomic<bool>& shutting_down)
      : c_(c), head_(head), version_(version), keep_alive_(keep_alive), shutting_down_(shutting_down) {}

  Fields& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!BodyAllowed(status_) || data.empty()) return;
    body_.append(data);
  }
  asio::awaitable<Status> Flush() override {
    if (broken_) co_return Fail(Error::Closed());
    if (status_ == 0) status_ = 200;
    if (!sent_head_) {
      streamed_ = BodyAllowed(status_) && header_.find(http::field::content_length) == header_.end();
      if (streamed_ && version_ < 11) keep_alive_ = false;  // no chunks for HTTP/1.0: the close ends the body
      http::response<http::empty_body> res;
      Prepare(res, false);
      if (streamed_ && version_ >= 11) res.set(http::field::transfer_encoding, "chunked");
      http::response_serializer<http::empty_body> sr(res);
      sr.split(true);
      error_code ec = co_await WriteSerialized(c_, sr, true);
      sent_head_ = true;
      if (ec) co_return Broken(ec);
    }
    co_return co_await SendBody(false);
  }

  // Sends the whole answer, or the rest of a streamed one.
  // An abandoned answer sends nothing more: the connection closes.
  asio::awaitable<Status> Finish() {
    if (broken_ || aborted_) co_return Fail(Error::Closed());
    if (sent_head_) co_return co_await SendBody(true);
    if (status_ == 0) status_ = 200;
    http::response<http::string_body> res;
    Prepare(res, true);
    if (!head_) res.body() = std::move(body_);
    http::response_serializer<http::string_body> sr(res);
    error_code ec = co_await WriteSerialized(c_, sr, false);
    if (ec) co_return Broken(ec);
    co_return Status{};
  }
  void Abort() override {
    aborted_ = true;
    keep_alive_ = false;
  }

  bool KeepAlive() const { return keep_alive_ && !shutting_down_.load(); }
  void CloseAfter() { keep_alive_ = false; }

 private:
  template <class Res>
  void Prepare(Res& res, bool whole) {
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    res.reason(StatusText(status_));
    for (const auto& f : header_) res.insert(f.name_string(), f.value());
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpNow());
    if (!BodyAllowed(status_)) {
      res.erase(http::field::content_type);
      res.erase(http::field::content_length);
      res.erase(http::field::transfer_encoding);
    } else {
      if (res.find(http::field::content_type) == res.end() && !body_.empty() &&
          res.find(http::field::transfer_encoding) == res.end())
        res.set(http::field::content_type, DetectContentType(body_));
      if (whole) {
        // A HEAD answer keeps the length its handler declared; any other
        // answer carries the length of what was written.
        if (!head_)
          res.set(http::field::content_length, std::to_string(body_.size()));
        else if (res.find(http::field::content_length) == res.end() && !body_.empty())
          res.set(http::field::content_length, std::to_string(body_.size()));
      }
    }
    res.keep_alive(KeepAlive());
  }

  asio::awaitable<Status> SendBody(bool last) {
    error_code ec;
    if (streamed_ && version_ >= 11) {
      // Chunks are named: see RunBlocking (base/blocking.h) on temporaries in co_await.
      if (!body_.empty() && !head_) {
        auto chunk = http::make_chunk(asio::buffer(body_));
        ec = co_await WriteAll(c_, chunk);
      }
      if (!ec && last) {
        auto chunk = http::make_chunk_last();
        ec = co_await WriteAll(c_, chunk);
      }
    } else if (!body_.empty() && !head_) {
      auto whole = asio::buffer(body_);
      ec = co_await WriteAll(c_, whole);
    }
    body_.clear();
    if (ec) co_return Broken(ec);
    co_return Status{};
  }

  std::unexpected<pf::Error> Broken(const error_code& ec) {
    broken_ = true;
    return Fail(pf::Error::FromCode(ec, "write response"));
  }

  Conn& c_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  const std::atomic<bool>& shutting_down_;
  Fields header_;
  int status_ = 0;
  std::string body_;
  bool sent_head_ = false;
  bool streamed_ = false;
  bool broken_ = false;
  bool aborted_ = false;
};

}  // namespace

std::shared_ptr<HttpServer> HttpServer::Make(asio::any_io_executor ex, std::string addr, Handler handler,
                                             log::LoggerPtr log, HttpServerOptions opt) {
  auto impl = std::make_shared<Impl>(ex, std::move(addr), std::move(handler), std::move(log), std::move(opt));
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() = default;

const std::string& HttpServer::Addr() const { return impl_->addr; }

size_t HttpServer::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

void HttpServer::Start(std::function<void()> on_exit) {
  auto impl = impl_;
  asio::co_spawn(impl->accept_strand, impl->ListenAndServe(std::move(on_exit)), asio::detached);
}

asio::awaitable<Status> HttpServer::Impl::Listen() {
  const asio::any_io_executor strand = accept_strand;
  const std::string network = "tcp";
  auto acc = co_await ks::ListenTcp(strand, network, addr);
  if (!acc) co_return Fail(acc.error());
  // Running out of descriptors or memory passes: the listener waits and
  // goes on.
  ks::TcpListener::Options o;
  o.waitOutExhaustion = true;
  // At the descriptor limit a client still gets an answer.
  o.exhaustedReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "23\r\nConnection: close\r\n\r\n503 Service Unavailable";
  listener = std::make_shared<ks::TcpListener>(std::move(*acc), ex, o);
  loopback = IsLoopbackHost(listener->Endpoint().address().to_string());
  own_host = AuthorityHost(addr).value_or("");
  co_return Status{};
}

asio::awaitable<void> HttpServer::Impl::ListenAndServe(std::function<void()> on_exit) {
  auto self = shared_from_this();
  log->Info("Listen And Serve on", {log::F("port", addr)});
  std::optional<pf::Error> failure;
  if (shutting_down) {
    // Shut down before the listener opened: nothing to serve.
  } else if (auto st = co_await Listen(); !st) {
    failure = st.error();
  } else if (shutting_down) {
    // Shutdown ran while the listener was opening; it found nothing to close.
    (void)listener->Close();
  } else {
    if (opt.on_listening) opt.on_listening(listener->Endpoint());
    for (;;) {
      auto a = co_await listener->AcceptSocket();
      if (shutting_down) break;
      if (!a) {
        failure = a.error();
        break;
      }
      auto c = std::make_shared<Conn>(std::move(*a), opt.write_stall);
      {
        std::lock_guard lk(mu);
        conns.insert(c);
      }
      asio::co_spawn(c->sock.get_executor(), Serve(c), asio::detached);
    }
    (void)listener->Close();
  }
  if (failure) log->Error("failed to start http server", {log::Err(*failure)});
  if (on_exit) on_exit();
}

asio::awaitable<void> HttpServer::Impl::WriteRaw(Conn& c, std::string_view text) {
  auto b = asio::buffer(text);
  (void)co_await WriteAll(c, b);
}

asio::awaitable<void> HttpServer::Impl::Refuse(Conn& c, std::string_view text) {
  co_await WriteRaw(c, text);
  error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer t(c.sock.get_executor());
  t.expires_after(kLingerTime);
  t.async_wait([&c](const error_code& e) {
    error_code ignored;
    if (!e) c.sock.cancel(ignored);
  });
  std::array<char, 16384> sink;
  size_t drained = 0;
  while (drained < kLingerBytes) {
    size_t n = co_await c.sock.async_read_some(asio::buffer(sink), asio::redirect_error(kAwait, ec));
    if (ec) break;
    drained += n;
  }
  t.cancel();
}

// Ends ctx when the client closes its side while the handler runs. Data
// that arrives meanwhile (a pipelined request) ends the watch.
asio::awaitable<void> HttpServer::Impl::Watch(std::shared_ptr<Conn> c, std::shared_ptr<WatchState> st, Context ctx) {
  while (!st->stop) {
    error_code ec;
    co_await c->sock.async_wait(tcp::socket::wait_read, asio::redirect_error(kAwait, ec));
    if (ec == asio::error::operation_aborted || st->stop) break;
    if (ec) {
      ctx.Cancel();
      break;
    }
    char b;
    ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) ctx.Cancel();
    break;
  }
  // Set before waking the waiter, on the same strand, so a waiter that
  // checks the flag first never waits for a wake-up that already happened.
  st->finished = true;
  st->done.cancel();
}

asio::awaitable<HttpServer::Impl::Incoming> HttpServer::Impl::ReadRequest(Conn& c, Request& r) {
  error_code ec;
  auto owned = std::make_unique<RequestParser>();
  RequestParser& parser = *owned;
  parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
  // Bounded by path once the head is read.
  parser.body_limit(boost::none);
  co_await http::async_read_header(c.sock, c.buf, parser, asio::redirect_error(kAwait, ec));
  if (ec == http::error::header_limit) {
    co_await WriteRaw(c,
                      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    co_return Incoming{};
  }
  if (ec) {
    if (IsParseError(ec)) co_await WriteRaw(c, kBadRequest);
    co_return Incoming{};
  }
  Incoming in{Incoming::kServe, parser.keep_alive(), parser.version, nullptr};
  r.method = parser.method;
  r.target = parser.target;
  if (r.target == "*" && r.method == "OPTIONS") {
    co_await WriteRaw(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    in.what = Incoming::kAnswered;
    co_return in;
  }
  if (!ParseTarget(r.target, r)) {
    co_await WriteRaw(c, kBadRequest);
    co_return Incoming{};
  }
  // One Host field, no more and no less, names the origin of a 1.1 request.
  if (parser.version >= 11 && parser.headers.Values("Host").size() != 1) {
    co_await Refuse(c, kBadRequest);
    co_return Incoming{};
  }
  if (loopback)
    if (auto refused = RefusedOnLoopback(parser.headers, r.target, own_host)) {
      co_await Refuse(c, *refused);
      co_return Incoming{};
    }
  auto limitIt = opt.body_limits.find(r.path);
  const size_t limit = limitIt == opt.body_limits.end() ? opt.body_limit : limitIt->second;
  // A streamed body is bounded where it is read (Request::ReadBody, or the
  // handler that reads it itself).
  r.body_limit = limit;
  if (auto len = parser.content_length(); !opt.stream_bodies && len && *len > limit) {
    co_await Refuse(c, kTooLarge);
    co_return Incoming{};
  }
  if (parser.version >= 11) {
    auto expect = parser.headers.Get("Expect");
    if (expect && beast::iequals(*expect, "100-continue")) co_await WriteRaw(c, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (!parser.is_done() && !opt.stream_bodies) {
    parser.body_limit(limit);
    co_await http::async_read(c.sock, c.buf, parser, asio::redirect_error(kAwait, ec));
    if (ec == http::error::body_limit) {
      co_await Refuse(c, kTooLarge);
      co_return Incoming{};
    }
    if (ec) {
      if (IsParseError(ec)) co_await WriteRaw(c, kBadRequest);
      co_return Incoming{};
    }
  }
  r.headers = std::move(parser.headers);
  r.body = std::move(parser.body);
  if (!parser.is_done()) {
    in.body = std::make_shared<ConnBody>(c, std::move(owned));
    r.stream = in.body;
  }
  co_return in;
}

asio::awaitable<bool> HttpServer::Impl::RunHandler(std::shared_ptr<Conn> c, ResponseWriter& w, Request& r) {
  auto watch = std::make_shared<WatchState>(c->sock.get_executor());
  asio::co_spawn(c->sock.get_executor(), Watch(c, watch, r.ctx), asio::detached);
  bool failed = false;
  try {
    co_await handler(w, r);
  } catch (const std::exception& e) {
    log->Error("http: panic serving " + r.remote_addr + ": " + e.what());
    failed = true;
  }
  watch->stop = true;
  if (!watch->finished) {
    error_code ec;
    c->sock.cancel(ec);
    co_await watch->done.async_wait(asio::redirect_error(kAwait, ec));
  }
  r.ctx.Cancel();
  co_return !failed;
}

asio::awaitable<void> HttpServer::Impl::Serve(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  error_code ec;
  const std::string remote = c->remote ? EndpointText(*c->remote) : std::string();

  for (;;) {
    c->idle = true;
    if (shutting_down) break;
    if (c->buf.size() == 0) {
      co_await c->sock.async_wait(tcp::socket::wait_read, asio::redirect_error(kAwait, ec));
      if (ec || shutting_down) break;
    }
    c->idle = false;

    Request r;
    const Incoming in = co_await ReadRequest(*c, r);
    if (in.what == Incoming::kEnd) break;
    if (in.what == Incoming::kAnswered) {
      if (!in.keep_alive) break;
      continue;
    }
    r.remote_addr = remote;
    r.ctx = Context::WithCancel(Context::Background());
    c->ctx = r.ctx;

    ConnWriter w(*c, r.method == "HEAD", in.version, in.keep_alive, shutting_down);
    if (!co_await RunHandler(c, w, r)) break;
    // The rest of the body goes before the answer, so a client that sends
    // all of it first still gets to read the answer.
    if (in.body && !co_await in.body->Drain()) w.CloseAfter();
    auto st = co_await w.Finish();
    if (!st || !w.KeepAlive()) break;
  }
  c->Close();
  c->ctx.Cancel();
  std::lock_guard lk(mu);
  conns.erase(c);
}

asio::awaitable<Status> HttpServer::Shutdown(std::chrono::steady_clock::duration wait) {
  auto impl = impl_;
  impl->shutting_down = true;
  asio::post(impl->accept_strand, [impl] {
    if (impl->listener) (void)impl->listener->Close();
  });
  impl->ForEachConn([](const std::shared_ptr<Conn>& c) {
    asio::post(c->sock.get_executor(), [c] {
      if (c->idle) c->Close();
    });
  });
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer t(ex);
  for (;;) {
    if (OpenConnections() == 0) co_return Status{};
    if (std::chrono::steady_clock::now() >= deadline) break;
    t.expires_after(std::chrono::milliseconds(10));
    error_code ec;
    co_await t.async_wait(asio::redirect_error(kAwait, ec));
  }
  impl->log->Warn("shutdown wait ended, closing connections still in use", {log::F("connections", OpenConnections())});
  impl->ForEachConn([](const std::shared_ptr<Conn>& c) {
    asio::post(c->sock.get_executor(), [c] {
      c->ctx.Cancel();
      c->Close();
    });
  });
  co_return Status{};
}

}  // namespace pf::http
