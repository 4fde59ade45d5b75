/*
 * Exercises the MCP Streamable HTTP transport without a socket: the tests build HTTP requests by
 * hand, drive them through StreamableHTTP and compare status, headers and JSON. The fixture holds
 * one tool server with four small tools and a transport on top of it, and the helpers layer on
 * each other, from raw request to POST to JSON-RPC method. A test first opens a session, then
 * sends its id with later requests. Sessions live in the transport, so replacing the transport
 * drops them while the tools stay. Many expectations are exact JSON text, so member order and
 * escaping count as part of the contract.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (its header does not come with gcc).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "backend/http/test/test_util.h"
#include "backend/mcpserver/mcp/streamable_http.h"

namespace pf::mcp::test {

// Times is deliberately narrower than its published schema, which only says integer with minimum
// 0. A value such as 70000 therefore passes schema validation and fails one step later, in the
// decoder, with a different message.
struct EchoIn {
  std::string Text;
  uint16_t Times = 0;
};
PF_MCP_RECORD(EchoIn, (Text, "text", required), (Times, "times", optional))

struct EchoOut {
  // The output schema lists text before count, as declared here, but the encoded value is expected
  // with count first. Exact-text expectations must follow the right order for each.
  std::string Text;
  uint64_t Count = 0;
};
PF_MCP_RECORD(EchoOut, (Text, "text", required), (Count, "count", required))

struct None {};
PF_MCP_EMPTY_RECORD(None)

namespace {

// Bytes the heap holds for the program, freed blocks not counted.
size_t LiveHeap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers put their own allocator in place of malloc, so glibc's mallinfo2 would not see
  // the program's blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

using Answer = StreamableHTTP::Answer;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// The parse result is dereferenced unchecked, so s has to be valid JSON.
Json J(std::string_view s) { return *json::Parse(s); }

// Names are compared exactly, case included, and the first match wins. A missing header and an
// empty one both give "", which is how the tests assert that no session id was sent.
std::string Header(const Answer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return "";
}

class Transport : public ::testing::Test {
 protected:
  // The trailing 2 is the bound that the listing test sees as at most two tools per page, so four
  // tools need more than one page.
  Transport() : srv_({"test-mcp", "1.2.3"}, 2) {
    // The tools are registered out of alphabetical order (echo, free, throws, bad_output), so the
    // listing test can tell sorting by name from registration order.
    srv_.AddTool(
        MakeTool<EchoIn, EchoOut>("echo", "says it again", [](const CallRequest&, const EchoIn& in) -> Result<EchoOut> {
          // An ordinary failure, reported as a tool result with isError. The characters <&> show
          // that the message is escaped when written as JSON.
          if (in.Text == "fail") return Fail("echo failed <&>");
          return EchoOut{in.Text, in.Times};
        }));
    // The output type is plain Json, so the tool publishes no output schema. Adding z before a
    // shows that a free-form object keeps its insertion order.
    srv_.AddTool(MakeTool<None, Json>("free", "free-form", [](const CallRequest& r, const None&) -> Result<Json> {
      Json out = Json::object();
      out["z"] = std::string(r.headers.Get("X-Test").value_or(""));
      out["a"] = "<";
      return out;
    }));
    // An exception, unlike a returned Fail, has to come back as a JSON-RPC internal error and must
    // not escape the transport.
    srv_.AddTool(MakeTool<None, Json>(
        "throws", "", [](const CallRequest&, const None&) -> Result<Json> { throw std::runtime_error("boom"); }));
    // Built by hand because MakeTool would encode a typed EchoOut, whose text is always a string.
    // Here the declared output schema and the produced value disagree: text is the integer 1.
    Tool bad;
    bad.name = "bad_output";
    bad.input_schema = SchemaOf<None>();
    bad.output_schema = SchemaOf<EchoOut>();
    bad.run = [](const CallRequest&, Json) -> boost::asio::awaitable<Result<Json>> {
      co_return J(R"({"text":1,"count":0})");
    };
    srv_.AddTool(std::move(bad));
    Reset({});
  }

  // Starts over with an empty session table; ids opened before the call are unknown afterwards.
  // Tests that need other limits call this before opening any session.
  void Reset(SessionLimits limits) {
    TransportOptions o;
    // Both bounds are small enough to be crossed by short literals: 1001 bytes is too much body,
    // and nine nested arrays are too deep.
    o.max_body = 1000;
    o.max_depth = 8;
    o.sessions = std::move(limits);
    tr_ = std::make_unique<StreamableHTTP>(srv_, std::move(o));
  }

  // Headers are added, not set, so a name given twice would be sent twice. Callers that want to
  // replace a default have to remove it first, as Post does.
  static http::Request Req(std::string method, std::string body, const Hdrs& hdrs) {
    auto r = http::testing::MakeRequest(std::move(method), "/mcp");
    r.body = std::move(body);
    for (const auto& [k, v] : hdrs) r.headers.Add(k, v);
    return r;
  }

  // A POST with the headers a conforming client sends, then extra ones
  // (a value "-" removes a default).
  Answer Post(std::string body, const std::string& sid = "", Hdrs extra = {}) {
    Hdrs h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    if (!sid.empty()) h.emplace_back("Mcp-Session-Id", sid);
    for (auto& [k, v] : extra) {
      // The default goes first, so an extra header replaces it instead of doubling it. With "-"
      // nothing is put back, while "" sends the header with an empty value; the session tests need
      // both. The match is case-sensitive, so extras must spell names as the defaults do.
      std::erase_if(h, [&](const auto& p) { return p.first == k; });
      if (v != "-") h.emplace_back(k, v);
    }
    auto r = Req("POST", std::move(body), h);
    return http::testing::Run(tr_->Serve(r));
  }

  Answer Initialize(const std::string& version) {
    // The version is pasted into the JSON unescaped, so it may not contain quotes or backslashes.
    return Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                R"(","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
  }
  std::string Open(const std::string& version = "2025-06-18") {
    auto a = Initialize(version);
    // A fatal ASSERT needs a function returning void, so a failed initialize is only recorded here
    // and the test goes on with whatever id was found, possibly "".
    EXPECT_EQ(a.status, 200);
    return Header(a, "Mcp-Session-Id");
  }
  Answer Request(const std::string& sid, const std::string& method, const std::string& params = "{}", Hdrs extra = {}) {
    // The id is fixed to "r1", which exact-text expectations rely on. Both method and params go in
    // as they are, so params must be complete JSON text.
    return Post(R"({"jsonrpc":"2.0","id":"r1","method":")" + method + R"(","params":)" + params + "}", sid,
                std::move(extra));
  }
  Json Call(const std::string& sid, const std::string& tool, const std::string& args) {
    auto a = Request(sid, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
    EXPECT_EQ(a.status, 200);
    return a.body ? *a.body : Json();
  }

  // The transport is built on srv_, so srv_ must be declared first: members are destroyed in
  // reverse order, and the transport then goes before the server it uses.
  Server srv_;
  std::unique_ptr<StreamableHTTP> tr_;
};

TEST_F(Transport, InitializeNegotiatesTheRevisionAndStartsASession) {
  struct Case {
    const char* asked;
    const char* got;
  } cases[] = {{"2025-03-26", "2025-03-26"},
               {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"},
               {"2024-11-05", "2025-11-25"},
               {"2099-01-01", "2025-11-25"}};
  // A served revision is echoed back. One that is not served, whether older or newer, gets
  // 2025-11-25 instead of an error, leaving the client to decide whether to go on.
  for (const auto& c : cases) {
    auto a = Initialize(c.asked);
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(a.body);
    EXPECT_EQ((*a.body)["result"]["protocolVersion"], c.got) << c.asked;
    std::string sid = Header(a, "Mcp-Session-Id");
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos) << sid;
  }
  auto a = Initialize("2025-06-18");
  // Compared as text so that member order is checked too; comparing parsed values could miss a
  // change in it.
  EXPECT_EQ(json::Dump(*a.body),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"logging":{},)"
            R"("tools":{"listChanged":true}},"serverInfo":{"name":"test-mcp","version":"1.2.3"}}})");
  EXPECT_NE(Header(a, "Mcp-Session-Id"), Header(Initialize("2025-06-18"), "Mcp-Session-Id"));
  // Five sessions from the table, one from the text comparison and one from the inequality check
  // just above make seven.
  EXPECT_EQ(tr_->Sessions().Size(), 7u);

  // Without a revision: an error, and no session.
  a = Post(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
  EXPECT_EQ((*a.body)["error"]["code"], kInvalidParams);
  EXPECT_EQ(Header(a, "Mcp-Session-Id"), "");
  EXPECT_EQ(tr_->Sessions().Size(), 7u);
}

TEST_F(Transport, SessionsAndTheVersionHeader) {
  std::string sid = Open("2025-06-18");
  auto a = Request(sid, "ping");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::Dump(*a.body), R"({"jsonrpc":"2.0","id":"r1","result":{}})");

  // Notifications and responses from the client: 202, no body.
  for (const char* m :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
        R"({"jsonrpc":"2.0","id":5,"result":{}})", R"({"jsonrpc":"2.0","id":6,"error":{"code":1,"message":"x"}})"}) {
    a = Post(m, sid);
    EXPECT_EQ(a.status, 202) << m;
    EXPECT_FALSE(a.body) << m;
  }

  // The headers override the defaults, the session id included. A missing or empty id is a bad
  // request (400), while a well-formed, malformed or oversized id that matches no session is
  // simply unknown (404), which tells a client to initialize again.
  struct Case {
    const char* what;
    Hdrs hdrs;
    int status;
  } cases[] = {
      {"the session's revision", {{"MCP-Protocol-Version", "2025-06-18"}}, 200},
      {"an older served revision", {{"MCP-Protocol-Version", "2025-03-26"}}, 200},
      {"a newer served revision", {{"MCP-Protocol-Version", "2025-11-25"}}, 200},
      {"an unknown revision", {{"MCP-Protocol-Version", "1999-01-01"}}, 400},
      {"no session", {{"Mcp-Session-Id", "-"}}, 400},
      {"an empty session id", {{"Mcp-Session-Id", ""}}, 400},
      {"an unknown session", {{"Mcp-Session-Id", std::string(32, 'a')}}, 404},
      {"an id of another length", {{"Mcp-Session-Id", sid + "0"}}, 404},
      {"an id of another alphabet", {{"Mcp-Session-Id", std::string(31, 'a') + "G"}}, 404},
      {"a huge id", {{"Mcp-Session-Id", std::string(100000, 'z')}}, 404},
  };
  for (const auto& c : cases) {
    a = Request(sid, "ping", "{}", c.hdrs);
    EXPECT_EQ(a.status, c.status) << c.what;
    ASSERT_TRUE(a.body) << c.what;
    // Refusals at the HTTP level still carry a JSON-RPC error body, so contains("error") must hold
    // exactly when the status is not 200.
    EXPECT_EQ(a.body->contains("error"), c.status != 200) << c.what;
    // Notifications are refused the same way.
    if (c.status != 200) {
      // A notification normally gets 202 without looking at a result, so this shows that the
      // session and version checks run before that shortcut.
      EXPECT_EQ(Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", sid, c.hdrs).status, c.status)
          << c.what;
    }
  }

  // DELETE ends the session; after that the id is unknown.
  EXPECT_EQ(http::testing::Run(tr_->Serve(Req("DELETE", "", {}))).status, 400);
  EXPECT_EQ(http::testing::Run(tr_->Serve(Req("DELETE", "", {{"Mcp-Session-Id", sid}}))).status, 204);
  EXPECT_EQ(Request(sid, "ping").status, 404);
  // A second DELETE finds nothing: ending a session is not idempotent in its status.
  EXPECT_EQ(http::testing::Run(tr_->Serve(Req("DELETE", "", {{"Mcp-Session-Id", sid}}))).status, 404);

  // The session has already ended here, so 405 rather than 404 shows that the method is checked
  // before the session id.
  for (const char* m : {"GET", "PUT", "HEAD", "OPTIONS"}) {
    a = http::testing::Run(tr_->Serve(Req(m, "", {{"Mcp-Session-Id", sid}})));
    EXPECT_EQ(a.status, 405) << m;
    EXPECT_EQ(Header(a, "Allow"), "POST, DELETE");
  }
}

TEST_F(Transport, BadInputIsAnsweredAsTheProtocolSays) {
  std::string sid = Open();
  // Nine levels, one more than max_depth.
  std::string deep = std::string(9, '[') + std::string(9, ']');
  // Exactly eight levels: the message object, the params object and six arrays.
  std::string okDepth =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(6, '[') + std::string(6, ']') + "}}";
  // The statuses follow a split: what cannot be read as one JSON-RPC message gets an HTTP error,
  // while a well-formed request that fails on its method or params gets 200 with the error in the
  // body. The body of 1001 spaces is not JSON either, so its 413 also shows that size is checked
  // before parsing.
  struct Case {
    const char* what;
    std::string body;
    Hdrs hdrs;
    int status;
    int code;  // 0: a result
  } cases[] = {
      {"not JSON", "{", {}, 400, kParseError},
      {"trailing bytes", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", {}, 400, kParseError},
      {"a number out of range", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", {}, 400, kParseError},
      {"not an object", "42", {}, 400, kInvalidRequest},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {}, 400, kInvalidRequest},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", {}, 400, kInvalidRequest},
      {"another jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", {}, 400, kInvalidRequest},
      {"no method nor id", R"({"jsonrpc":"2.0"})", {}, 400, kInvalidRequest},
      {"an id and nothing else", R"({"jsonrpc":"2.0","id":3})", {}, 400, kInvalidRequest},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {}, 400, kInvalidRequest},
      {"an object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", {}, 400, kInvalidRequest},
      {"a method that is no text", R"({"jsonrpc":"2.0","id":1,"method":7})", {}, 400, kInvalidRequest},
      {"params that are no object",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})",
       {},
       200,
       kInvalidParams},
      {"an unknown method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", {}, 200, kMethodNotFound},
      {"tools/call without name",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})",
       {},
       200,
       kInvalidParams},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", {}, 200, kInvalidParams},
      {"a name that is no text",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
       {},
       200,
       kInvalidParams},
      {"initialize without params", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", {}, 200, kInvalidParams},
      {"wrong content type",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"Content-Type", "text/plain"}},
       415,
       kInvalidRequest},
      {"no content type", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Content-Type", "-"}}, 415, kInvalidRequest},
      {"an Accept without JSON",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"Accept", "text/event-stream"}},
       406,
       kInvalidRequest},
      {"no Accept", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Accept", "-"}}, 406, kInvalidRequest},
      {"a body over the bound", std::string(1001, ' '), {}, 413, kInvalidRequest},
      {"nesting over the bound", deep, {}, 400, kParseError},
      {"nesting at the bound", okDepth, {}, 200, 0},
      {"JSON with parameters and a wildcard",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Accept", "text/html, */*;q=0.1"}},
       200,
       0},
  };
  for (const auto& c : cases) {
    auto a = Post(c.body, sid, c.hdrs);
    EXPECT_EQ(a.status, c.status) << c.what;
    ASSERT_TRUE(a.body) << c.what;
    // Code 0 stands for success, so only the presence of a result is checked; the other rows
    // compare the error code.
    if (c.code == 0) {
      EXPECT_TRUE(a.body->contains("result")) << c.what;
    } else {
      EXPECT_EQ((*a.body)["error"]["code"], c.code) << c.what << ": " << json::Dump(*a.body);
      EXPECT_EQ((*a.body)["jsonrpc"], "2.0") << c.what;
    }
  }
  // The service goes on: the session still answers.
  EXPECT_EQ(Request(sid, "ping").status, 200);
}

