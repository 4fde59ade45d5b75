/*
 * Answers the MCP methods from a table of tools. Call dispatches on the method name, and
 * tools/call checks the arguments, awaits the action and wraps its output. Failures take two
 * forms: an RpcError for a bad request or an internal fault, and an ordinary result marked isError
 * when the arguments break the schema or the action itself fails. Session fields are written under
 * the session's mutex, but the tool table has no lock, so tools must be added before calls start.
 */
#include "backend/mcpserver/mcp/server.h"

#include <algorithm>
#include <array>
#include <exception>

#include "backend/mcpserver/mcp/schema_check.h"
#include "base/quote.h"

namespace pf::mcp {

namespace {

constexpr std::array<std::string_view, 8> kLogLevels = {"debug", "info",     "notice", "warning",
                                                        "error", "critical", "alert",  "emergency"};

std::unexpected<RpcError> Refuse(int code, std::string msg) { return std::unexpected(RpcError{code, std::move(msg)}); }

Json TextContent(std::string text) { return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}); }

Json ErrorResult(std::string text) {
  Json r = Json::object();
  r["content"] = TextContent(std::move(text));
  r["isError"] = true;
  return r;
}

}  // namespace

// A page size of 0 is raised to 1. Otherwise listTools would return empty pages and step back from
// the first tool to find its cursor.
Server::Server(Implementation impl, size_t page_size)
    : impl_(std::move(impl)), page_size_(std::max<size_t>(page_size, 1)) {}

void Server::AddTool(Tool t) {
  // The key is copied out before t is moved, so that it is not read from a moved-from tool. A
  // second tool of the same name replaces the first.
  std::string name = t.name;
  tools_.insert_or_assign(std::move(name), std::move(t));
}

