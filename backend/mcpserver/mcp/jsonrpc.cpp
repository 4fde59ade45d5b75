#include "backend/mcpserver/mcp/jsonrpc.h"

#include <fmt/format.h>

#include <exception>

namespace pf::mcp {

namespace {

BadMessage Bad(int code, std::string msg, Json id = nullptr) { return {{code, std::move(msg)}, std::move(id)}; }

bool UsableId(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

std::expected<Message, BadMessage> ParseMessage(std::string_view body, int max_depth) {
  if (json::TooDeep(body, max_depth))
    return std::unexpected(Bad(kParseError, fmt::format("parse error: nesting deeper than {}", max_depth)));
  auto parsed = json::Parse(body, max_depth);
  if (!parsed) return std::unexpected(Bad(kParseError, "parse error: " + parsed.error().Text()));
  Json v = std::move(*parsed);
  if (v.is_array()) return std::unexpected(Bad(kInvalidRequest, "invalid request: batches are not supported"));
  if (!v.is_object()) return std::unexpected(Bad(kInvalidRequest, "invalid request: a message is a JSON object"));

  Json id = nullptr;
  auto idIt = v.find("id");
  bool hasId = idIt != v.end();
  if (hasId && UsableId(*idIt)) id = *idIt;

  auto ver = v.find("jsonrpc");
  if (ver == v.end() || *ver != "2.0")
    return std::unexpected(Bad(kInvalidRequest, "invalid request: jsonrpc must be \"2.0\"", id));
  if (hasId && !UsableId(*idIt))
    return std::unexpected(Bad(kInvalidRequest, "invalid request: id must be a string or an integer"));

  Message m;
  auto method = v.find("method");
  if (method != v.end()) {
    if (!method->is_string())
      return std::unexpected(Bad(kInvalidRequest, "invalid request: method must be a string", id));
    m.method = method->get<std::string>();
    m.kind = hasId ? Message::Kind::Request : Message::Kind::Notification;
    m.id = id;
    if (auto p = v.find("params"); p != v.end() && !p->is_null()) {
      if (!p->is_object()) return std::unexpected(Bad(kInvalidParams, "invalid params: params must be an object", id));
      m.params = *p;
    }
    return m;
  }
  if (hasId && (v.contains("result") || v.contains("error"))) {
    m.kind = Message::Kind::Response;
    m.id = id;
    return m;
  }
  return std::unexpected(
      Bad(kInvalidRequest, hasId ? "invalid request: missing method" : "invalid request: missing method and id", id));
}

Json ResultResponse(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Json ErrorResponse(const Json& id, const RpcError& e) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Json{{"code", e.code}, {"message", e.message}};
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence is kept; any other byte is escaped.
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) n = 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace pf::mcp