TEST_F(Transport, BatchesOnTheOldestRevisionOnly) {
  std::string sid = Open("2025-03-26");
  auto a = Post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                    {"jsonrpc":"2.0","method":"notifications/initialized"},
                    {"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}},
                    {"jsonrpc":"2.0","id":7,"result":{}},
                    {"jsonrpc":"2.0","id":3,"method":"resources/list"},
                    42,
                    {"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}},
                    {"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])",
                sid);
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.body && a.body->is_array()) << (a.body ? json::Dump(*a.body) : "");
  const Json& r = *a.body;
  // Eight entries give six answers, in request order: the notification and the client's response
  // get none, while the bare 42 gets an error of its own. One bad entry does not spoil the others.
  ASSERT_EQ(r.size(), 6u) << json::Dump(r);
  EXPECT_EQ(json::Dump(r[0]), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(r[1]["id"], "c");
  EXPECT_EQ(r[1]["result"]["structuredContent"], J(R"({"count":0,"text":"hi"})"));
  EXPECT_EQ(r[2]["id"], 3);
  EXPECT_EQ(r[2]["error"]["code"], kMethodNotFound);
  // The entry 42 has no id to repeat, so its error carries null.
  EXPECT_EQ(r[3]["id"], nullptr);
  EXPECT_EQ(r[3]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(r[4]["id"], 4);
  EXPECT_EQ(r[4]["error"]["code"], kInvalidParams);
  EXPECT_EQ(r[5]["id"], 9);
  EXPECT_EQ(r[5]["error"]["code"], kInvalidRequest);
  // The notification produced no answer but still took effect on the session.
  EXPECT_TRUE(tr_->Sessions().Find(sid)->initialized);
  EXPECT_EQ(tr_->Sessions().Size(), 1u) << "initialize in a batch starts no session";

  // Nothing to answer: 202 with no body.
  a = Post(R"([{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}},
               {"jsonrpc":"2.0","id":5,"result":{}}])",
           sid);
  EXPECT_EQ(a.status, 202);
  EXPECT_FALSE(a.body);

  // The bounds and checks of a lone message hold for a batch.
  std::string sid2 = Open("2025-06-18"), sid3 = Open("2025-11-25");
  const std::string ping = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])";
  // A refused batch is answered with a single error object, not an array, which is what the
  // is_object check below insists on. The sizes are again just past the bounds: 1002 bytes with
  // the brackets, and nine levels with the outer array.
  struct Case {
    const char* what;
    std::string body, sid;
    Hdrs hdrs;
    int status;
    int code;
  } cases[] = {
      {"an empty batch", "[]", sid, {}, 400, kInvalidRequest},
      {"over the body bound", "[" + std::string(1000, ' ') + "]", sid, {}, 413, kInvalidRequest},
      {"nesting over the bound", "[" + std::string(8, '[') + std::string(8, ']') + "]", sid, {}, 400, kParseError},
      {"not JSON", "[{", sid, {}, 400, kParseError},
      {"no session", ping, "", {}, 400, kInvalidRequest},
      {"an unknown session", ping, std::string(32, 'a'), {}, 404, kInvalidRequest},
      {"another revision's header", ping, sid, {{"MCP-Protocol-Version", "2025-06-18"}}, 400, kInvalidRequest},
      {"a 2025-06-18 session", ping, sid2, {}, 400, kInvalidRequest},
      {"a 2025-11-25 session", ping, sid3, {}, 400, kInvalidRequest},
      {"a 2025-11-25 session naming a later revision",
       ping,
       sid3,
       {{"MCP-Protocol-Version", "2025-06-18"}},
       400,
       kInvalidRequest},
      {"only an initialize",
       R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}])",
       "",
       {},
       400,
       kInvalidRequest},
  };
  for (const auto& c : cases) {
    a = Post(c.body, c.sid, c.hdrs);
    EXPECT_EQ(a.status, c.status) << c.what;
    ASSERT_TRUE(a.body && a.body->is_object()) << c.what;
    EXPECT_EQ((*a.body)["error"]["code"], c.code) << c.what;
  }
  // Refused batches must leave their sessions usable.
  EXPECT_EQ(Request(sid2, "ping").status, 200);
  EXPECT_EQ(Request(sid, "ping").status, 200);
  // A request that names the oldest revision may batch on any session.
  a = Post(ping, sid3, {{"MCP-Protocol-Version", "2025-03-26"}});
  // The version header outranks the session's negotiated revision here, just as the newer header
  // above made batching fail on the oldest session.
  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(a.body && a.body->is_array());
  EXPECT_EQ(json::Dump(*a.body), R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
}

