#include "backend/mcpserver/mcp/streamable_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cctype>

namespace pf::mcp {

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
// The one revision whose transport carries JSON-RPC batches; later ones
// removed them.
constexpr std::string_view kBatchRevision = "2025-03-26";

using Answer = StreamableHTTP::Answer;

Answer Refusal(int status, int code, std::string msg, Json id = nullptr) {
  Answer a;
  a.status = status;
  a.body = ErrorResponse(id, {code, std::move(msg)});
  return a;
}

// A body that is no message at all is a bad request; bad params are
// answered as a call's error.
Answer Refused(const BadMessage& b) {
  int code = b.error.code;
  return Refusal(code == kParseError || code == kInvalidRequest ? 400 : 200, code, b.error.message, b.id);
}

// The media type of a header value without its parameters, in lower case.
std::string MediaType(std::string_view v) {
  std::string t = http::TrimSpace(v.substr(0, v.find(';')));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

bool AcceptsJson(const http::Headers& h) {
  for (auto value : h.Values("Accept")) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string t =
          MediaType(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (t == "application/json" || t == "application/*" || t == "*/*") return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// Whose sessions a request's count among: its user's, or its address's
// when it names no user.
std::string SessionClient(const http::Request& r) {
  std::string uid = http::TrimSpace(r.Header("X-Nd-User-Id"));
  if (!uid.empty()) return "user " + uid;
  const std::string& a = r.remote_addr;
  return "peer " + a.substr(0, a.rfind(':'));
}

bool IsJsonBody(const http::Headers& h) {
  auto ct = h.Get("Content-Type");
  return ct && MediaType(*ct) == "application/json";
}

}  // namespace

StreamableHTTP::StreamableHTTP(const Server& server, TransportOptions opt)
    : server_(server), opt_(std::move(opt)), sessions_(opt_.sessions) {}

http::Handler StreamableHTTP::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    auto serve = Serve(r);
    Answer a = co_await std::move(serve);
    for (const auto& [k, v] : a.headers) w.Header().set(k, v);
    if (a.body) w.Header().set(boost::beast::http::field::content_type, "application/json");
    w.WriteHeader(a.status);
    if (a.body) http::WriteJson(w, *a.body);
  };
}

boost::asio::awaitable<Answer> StreamableHTTP::Serve(const http::Request& r) {
  if (r.method == "POST") {
    auto served = post(r);
    co_return co_await std::move(served);
  }
  if (r.method == "DELETE") co_return remove(r);
  Answer a = Refusal(405, kInvalidRequest, "method not allowed: " + r.method + " (POST and DELETE are served)");
  a.headers.emplace_back("Allow", "POST, DELETE");
  co_return a;
}

boost::asio::awaitable<Answer> StreamableHTTP::post(const http::Request& r) {
  if (!AcceptsJson(r.headers))
    co_return Refusal(406, kInvalidRequest, "not acceptable: the client must accept application/json");
  if (!IsJsonBody(r.headers))
    co_return Refusal(415, kInvalidRequest, "unsupported media type: the body must be application/json");
  if (r.body.size() > opt_.max_body)
    co_return Refusal(413, kInvalidRequest, fmt::format("request body larger than {} bytes", opt_.max_body));

  auto body = ParseBody(r.body, opt_.max_depth);
  if (!body) co_return Refused(body.error());
  const bool batch = body->batch;
  Json id = nullptr;
  if (!batch) {
    auto& m = body->messages.front();
    if (!m) co_return Refused(m.error());
    if (m->kind == Message::Kind::Request && m->method == "initialize") co_return initialize(*m, r);
    id = m->id;
  }

  std::string sid(r.headers.Get(kSessionHeader).value_or(""));
  if (sid.empty()) co_return Refusal(400, kInvalidRequest, "bad request: missing Mcp-Session-Id", id);
  SessionPtr s = sessions_.Find(sid);
  if (!s) co_return Refusal(404, kInvalidRequest, "session not found", id);
  // Any revision served is answered, not only the session's: clients that
  // share a session, or that send the revision they support, still work.
  // What the request names is its revision, else the session's.
  std::string_view revision = s->protocol_version;
  if (auto v = r.headers.Get(kVersionHeader)) {
    const auto& served = Server::Versions();
    if (std::find(served.begin(), served.end(), *v) == served.end())
      co_return Refusal(400, kInvalidRequest, fmt::format("bad request: unsupported MCP-Protocol-Version {}", *v), id);
    revision = *v;
  }
  if (batch && revision != kBatchRevision)
    co_return Refusal(400, kInvalidRequest,
                      fmt::format("invalid request: batches are not supported on revision {}", revision));

  // Each message in its order; a batch is answered with the responses to
  // its requests (and to its bad elements), a lone request with its own.
  Json out = Json::array();
  for (auto& m : body->messages) {
    if (!m) {
      out.push_back(ErrorResponse(m.error().id, m.error().error));
      continue;
    }
    if (m->kind == Message::Kind::Notification) server_.Notify(*s, *m);
    if (m->kind != Message::Kind::Request) continue;
    if (m->method == "initialize") {
      out.push_back(ErrorResponse(m->id, {kInvalidRequest, "invalid request: initialize must not be part of a batch"}));
      continue;
    }
    // The session stays held while its call runs.
    auto call = server_.Call(*s, *m, r.headers);
    auto res = co_await std::move(call);
    out.push_back(res ? ResultResponse(m->id, std::move(*res)) : ErrorResponse(m->id, res.error()));
  }
  Answer a;
  if (out.empty())
    a.status = 202;
  else
    a.body = batch ? std::move(out) : std::move(out.front());
  co_return a;
}

Answer StreamableHTTP::initialize(const Message& m, const http::Request& r) {
  const Json* v = nullptr;
  if (m.params.is_object())
    if (auto it = m.params.find("protocolVersion"); it != m.params.end() && it->is_string()) v = &*it;
  if (!v) return Refusal(200, kInvalidParams, "invalid params: protocolVersion must be a string", m.id);
  std::string version = Server::Negotiate(v->get_ref<const std::string&>());
  auto s = sessions_.Create(version, SessionClient(r));
  if (!s) return Refusal(500, kInternalError, "internal error: " + s.error().Text(), m.id);
  Answer a;
  a.headers.emplace_back(std::string(kSessionHeader), (*s)->id);
  a.body = ResultResponse(m.id, server_.InitializeResult(version));
  return a;
}

Answer StreamableHTTP::remove(const http::Request& r) {
  std::string sid(r.headers.Get(kSessionHeader).value_or(""));
  if (sid.empty()) return Refusal(400, kInvalidRequest, "bad request: missing Mcp-Session-Id");
  if (!sessions_.End(sid)) return Refusal(404, kInvalidRequest, "session not found");
  Answer a;
  a.status = 204;
  return a;
}

}  // namespace pf::mcp
