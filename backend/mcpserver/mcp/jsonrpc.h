// JSON-RPC 2.0 messages as MCP carries them: one object per message, ids
// that are strings or integers, params that are objects; and batches of
// them, which only the oldest revision served carries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pf::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct RpcError {
  int code = kInternalError;
  std::string message;
};

struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  Json id;             // requests and responses
  std::string method;  // requests and notifications
  Json params;         // an object, or null when absent
};

// What a body that is not one valid message gets: the error, and the id to
// answer with when the message had a usable one (else null).
struct BadMessage {
  RpcError error;
  Json id;
};

// A body: one message, or a batch, a non-empty array whose elements are
// each read as one message (a bad element does not spoil the others).
struct Body {
  bool batch = false;
  std::vector<std::expected<Message, BadMessage>> messages;
};

// Parses a body. Nesting deeper than max_depth is a parse error, found
// before the document is built.
std::expected<Body, BadMessage> ParseBody(std::string_view body, int max_depth);

Json ResultResponse(const Json& id, Json result);
Json ErrorResponse(const Json& id, const RpcError& e);

}  // namespace pf::mcp