TEST_F(Transport, ToolsAreListedByNameAndPaged) {
  std::string sid = Open();
  std::vector<std::string> names;
  std::string cursor;
  // The page count is capped so that a cursor that never runs out fails the test instead of
  // looping forever; two pages are enough for four tools.
  for (int page = 0; page < 10; ++page) {
    auto a = Request(sid, "tools/list", cursor.empty() ? "{}" : R"({"cursor":")" + cursor + R"("})");
    ASSERT_EQ(a.status, 200);
    const Json& r = (*a.body)["result"];
    EXPECT_LE(r["tools"].size(), 2u);
    for (const auto& t : r["tools"]) names.push_back(t["name"]);
    // A missing nextCursor is the only end marker. The value is otherwise sent back as received.
    if (!r.contains("nextCursor")) break;
    cursor = r["nextCursor"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bad_output", "echo", "free", "throws"}));

  auto a = Request(sid, "tools/list");
  // Index 1 because bad_output sorts before echo.
  const Json& echo = (*a.body)["result"]["tools"][1];
  // The schema follows the record: times is optional and so is absent from required, unsigned
  // fields get minimum 0 but no maximum, and unknown members are forbidden.
  EXPECT_EQ(json::Dump(echo),
            R"({"name":"echo","description":"says it again","inputSchema":{"type":"object","properties":{"text":)"
            R"({"type":"string"},"times":{"type":"integer","minimum":0}},"required":["text"],"additionalProperties")"
            R"(:false},"outputSchema":{"type":"object","properties":{"text":{"type":"string"},"count":{"type":)"
            R"("integer","minimum":0}},"required":["text","count"],"additionalProperties":false}})");
  Request(sid, "tools/list", R"({"cursor":"echo"})");
  EXPECT_FALSE(
      (*Request(sid, "tools/list", R"({"cursor":"free"})").body)["result"]["tools"][0].contains("outputSchema"));
  EXPECT_EQ((*Request(sid, "tools/list", R"({"cursor":7})").body)["error"]["code"], kInvalidParams);
}

TEST_F(Transport, ToolCallsInTheirOrderOfChecks) {
  std::string sid = Open();
  struct Case {
    const char* tool;
    const char* args;  // the arguments member, or nullptr to leave it out
    const char* result;
  } cases[] = {
      {"echo", R"({"text":"a<b","times":3})",
       R"({"content":[{"type":"text","text":"{\"count\":3,\"text\":\"a\\u003cb\"}"}],"structuredContent":{"count":3,"text":"a\u003cb"}})"},
      {"echo", R"({"times":3})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": member \"text\": required: missing"}],"isError":true})"},
      {"echo", R"({"text":"x","Times":3})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": member \"Times\": additionalProperties: not allowed"}],"isError":true})"},
      {"echo", R"({"text":"x","times":-1})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": member \"times\": minimum: -1 is less than 0"}],"isError":true})"},
      {"echo", R"([1])",
       R"({"content":[{"type":"text","text":"validating \"arguments\": type: want object, got array"}],"isError":true})"},
      {"echo", nullptr,
       R"({"content":[{"type":"text","text":"validating \"arguments\": member \"text\": required: missing"}],"isError":true})"},
      {"echo", R"({"text":"x","times":70000})",
       R"({"content":[{"type":"text","text":"json: cannot unmarshal number 70000 into field times of type uint16"}],"isError":true})"},
      {"echo", R"({"text":"fail"})",
       R"({"content":[{"type":"text","text":"echo failed \u003c\u0026\u003e"}],"isError":true})"},
      {"free", nullptr,
       R"({"content":[{"type":"text","text":"{\"z\":\"\",\"a\":\"\\u003c\"}"}],"structuredContent":{"z":"","a":"\u003c"}})"},
      {"free", "null",
       R"({"content":[{"type":"text","text":"{\"z\":\"\",\"a\":\"\\u003c\"}"}],"structuredContent":{"z":"","a":"\u003c"}})"},
  };
  for (const auto& c : cases) {
    // A nullptr leaves the member out altogether, whereas "null" sends it explicitly. Left-out
    // arguments are validated like an empty object, hence the complaint about the missing text and
    // not about the type.
    std::string params =
        std::string(R"({"name":")") + c.tool + "\"" + (c.args ? std::string(R"(,"arguments":)") + c.args : "") + "}";
    auto a = Request(sid, "tools/call", params);
    ASSERT_EQ(a.status, 200) << params;
    EXPECT_EQ(json::Dump((*a.body)["result"]), c.result) << params;
  }

  // The plain auto return type copies the error object. Returning a reference would leave it
  // dangling, since the answer it belongs to is a temporary.
  auto err = [&](const std::string& params) { return (*Request(sid, "tools/call", params).body)["error"]; };
  // The name holds a newline and a quote. The message quotes them once as \n and \", and Dump then
  // escapes those backslashes and quotes again.
  EXPECT_EQ(json::Dump(err(R"({"name":"nope\n\"","arguments":{"x":1}})")),
            R"({"code":-32602,"message":"unknown tool \"nope\\n\\\"\""})");
  // Whatever is not printable is escaped: separators, format characters,
  // C1 controls; printable text past ASCII stays.
  EXPECT_EQ(err(R"({"name":"n\u00e9\u00a0\u200b\u0085\u2028"})")["message"],
            "unknown tool \"n\xc3\xa9\\u00a0\\u200b\\u0085\\u2028\"");
  // A thrown exception and an invalid output land in the error member, unlike a Fail from the
  // action, which is a result marked isError.
  EXPECT_EQ(err(R"({"name":"throws"})")["code"], kInternalError);
  EXPECT_EQ(err(R"({"name":"bad_output"})")["message"],
            R"(validating tool output: member "text": type: want string, got integer)");

  // The action sees the HTTP request that carried the call.
  auto a = Request(sid, "tools/call", R"({"name":"free"})", {{"X-Test", "hello"}});
  EXPECT_EQ((*a.body)["result"]["structuredContent"]["z"], "hello");
}

