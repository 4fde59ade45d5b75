// An MCP server: its identity, its tools and the methods a client may call
// once a session stands (ping, tools/list, tools/call, logging/setLevel).
//
// A tool call runs in this order, the first failure deciding the answer:
// find the tool (an unknown name is the protocol error -32602), check the
// arguments against the input schema (an error result "validating
// \"arguments\": ..."), decode them and run the action (an error result
// with the action's text), then check the output against the output schema
// and write it with its object keys in ascending order as the structured
// content and as the one text item. A tool without an output schema keeps
// the order in which its output was written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/http/http.h"
#include "backend/mcpserver/mcp/jsonrpc.h"
#include "backend/mcpserver/mcp/record.h"
#include "backend/mcpserver/mcp/sessions.h"
#include "base/error.h"
#include "base/json.h"

namespace pf::mcp {

// What a tool's action may see of the call that runs it; it outlives the
// action.
struct CallRequest {
  const http::Headers& headers;  // of the HTTP request that carried the call
  std::string_view session_id;
};

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<Json> output_schema;
  // Gets arguments that passed the input schema and runs on the executor of
  // the request that carried the call, so it awaits whatever waits; an error
  // becomes an error result carrying its text.
  std::function<boost::asio::awaitable<Result<Json>>(const CallRequest&, Json arguments)> run;
};

template <class In, class Out>
using ToolAction = std::function<boost::asio::awaitable<Result<Out>>(const CallRequest&, In)>;

// A tool from a typed action: In is a described record; Out is a described
// record (published as the output schema) or Json for a free-form answer.
template <class In, class Out>
Tool MakeTool(std::string name, std::string description, ToolAction<In, Out> action) {
  static_assert(detail::Described<In>, "tool arguments are a described record");
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = SchemaOf<In>();
  if constexpr (!std::is_same_v<Out, Json>) t.output_schema = SchemaOf<Out>();
  // The closure lives in the server's tool table for as long as calls run.
  t.run = [action = std::move(action)](const CallRequest& req, Json args) -> boost::asio::awaitable<Result<Json>> {
    In in{};
    if (auto st = Decode(args, in); !st) co_return Fail(st.error());
    auto run = action(req, std::move(in));
    auto out = co_await std::move(run);
    if (!out) co_return Fail(out.error());
    if constexpr (std::is_same_v<Out, Json>)
      co_return std::move(*out);
    else
      co_return Encode(*out);
  };
  return t;
}

// A tool whose action does not wait: it runs where the call runs.
template <class In, class Out>
Tool MakeTool(std::string name, std::string description,
              std::function<Result<Out>(const CallRequest&, const In&)> action) {
  ToolAction<In, Out> wrapped = [action = std::move(action)](const CallRequest& req,
                                                             In in) -> boost::asio::awaitable<Result<Out>> {
    co_return action(req, in);
  };
  return MakeTool<In, Out>(std::move(name), std::move(description), std::move(wrapped));
}

struct Implementation {
  std::string name;
  std::string version;
};

class Server {
 public:
  explicit Server(Implementation impl, size_t page_size = 1000);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Tools are added before the server serves and never change afterwards;
  // a second tool of a name replaces the first.
  void AddTool(Tool t);
  const Tool* FindTool(std::string_view name) const;

  // Protocol revisions served, oldest first.
  static const std::vector<std::string>& Versions();
  // The client's revision when it is served, else the newest.
  static std::string Negotiate(std::string_view requested);
  // The result of initialize for a negotiated revision.
  Json InitializeResult(std::string_view version) const;

  // Answers one request of a session; initialize is the transport's, as it
  // starts the session. The arguments outlive the call.
  boost::asio::awaitable<std::expected<Json, RpcError>> Call(Session& s, const Message& req,
                                                             const http::Headers& headers) const;
  // Takes in one notification.
  void Notify(Session& s, const Message& n) const;

 private:
  std::expected<Json, RpcError> listTools(const Json& params) const;
  boost::asio::awaitable<std::expected<Json, RpcError>> callTool(const Session& s, const Json& params,
                                                                 const http::Headers& headers) const;
  std::expected<Json, RpcError> setLevel(Session& s, const Json& params) const;

  Implementation impl_;
  size_t page_size_;
  std::map<std::string, Tool, std::less<>> tools_;  // in ascending byte order of names
};

}  // namespace pf::mcp
