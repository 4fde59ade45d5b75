/*
 * Lists containers and inspects one of them over HTTP on a Unix socket, blocking the calling
 * thread. A public call goes through Call, which negotiates the API version on first use and puts
 * it before the path. Get then sets the time limit and runs io_ until ExchangeTask has sent the
 * request and read the answer. conn_ is kept between calls while the engine allows it and dropped
 * after a failed exchange or a timeout. The JSON is checked before it is copied out. io_, conn_
 * and version_ are shared without a lock, so a client serves one thread at a time.
 */
#include "backend/pkginfo/engine.h"

#include <fmt/format.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "base/json.h"

namespace pf::pkginfo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {

// 8 MiB of body and 64 KiB of headers; reading an answer that passes either limit fails.
constexpr size_t kBodyLimit = 8 << 20;
constexpr size_t kHeaderLimit = 64 << 10;
// What the engine's API has always offered: the version to use when the
// engine names none.
constexpr std::string_view kFallbackVersion = "1.24";

// "1.43" as (1, 43); nullopt for anything else, so no other text reaches a
// request path.
std::optional<std::pair<unsigned, unsigned>> ParseVersion(std::string_view v) {
  // Both sides of the dot must be non-empty and used up by from_chars: "1.43" gives a = 1 and b =
  // 43, while "1.4.3" stops at the second dot and is refused. The empty text of an answer without
  // the version header has no dot, so it gives nullopt too.
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || v.size() > 16) return std::nullopt;
  unsigned a = 0, b = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + dot, a);
  auto [q, ec2] = std::from_chars(v.data() + dot + 1, v.data() + v.size(), b);
  if (ec != std::errc() || p != v.data() + dot || ec2 != std::errc() || q != v.data() + v.size()) return std::nullopt;
  return std::pair{a, b};
}

Error DecodeError(std::string_view what, std::string_view why) {
  return Error(fmt::format("decode {}: {}", what, why));
}

// Container ids are hexadecimal; a name made of these characters needs no
// escaping in a path.
bool SafeId(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  // Dots pass the character check, but as a whole path segment these two would point to a
  // different path.
  return id != "." && id != "..";
}

}  // namespace

// s_ is declared before deadline_, so it is already filled when the deadline is computed. The
// parameter s has been moved from by then and must not be read.
EngineClient::EngineClient(EngineSettings s)
    : s_(std::move(s)), deadline_(std::chrono::steady_clock::now() + s_.queryTimeout) {}
EngineClient::~EngineClient() { Close(); }

Result<std::unique_ptr<EngineClient>> EngineClient::New(EngineSettings s) {
  // sun_path must also hold the closing NUL, so a path as long as the array is refused. The
  // endpoint constructor in ExchangeTask throws on such a path; the check here keeps that from
  // happening inside the coroutine.
  if (s.socketPath.empty() || s.socketPath.size() >= sizeof(sockaddr_un::sun_path))
    return Fail(fmt::format("unable to parse docker host `unix://{}`", s.socketPath));
  return std::unique_ptr<EngineClient>(new EngineClient(std::move(s)));
}

void EngineClient::Close() {
  // The error_code overload keeps close from throwing, which matters because the destructor comes
  // through here. The reset is what makes the next ExchangeTask connect again.
  if (conn_) {
    boost::system::error_code ec;
    conn_->close(ec);
    conn_.reset();
  }
}

// Drives one exchange to its end on the calling thread. The coroutine and the timer handler refer
// to locals of this frame, which works because run() returns after both have finished.
Result<EngineClient::Answer> EngineClient::Get(const std::string& target) {
  using std::chrono::milliseconds;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
  auto queryOver = [&] {
    Close();
    return Fail(
        Error(fmt::format("engine call {} timed out: the query's {}ms are over", target, s_.queryTimeout.count()),
              ErrKind::Timeout));
  };
  if (left <= milliseconds(0)) return queryOver();
  // The nearer limit sets the timer and picks the error text. With both limits at 30000 ms and
  // 12000 ms used up, left is 18000, so the query's end is the bound.
  const bool queryBound = left < s_.callTimeout;
  // run() leaves the context stopped once its work is done. Without the restart, a second Get
  // would return the initial "did not run" result.
  io_.restart();
  bool timed_out = false;
  asio::steady_timer timer(io_, queryBound ? left : s_.callTimeout);
  timer.async_wait([this, &timed_out](const boost::system::error_code& ec) {
    if (ec) return;
    timed_out = true;
    // Ends whatever the exchange waits on.
    if (conn_) {
      boost::system::error_code ignored;
      conn_->close(ignored);
    }
  });
  Result<Answer> result = Fail("engine call did not run");
  asio::co_spawn(
      io_,
      [this, &target, &result, &timer, &timed_out]() -> asio::awaitable<void> {
        // A kept connection may have been closed by the engine meanwhile:
        // one more try on a new one.
        bool fresh = false;
        result = co_await ExchangeTask(target, fresh);
        // A failure on a connection just opened is final, and after a timeout the socket was
        // closed by the timer, so neither is tried again.
        if (!result && !fresh && !timed_out) {
          Close();
          result = co_await ExchangeTask(target, fresh);
        }
        // Without this, run() would wait out the rest of the limit after a finished exchange.
        timer.cancel();
      },
      asio::detached);
  io_.run();
  // Looked at before result, because closing the socket makes the exchange fail with an ordinary
  // socket error that would hide the timeout.
  if (timed_out) {
    if (queryBound) return queryOver();
    Close();
    return Fail(
        Error(fmt::format("engine call {} timed out after {}ms", target, s_.callTimeout.count()), ErrKind::Timeout));
  }
  return result;
}