TEST_F(Transport, SetLevel) {
  std::string sid = Open();
  EXPECT_TRUE(Request(sid, "logging/setLevel", R"({"level":"debug"})").body->contains("result"));
  // Read straight from the session table, since the reply to setLevel does not show what was
  // stored.
  EXPECT_EQ(tr_->Sessions().Find(sid)->log_level, "debug");
  EXPECT_EQ((*Request(sid, "logging/setLevel", R"({"level":"loud"})").body)["error"]["code"], kInvalidParams);
  EXPECT_EQ((*Request(sid, "logging/setLevel", "{}").body)["error"]["code"], kInvalidParams);
}

TEST_F(Transport, SessionsAreBoundedInNumberAndIdleTime) {
  // The clock is shared, not captured by reference: the transport is a fixture member and outlives
  // this test's locals, so its callback must keep the time point alive. Advancing *now moves time
  // for the transport without waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  SessionLimits limits;
  limits.max_sessions = 3;
  limits.idle = std::chrono::hours(24);
  limits.now = [now] { return *now; };
  Reset(limits);

  // All three open at the same instant, so last-use time alone cannot separate s2 from s3 later;
  // s2 is expected to go as the one opened first.
  std::string s1 = Open(), s2 = Open(), s3 = Open();
  *now += std::chrono::seconds(1);
  EXPECT_EQ(Request(s1, "ping").status, 200);  // s1 is now the most recently used
  std::string s4 = Open();                     // the table is full: s2 ends
  EXPECT_EQ(tr_->Sessions().Size(), 3u);
  EXPECT_EQ(Request(s2, "ping").status, 404);
  EXPECT_EQ(Request(s1, "ping").status, 200);
  EXPECT_EQ(Request(s3, "ping").status, 200);
  EXPECT_EQ(Request(s4, "ping").status, 200);

  *now += std::chrono::hours(24) - std::chrono::seconds(1);
  // The clock stands at 24 hours after the start. s4 was last used at second 1, so it has been
  // idle one second less than the limit, and this ping renews it.
  EXPECT_EQ(Request(s4, "ping").status, 200);
  *now += std::chrono::seconds(1);
  // s1 was last used at second 1 and the clock is at 24 hours and 1 second: idling for exactly the
  // limit already ends a session.
  EXPECT_EQ(Request(s1, "ping").status, 404) << "idle for 24 hours";
  EXPECT_EQ(Request(s4, "ping").status, 200);
  // s3 expired as well and is gone from the count although nobody asked for it again.
  EXPECT_EQ(tr_->Sessions().Size(), 1u);
}