// Gives nullptr for an unknown name. callTool holds the pointer across its co_await, so the entry
// must stay in place until the call ends.
const Tool* Server::FindTool(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

// The newest revision must stay last, because Negotiate falls back to the last entry.
const std::vector<std::string>& Server::Versions() {
  static const std::vector<std::string> v = {"2025-03-26", "2025-06-18", "2025-11-25"};
  return v;
}

// A listed revision comes back unchanged and any other gets the newest one, so negotiation itself
// does not fail.
std::string Server::Negotiate(std::string_view requested) {
  const auto& v = Versions();
  if (std::find(v.begin(), v.end(), requested) != v.end()) return std::string(requested);
  return v.back();
}

Json Server::InitializeResult(std::string_view version) const {
  Json r = Json::object();
  r["protocolVersion"] = std::string(version);
  r["capabilities"] = Json{{"logging", Json::object()}, {"tools", Json{{"listChanged", true}}}};
  r["serverInfo"] = Json{{"name", impl_.name}, {"version", impl_.version}};
  return r;
}

boost::asio::awaitable<std::expected<Json, RpcError>> Server::Call(Session& s, const Message& req,
                                                                   const http::Headers& headers) const {
  // This copy lives in the coroutine's frame, so the reference passed to callTool stays valid
  // while that call is awaited.
  const Json params = req.params.is_null() ? Json::object() : req.params;
  if (req.method == "ping") co_return Json::object();
  if (req.method == "tools/list") co_return listTools(params);
  if (req.method == "tools/call") {
    auto call = callTool(s, params, headers);
    co_return co_await std::move(call);
  }
  if (req.method == "logging/setLevel") co_return setLevel(s, params);
  co_return Refuse(kMethodNotFound, "method not found: " + GoQuote(req.method));
}

void Server::Notify(Session& s, const Message& n) const {
  if (n.method == "notifications/initialized") {
    std::lock_guard lk(s.mu);
    s.initialized = true;
  }
  // Cancellations and the rest change nothing: actions run to their end.
}

std::expected<Json, RpcError> Server::listTools(const Json& params) const {
  auto it = tools_.begin();
  if (auto c = params.find("cursor"); c != params.end() && !c->is_null()) {
    if (!c->is_string()) return Refuse(kInvalidParams, "invalid params: cursor must be a string");
    // The cursor is the name of the last tool of the page before.
    it = tools_.upper_bound(c->get<std::string>());
  }
  Json list = Json::array();
  for (; it != tools_.end() && list.size() < page_size_; ++it) {
    const Tool& t = it->second;
    Json e = Json::object();
    e["name"] = t.name;
    e["description"] = t.description;
    e["inputSchema"] = t.input_schema;
    if (t.output_schema) e["outputSchema"] = *t.output_schema;
    list.push_back(std::move(e));
  }
  Json r = Json::object();
  r["tools"] = std::move(list);
  // Tools are left only if the page filled up, so at least one was taken and std::prev is valid.
  // With tools a, b, c and a page size of 2, the first page gives cursor "b" and the second holds
  // c with no cursor.
  if (it != tools_.end()) r["nextCursor"] = std::prev(it)->first;
  return r;
}

boost::asio::awaitable<std::expected<Json, RpcError>> Server::callTool(const Session& s, const Json& params,
                                                                       const http::Headers& headers) const {
  auto name = params.find("name");
  if (name == params.end() || name->is_null()) co_return Refuse(kInvalidParams, "invalid params: missing tool name");
  if (!name->is_string()) co_return Refuse(kInvalidParams, "invalid params: tool name must be a string");
  const Tool* tool = FindTool(name->get_ref<const std::string&>());
  if (!tool) co_return Refuse(kInvalidParams, "unknown tool " + GoQuote(name->get_ref<const std::string&>()));

  Json args = Json::object();
  // Absent or null arguments become an empty object, so a tool with required members still reports
  // which one is missing. A value of another kind is kept for the schema check to judge.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) args = *a;
  if (auto st = CheckSchema(tool->input_schema, args); !st)
    co_return ErrorResult("validating \"arguments\": " + st.error().Text());

  const CallRequest req{headers, s.id};
  // A placeholder, since Result needs a value before the try block. It is replaced when the action
  // finishes, and a throw is answered before out is looked at.
  Result<Json> out = Fail("");
  std::optional<std::string> thrown;
  try {
    auto run = tool->run(req, std::move(args));
    out = co_await std::move(run);
  } catch (const std::exception& e) {
    // Only types derived from std::exception are turned into an error reply; anything else thrown
    // leaves this coroutine.
    thrown = e.what();
  }
  if (thrown) co_return Refuse(kInternalError, "internal error: " + *thrown);
  if (!out) co_return ErrorResult(out.error().Text());

  Json structured = std::move(*out);
  if (tool->output_schema) {
    // Output that breaks the tool's own schema is a fault on the server's side, so it becomes an
    // internal error and not an isError result.
    if (auto st = CheckSchema(*tool->output_schema, structured); !st)
      co_return Refuse(kInternalError, "validating tool output: " + st.error().Text());
    // Without an output schema the members stay in the order the action gave them.
    structured = SortedKeys(structured);
  }
  Json r = Json::object();
  // The text has to be dumped before the next line moves structured away; both carry the same
  // data.
  r["content"] = TextContent(json::Dump(structured));
  r["structuredContent"] = std::move(structured);
  co_return r;
}

std::expected<Json, RpcError> Server::setLevel(Session& s, const Json& params) const {
  auto level = params.find("level");
  if (level == params.end() || !level->is_string())
    return Refuse(kInvalidParams, "invalid params: level must be a string");
  const auto& l = level->get_ref<const std::string&>();
  // The match is exact, case included, and comes before the lock, so a refused level leaves the
  // session as it was.
  if (std::find(kLogLevels.begin(), kLogLevels.end(), l) == kLogLevels.end())
    return Refuse(kInvalidParams, "invalid params: unknown log level " + GoQuote(l));
  std::lock_guard lk(s.mu);
  s.log_level = l;
  return Json::object();
}

}  // namespace pf::mcp