asio::awaitable<Result<EngineClient::Answer>> EngineClient::ExchangeTask(const std::string& target, bool& fresh) {
  using asio::as_tuple;
  using asio::use_awaitable;
  if (!conn_) {
    conn_.emplace(io_);
    // Set before connecting, so that a failed dial also counts as fresh and Get does not repeat
    // it.
    fresh = true;
    const local::endpoint ep(s_.socketPath);
    auto [ec] = co_await conn_->async_connect(ep, as_tuple(use_awaitable));
    if (ec) {
      Close();
      co_return Fail(Error::FromCode(ec, "dial unix " + s_.socketPath));
    }
  }
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "portferry");
  if (auto [ec, n] = co_await http::async_write(*conn_, req, as_tuple(use_awaitable)); ec) {
    Close();
    co_return Fail(Error::FromCode(ec, "write to the engine"));
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  if (auto [ec, n] = co_await http::async_read(*conn_, buf, parser, as_tuple(use_awaitable)); ec) {
    Close();
    co_return Fail(Error::FromCode(ec, "read from the engine"));
  }
  auto& res = parser.get();
  Answer a;
  a.status = res.result_int();
  a.body = std::move(res.body());
  if (auto it = res.find("API-Version"); it != res.end()) a.apiVersion = std::string(it->value());
  // Dropping a connection that the engine is about to end spares the next call a failed first try.
  if (!res.keep_alive()) Close();
  co_return a;
}

Status EngineClient::Negotiate() {
  auto a = Get("/_ping");
  if (!a) return Fail(a.error());
  auto ours = ParseVersion(kEngineAPIVersion);
  // The ping's status is not looked at, only its version header. Pairs compare as numbers, so 1.9
  // is older than 1.43, which a text comparison would get wrong. An engine at 1.41 gets "1.41",
  // one at 1.50 gets our 1.43, and a missing or malformed header gives 1.24.
  auto theirs = ParseVersion(a->apiVersion);
  if (!theirs) theirs = ParseVersion(kFallbackVersion);
  version_ = *theirs < *ours ? fmt::format("{}.{}", theirs->first, theirs->second) : std::string(kEngineAPIVersion);
  return {};
}

Result<std::string> EngineClient::Call(const std::string& path) {
  // version_ stays empty when negotiation fails, so the next call tries it again.
  if (version_.empty())
    if (auto st = Negotiate(); !st) return Fail(st.error());
  auto a = Get("/v" + version_ + path);
  if (!a) return Fail(a.error());
  if (a->status != 200) {
    std::string msg = a->body;
    // The engine's own message is preferred; a body that is not JSON, or has no text message, is
    // reported as it came, cut to 1024 bytes.
    if (auto j = json::Parse(a->body); j && j->is_object() && j->contains("message") && (*j)["message"].is_string())
      msg = (*j)["message"].get<std::string>();
    if (msg.size() > 1024) msg.resize(1024);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return Fail(fmt::format("Error response from daemon: status {}: {}", a->status, msg));
  }
  return std::move(a->body);
}

Result<std::vector<ContainerSummary>> EngineClient::ContainerList() {
  auto body = Call("/containers/json");
  if (!body) return Fail(body.error());
  auto j = json::Parse(*body);
  if (!j) return Fail(DecodeError("container list", j.error().Text()));
  if (!j->is_array()) return Fail(DecodeError("container list", "not a list"));
  std::vector<ContainerSummary> out;
  for (const auto& c : *j) {
    if (!c.is_object()) return Fail(DecodeError("container list", "an item is not an object"));
    auto id = c.find("Id");
    if (id == c.end() || !id->is_string()) return Fail(DecodeError("container list", "an item has no text Id"));
    out.push_back({id->get<std::string>()});
  }
  return out;
}

Result<ContainerDetails> EngineClient::ContainerInspect(std::string_view id) {
  if (!SafeId(id)) return Fail(fmt::format("invalid container id {:?}", std::string(id.substr(0, 64))));
  auto body = Call("/containers/" + std::string(id) + "/json");
  if (!body) return Fail(body.error());
  auto j = json::Parse(*body);
  if (!j) return Fail(DecodeError("container", j.error().Text()));
  if (!j->is_object()) return Fail(DecodeError("container", "not an object"));
  ContainerDetails d;
  auto config = j->find("Config");
  if (config == j->end() || !config->is_object()) return Fail(DecodeError("container", "no Config object"));
  // A missing or null Labels means no labels; any other type that is not an object fails the call.
  if (auto labels = config->find("Labels"); labels != config->end() && !labels->is_null()) {
    if (!labels->is_object()) return Fail(DecodeError("container", "Config.Labels is not an object"));
    for (const auto& [k, v] : labels->items()) {
      if (!v.is_string()) return Fail(DecodeError("container", "label " + k + " is not a text"));
      d.labels[k] = v.get<std::string>();
    }
  }
  auto state = j->find("State");
  if (state == j->end() || !state->is_object()) return Fail(DecodeError("container", "no State object"));
  auto pid = state->find("Pid");
  if (pid == state->end() || !pid->is_number_integer())
    return Fail(DecodeError("container", "State.Pid is not an integer"));
  // The comparison follows the type the number is stored in. An unsigned value above the int64_t
  // range would turn negative if read as signed, so it is compared as uint64_t.
  if (pid->is_number_unsigned() ? pid->get<uint64_t>() > INT32_MAX
                                : pid->get<int64_t>() < 0 || pid->get<int64_t>() > INT32_MAX)
    return Fail(DecodeError("container", "State.Pid is out of range"));
  d.pid = pid->get<int64_t>();
  return d;
}

}  // namespace pf::pkginfo