TEST_F(Transport, SessionsAreBoundedPerClient) {
  SessionLimits limits;
  limits.max_sessions = 7;
  limits.per_client = 3;
  Reset(limits);
  // As a user (trimmed) or, without one, as an address (any port).
  auto open = [&](const std::string& user, const std::string& addr = "127.0.0.1:40000") {
    // Built without Post because remote_addr has to be set on the request itself.
    Hdrs h = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("X-Nd-User-Id", user);
    auto r =
        Req("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", h);
    r.remote_addr = addr;
    auto a = http::testing::Run(tr_->Serve(r));
    EXPECT_EQ(a.status, 200);
    return Header(a, "Mcp-Session-Id");
  };
  // The ping names no user, so a session can be used without the header that it was opened with.
  // It also counts as a use, so the order of these checks affects which session is the oldest.
  auto live = [&](const std::string& sid) { return Request(sid, "ping").status == 200; };

  std::string alice = open("alice");
  std::vector<std::string> bob;
  for (int i = 0; i < 10; ++i) bob.push_back(open(i % 2 ? " bob " : "bob"));
  EXPECT_TRUE(live(alice)) << "another client's sessions never end hers";
  // Ten sessions with a limit of three leave the last three, indexes 7 to 9. The padded and plain
  // spellings alternate, so this would fail if they counted as two clients.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(live(bob[i]), i >= 7) << i;

  // Addresses count apart from each other and from users.
  std::string anon1 = open("", "192.0.2.1:1000");
  EXPECT_EQ(open("", "192.0.2.1:2000").size(), 32u);
  EXPECT_EQ(open("", "192.0.2.1:3000").size(), 32u);
  EXPECT_EQ(open("", "192.0.2.1:4000").size(), 32u);
  EXPECT_FALSE(live(anon1)) << "one address, whatever its port, is one client";
  EXPECT_TRUE(live(alice));
  // One for alice, three for bob and three for the address fill the table exactly.
  EXPECT_EQ(tr_->Sessions().Size(), 7u);

  // The table is full: the client holding the most gives up its oldest.
  std::string carol = open("carol");
  EXPECT_TRUE(live(alice));
  EXPECT_TRUE(live(carol));
  // bob and the address are tied at three sessions each. bob[7] was last used before the address
  // opened any, so it is the one to end, while alice is spared with her single session.
  EXPECT_FALSE(live(bob[7]));
  EXPECT_TRUE(live(bob[8]));
  EXPECT_EQ(tr_->Sessions().Size(), 7u);
}

