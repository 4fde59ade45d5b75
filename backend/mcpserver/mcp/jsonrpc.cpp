/*
 * Turns a request body into messages and builds the two kinds of reply object. ParseBody checks
 * the depth, parses the text and hands each value to ReadMessage, which sorts it into request,
 * notification or response. A fault in the body as a whole fails ParseBody, while a fault in one
 * message is stored in that message's place, so the caller has to check both levels.
 */
#include "backend/mcpserver/mcp/jsonrpc.h"

#include <fmt/format.h>

#include <exception>

namespace pf::mcp {

namespace {

BadMessage Bad(int code, std::string msg, Json id = nullptr) { return {{code, std::move(msg)}, std::move(id)}; }

// A null id is refused, and so is a number parsed as floating point, such as 1.0.
bool UsableId(const Json& id) { return id.is_string() || id.is_number_integer(); }

// One message from a parsed value, whose params it takes.
std::expected<Message, BadMessage> ReadMessage(Json& v) {
  if (!v.is_object()) return std::unexpected(Bad(kInvalidRequest, "invalid request: a message is a JSON object"));

  Json id = nullptr;
  auto idIt = v.find("id");
  bool hasId = idIt != v.end();
  // The id is picked up before anything else is checked, so that later errors can carry it:
  // {"id":7} without jsonrpc is refused with id 7.
  if (hasId && UsableId(*idIt)) id = *idIt;

  auto ver = v.find("jsonrpc");
  if (ver == v.end() || *ver != "2.0")
    return std::unexpected(Bad(kInvalidRequest, "invalid request: jsonrpc must be \"2.0\"", id));
  // An unusable id cannot be echoed, so this error goes out with a null id.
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
    // Null params count as absent and leave m.params null; Server::Call puts an empty object in
    // their place.
    if (auto p = v.find("params"); p != v.end() && !p->is_null()) {
      if (!p->is_object()) return std::unexpected(Bad(kInvalidParams, "invalid params: params must be an object", id));
      m.params = std::move(*p);
    }
    return m;
  }
  // Reached only without a method: a message with both a method and a result is read as a request.
  // The payload of a response is dropped and just its id kept.
  if (hasId && (v.contains("result") || v.contains("error"))) {
    m.kind = Message::Kind::Response;
    m.id = id;
    return m;
  }
  return std::unexpected(
      Bad(kInvalidRequest, hasId ? "invalid request: missing method" : "invalid request: missing method and id", id));
}

}  // namespace

std::expected<Body, BadMessage> ParseBody(std::string_view body, int max_depth) {
  if (json::TooDeep(body, max_depth))
    return std::unexpected(Bad(kParseError, fmt::format("parse error: nesting deeper than {}", max_depth)));
  auto parsed = json::Parse(body, max_depth);
  if (!parsed) return std::unexpected(Bad(kParseError, "parse error: " + parsed.error().Text()));
  Body b;
  if (!parsed->is_array()) {
    b.messages.push_back(ReadMessage(*parsed));
    return b;
  }
  if (parsed->empty()) return std::unexpected(Bad(kInvalidRequest, "invalid request: empty batch"));
  b.batch = true;
  b.messages.reserve(parsed->size());
  // Results keep the order of the batch. For [valid, 5] the second entry is an error with a null
  // id, and the first still stands.
  for (auto& e : *parsed) b.messages.push_back(ReadMessage(e));
  return b;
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

}  // namespace pf::mcp
