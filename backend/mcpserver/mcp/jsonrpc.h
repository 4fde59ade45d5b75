// JSON-RPC 2.0 messages as MCP carries them: one object per message, ids
// that are strings or integers, params that are objects.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

// Parses one message. Nesting deeper than max_depth is a parse error, found
// before the document is built; a batch (an array) is refused.
std::expected<Message, BadMessage> ParseMessage(std::string_view body, int max_depth);

Json ResultResponse(const Json& id, Json result);
Json ErrorResponse(const Json& id, const RpcError& e);

// Go's %q: the text in double quotes, with quotes, backslashes, control
// characters and bytes that are not UTF-8 escaped.
std::string Quote(std::string_view s);

}  // namespace pf::mcp