// A session keeps nothing whose size the caller chooses: a huge user id,
// new with every session, leaves a few hundred bytes per session behind.
TEST_F(Transport, ASessionsSizeDoesNotFollowItsRequest) {
  constexpr int kSessions = 100;
  constexpr size_t kIdBytes = 900'000;
  auto open = [&](int i) {
    std::string uid(kIdBytes, 'u');
    // The first eight characters carry the number, so each session belongs to a different client
    // and the per-client limit never ends one. For -1 the padding gives -0000001, also eight
    // characters.
    uid.replace(0, 8, fmt::format("{:08}", i));
    auto r = Req("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                 {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"X-Nd-User-Id", uid}});
    auto a = http::testing::Run(tr_->Serve(r));
    EXPECT_EQ(a.status, 200);
    return Header(a, "Mcp-Session-Id");
  };
  open(-1);  // the table's first allocations
  const size_t before = LiveHeap();
  std::vector<std::string> sids;
  for (int i = 0; i < kSessions; ++i) sids.push_back(open(i));
  const size_t grown = LiveHeap() - before;
  // The allowance is 100 times 16384, or 1,638,400 bytes. Keeping the id in each session would
  // take about 90,000,000, and even two retained copies would exceed it. The growth includes the
  // strings in sids, so the margin is meant to be wide.
  EXPECT_LT(grown, kSessions * size_t{16 << 10}) << "bytes kept per session: " << grown / kSessions;
  // The extra one is the warm-up session opened with -1.
  EXPECT_EQ(tr_->Sessions().Size(), size_t{kSessions} + 1);
  for (const auto& sid : sids) EXPECT_EQ(Request(sid, "ping").status, 200);
}

TEST_F(Transport, HandlerWritesTheAnswer) {
  // A separate transport with default options and its own session table; only the tools are shared
  // with the fixture.
  StreamableHTTP tr(srv_, TransportOptions{});
  auto h = tr.Handler();
  Hdrs base = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};

  auto w = http::testing::Serve(
      h,
      Req("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", base));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  std::string sid = w.Get("Mcp-Session-Id");
  EXPECT_EQ(sid.size(), 32u);
  // The written body ends with a newline after the JSON, which the Answer itself does not contain.
  EXPECT_TRUE(w.body.ends_with("}\n")) << w.body;

  Hdrs withSid = base;
  withSid.emplace_back("Mcp-Session-Id", sid);
  w = http::testing::Serve(h, Req("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", withSid));
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "");
  // With no body there must be no Content-Type either.
  EXPECT_EQ(w.Get("Content-Type"), "");

  w = http::testing::Serve(
      h, Req("POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"free"}})", withSid));
  EXPECT_EQ(w.status, 200);
  // The escaping of < has to survive to the bytes on the wire, not only in a Dump made by the
  // test.
  EXPECT_NE(w.body.find(R"("a":"\u003c")"), std::string::npos) << w.body;

  w = http::testing::Serve(h, Req("GET", "", withSid));
  EXPECT_EQ(w.status, 405);
  w = http::testing::Serve(h, Req("DELETE", "", withSid));
  EXPECT_EQ(w.status, 204);
}

}  // namespace
}  // namespace pf::mcp::test
