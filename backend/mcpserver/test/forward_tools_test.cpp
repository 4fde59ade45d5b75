// The rule tools through the MCP endpoint, against a real registry whose
// forwarders listen on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "backend/forward/test/fixture.h"
#include "backend/forward/test/net.h"
#include "backend/http/test/test_util.h"
#include "backend/mcpserver/manager.h"
#include "backend/server/server.h"
#include "base/test/wait.h"

namespace pf::mcpserver::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using forward::test::Bindable;
using forward::test::Client;
using forward::test::EchoServer;
using forward::test::FreePorts;

namespace {

// Dereferences the parse result unchecked, so the text passed in has to be valid JSON.
Json J(std::string_view s) { return *json::Parse(s); }

// A TCP (or UDP) rule listening on 127.0.0.1:port, with the target given.
std::string Rule(uint16_t port, uint16_t target, const std::string& extra = "", const std::string& proto = "tcp") {
  // extra is pasted right after the opening brace, so it must be empty or a run of members ending
  // in a comma, such as "enabled":false, with that comma kept. Doubled braces are fmt's escape for
  // a literal one.
  return fmt::format(R"({{{}"protocol":"{}","lan_export":{{"net_type":"DOMAIN","addr":"127.0.0.1","port":{}}},)"
                     R"("target_ingress":{{"net_type":"INTERFACE","addr":"127.0.0.1","port":{}}}}})",
                     extra, proto, port, target);
}

// more follows the port, so unlike extra in Rule it has to start with a comma, as in
// ,"net_type":"DOMAIN".
std::string Key(const std::string& proto, uint64_t port, const std::string& more = "") {
  return fmt::format(R"({{"protocol":"{}","port":{}{}}})", proto, port, more);
}

// Runs tool calls against a ForwardService in a runtime of its own, through a Manager and its MCP
// transport. Post builds the raw request, Call wraps a tools/call around it, and Err, Ok and Items
// check or unpack the result. Registry state is read back through get_forward, stored state
// through Saved.
class Tools : public ::testing::Test {
 protected:
  // ruleFile_ is derived from rt_, which works because rt_ is declared, and so constructed, before
  // it.
  Tools() : ruleFile_(rt_.Dir() / "forward.json") {
    svc_ = std::make_unique<forward::ForwardService>(rt_.MakeEnv());
    // The manager gets a raw pointer to the service, so svc_ has to exist before it and outlive
    // it.
    mgr_ = NewManager({svc_.get(), rt_.MakeEnv().blocking, {}});
    // Opening the session posts through mgr_, so this has to come last.
    sid_ = Open();
  }
  // Forwarders are stopped first, then the manager goes before the service it points to. rt_
  // outlives both, being the first member declared.
  ~Tools() override {
    svc_->StopAll();
    mgr_.reset();
    svc_.reset();
  }

  // An empty sid leaves the session header out. For the user id, "-" leaves the header out while
  // an empty string still sends it with an empty value, so tests can tell absent from blank.
  mcp::StreamableHTTP::Answer Post(const std::string& body, const std::string& sid, const std::string& uid) {
    auto r = http::testing::MakeRequest("POST", "/mcp");
    r.headers.Add("Accept", "application/json, text/event-stream");
    r.headers.Add("Content-Type", "application/json");
    if (!sid.empty()) r.headers.Add("Mcp-Session-Id", sid);
    if (uid != "-") r.headers.Add("X-Nd-User-Id", uid);
    r.body = body;
    return http::testing::Run(mgr_->Transport().Serve(r));
  }
  // Does the initialize handshake without a session header and takes the new session's id from the
  // response headers; an answer without one gives an empty string.
  std::string Open() {
    auto a = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "",
                  "alice");
    for (const auto& [k, v] : a.headers)
      if (k == "Mcp-Session-Id") return v;
    return "";
  }
  // The result of a tools/call (uid "-" sends no user id).
  Json Call(const std::string& tool, const std::string& args, const std::string& uid = "alice",
            const std::string& sid = "") {
    // args is spliced in as raw JSON, so it must be a complete object, "{}" when there are no
    // arguments.
    auto a = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                      args + "}}",
                  sid.empty() ? sid_ : sid, uid);
    // A tool that refuses its work still answers 200 with a result; isError inside the result
    // marks the refusal.
    EXPECT_EQ(a.status, 200);
    // A JSON-RPC error has no result member. It is recorded as a test failure here, and the caller
    // gets null.
    if (!a.body || !a.body->contains("result")) {
      ADD_FAILURE() << tool << " " << args << ": " << (a.body ? json::Dump(*a.body) : "no body");
      return Json();
    }
    return (*a.body)["result"];
  }
  // The text of an error result; empty for a success.
  std::string Err(const std::string& tool, const std::string& args, const std::string& uid = "alice") {
    Json r = Call(tool, args, uid);
    // A success may omit isError, hence the default of false.
    if (!r.value("isError", false)) return "";
    // An error carries its text alone, with no structured content beside it.
    EXPECT_FALSE(r.contains("structuredContent"));
    return r["content"][0]["text"];
  }
  void Ok(const std::string& tool, const std::string& args) {
    Json r = Call(tool, args);
    // Compares the whole result as dumped text, which pins the text block to the same JSON as the
    // structured content.
    EXPECT_EQ(json::Dump(r), R"({"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true}})")
        << tool << " " << args;
  }
  // The default key, an empty protocol with port 0, matches every rule.
  Json Items(const std::string& key = R"({"protocol":"","port":0})") {
    return Call("get_forward", key)["structuredContent"]["items"];
  }
  // The one listed rule on that port, or null.
  Json Listed(const std::string& proto, uint64_t port) {
    // Several matches give null just as no match does, so protocol and port should single out one
    // rule.
    Json items = Items(Key(proto, port));
    return items.size() == 1 ? items[0] : Json();
  }
  bool WaitStatus(const std::string& proto, uint64_t port, const std::string& status) {
    // Rules start in the background, so the status is polled every 10 ms until the time limit
    // passes; false means it never showed the wanted status.
    auto deadline = std::chrono::steady_clock::now() + pf::test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Listed(proto, port).value("runtime_status", Json()) == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Reads the rule file afresh on each call. Text that does not parse becomes null, leaving the
  // caller's comparison to fail.
  Json Saved() {
    auto v = json::Parse(forward::test::ReadFile(ruleFile_));
    return v ? *v : Json();
  }

  // Stays the first member: ruleFile_ is computed from it, and it must outlive the service and the
  // manager.
  forward::test::Runtime rt_;
  fs::path ruleFile_;
  std::unique_ptr<forward::ForwardService> svc_;
  std::unique_ptr<Manager> mgr_;
  // The session Call falls back on when no other is passed.
  std::string sid_;
};

}  // namespace

// Each input is decoded and converted, then compared with the full record. The cases cover an
// absent enabled turning to null, an addr of "{}" passing through untouched, absent addr and port
// becoming "" and 0, an empty range_port becoming null, and a comment trimmed, or null when blank.
TEST(ToForwardItem, CopiesTheRuleAndLeavesTheRestEmpty) {
  struct Case {
    const char* input;
    const char* record;
  } cases[] = {
      {R"({"protocol":"tcp","lan_export":{"net_type":"SSH","addr":"3","port":22},"target_ingress":{"net_type":"NODREL","addr":"{}","port":80}})",
       R"({"enabled":null,"protocol":"tcp","is_range":false,"range_port":null,"runtime_status":null,"runtime_message":null,)"
       R"("last_error_at":"0001-01-01T00:00:00Z","user_id":"","multi_instance":false,"lan_export":{"net_type":"SSH","addr":"3","port":22},)"
       R"("target_ingress":{"net_type":"NODREL","addr":"{}","port":80},"comment":null,"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {R"({"enabled":false,"protocol":"udp","is_range":true,"range_port":[10,20],"user_id":"u","multi_instance":true,)"
       R"("lan_export":{"net_type":"WILDCARD_ADDR"},"target_ingress":{"net_type":"INTERFACE"},"comment":"  web \t"})",
       R"({"enabled":false,"protocol":"udp","is_range":true,"range_port":[10,20],"runtime_status":null,"runtime_message":null,)"
       R"("last_error_at":"0001-01-01T00:00:00Z","user_id":"u","multi_instance":true,"lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":0},)"
       R"("target_ingress":{"net_type":"INTERFACE","addr":"","port":0},"comment":"web","created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {R"({"enabled":true,"protocol":"tcp","range_port":[],"lan_export":{"net_type":"X"},"target_ingress":{"net_type":"Y"},"comment":"   "})",
       R"({"enabled":true,"protocol":"tcp","is_range":false,"range_port":null,"runtime_status":null,"runtime_message":null,)"
       R"("last_error_at":"0001-01-01T00:00:00Z","user_id":"","multi_instance":false,"lan_export":{"net_type":"X","addr":"","port":0},)"
       R"("target_ingress":{"net_type":"Y","addr":"","port":0},"comment":null,"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    ForwardItemInput in;
    // A failed decode ends the test here, since in would not hold the case's values.
    ASSERT_TRUE(mcp::Decode(J(c.input), in)) << c.input;
    // The expected text is parsed and dumped again, so both sides go through the same formatting.
    EXPECT_EQ(json::Dump(model::ToJson(toForwardItem(in))), json::Dump(J(c.record))) << c.input;
  }
}

// With the header repeated, the first value wins whatever the case of its name, so "bob" is taken
// over "carol". A missing or blank header both give an empty id.
TEST(RequestUID, FirstValueTrimmedAnyCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* uid;
  } cases[] = {
      {{}, ""},
      {{{"X-Nd-User-Id", " alice \t"}}, "alice"},
      {{{"x-nd-user-id", "bob"}, {"X-Nd-User-Id", "carol"}}, "bob"},
      {{{"X-ND-USER-ID", "   "}}, ""},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    EXPECT_EQ(requestUID(mcp::CallRequest{h, ""}), c.uid);
  }
}

// The "-" shows that listing needs no user id, unlike calling a tool.
TEST_F(Tools, ListedInNameOrderWithTheirDescriptions) {
  auto a = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", sid_, "-");
  const Json& tools = (*a.body)["result"]["tools"];
  std::vector<std::string> got;
  // Each tool is flattened to name, description and a " +out" mark when it declares an output
  // schema, so one comparison covers order, text and schema presence. get_forward, list_forwards
  // and list_ssh_items are expected without one.
  for (const auto& t : tools)
    got.push_back(t["name"].get<std::string>() + " " + t["description"].get<std::string>() +
                  (t.contains("outputSchema") ? " +out" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "create_forward 创建转发规则并启动。 +out",
                     "delete_forward 删除转发规则。 +out",
                     "get_forward 获取单条转发规则详情。",
                     "get_jvk_app_manifest_services 获取指定应用的 manifest 和服务端口信息。 +out",
                     "list_forwards 列出所有转发规则及运行状态。",
                     "list_jvk_app_ports 列出当前运行应用暴露的端口。 +out",
                     "list_jvk_apps 列出可用于创建转发的Ombrel应用。 +out",
                     "list_ssh_items 列出所有 SSH 配置。",
                     "lookup_forward_exports 获取可用出口信息。 +out",
                     "pretest_forward 预检测转发规则是否可创建。 +out",
                     "remove_ssh_item 删除 SSH 配置。 +out",
                     "save_ssh_item 保存或创建 SSH 配置，并校验 sshd 配置。 +out",
                     "set_forward_enabled 启用或禁用转发规则。 +out",
                     "test_forward_target 检测目标连通性。 +out",
                     "update_forward 更新已有转发规则。 +out",
                 }));
  // No cursor: the whole list fits in a single page.
  EXPECT_FALSE((*a.body)["result"].contains("nextCursor"));
}

TEST_F(Tools, TheUserIdGateComesAfterTheArgumentChecks) {
  uint16_t p = FreePorts({"127.0.0.1"});
  // Three forms of having no user: header absent, empty, and blank, which trims to empty.
  for (const char* uid : {"-", "", "  \t"}) {
    EXPECT_EQ(Err("create_forward", Rule(p, 9), uid), "not auth") << '"' << uid << '"';
    EXPECT_EQ(Err("list_forwards", "{}", uid), "not auth");
  }
  // The refused creates left no rule behind and did not keep the port.
  EXPECT_TRUE(Items().empty());
  EXPECT_TRUE(Bindable("127.0.0.1", p));

  // The same faulty arguments give the same message with and without a user, which is what proves
  // that validation comes before the user check.
  for (const char* uid : {"-", "alice"}) {
    EXPECT_TRUE(Err("delete_forward", R"({"protocol":"tcp"})", uid).starts_with("validating \"arguments\": "));
    EXPECT_EQ(Err("delete_forward", R"({"protocol":"tcp","Port":1})", uid),
              R"(validating "arguments": member "Port": additionalProperties: not allowed)");
  }
  // The schema's minimum of 0 rejects a negative port, while 0 itself passes and matches nothing
  // here without an error.
  EXPECT_EQ(Err("get_forward", R"({"protocol":"tcp","port":-1})"),
            R"(validating "arguments": member "port": minimum: -1 is less than 0)");
  EXPECT_EQ(Err("get_forward", R"({"protocol":"tcp","port":0})"), "");
  // 18446744073709551616 is 2^64, one above the uint64 maximum. It satisfies the schema's minimum,
  // so the refusal comes from the decoding step, and the message shows it as a floating-point
  // number.
  EXPECT_EQ(Err("get_forward", R"({"protocol":"tcp","port":18446744073709551616})"),
            "json: cannot unmarshal number 1.8446744073709552e+19 into field port of type uint64");
}

// With no rules, list_forwards answers null items but get_forward an empty array; clients see both
// shapes, so both are pinned.
TEST_F(Tools, ListAndGetWithoutRules) {
  EXPECT_EQ(json::Dump(Call("list_forwards", "{}")),
            R"({"content":[{"type":"text","text":"{\"items\":null}"}],"structuredContent":{"items":null}})");
  EXPECT_EQ(json::Dump(Call("get_forward", Key("tcp", 80))["structuredContent"]), R"({"items":[]})");
}

TEST_F(Tools, CreateForwardsAndListsTheRule) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  // A null enabled counts as enabled, and the spaces around the comment are trimmed.
  Ok("create_forward", Rule(p, echo.Port(), R"("enabled":null,"comment":" web ",)"));
  Json r = Listed("tcp", p);
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["comment"], "web");
  EXPECT_NE(r["created_at"], "0001-01-01T00:00:00Z");
  // create_forward may return before the rule is running, so the client connects after this wait.
  ASSERT_TRUE(WaitStatus("tcp", p, "running"));
  // The echo server puts its port and a colon before the reply, so the answer proves which target
  // was reached. The prefix length is passed along because the reply is that much longer than what
  // was sent.
  std::string prefix = std::to_string(echo.Port()) + ":";
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("hello", prefix.size()), prefix + "hello");
  EXPECT_EQ(Saved()[0]["lan_export"]["port"], p);

  // list_forwards shows the record as the registry holds it.
  Json listed = Call("list_forwards", "{}");
  EXPECT_EQ(listed["structuredContent"]["items"][0]["runtime_status"], "running");
  EXPECT_EQ(listed["content"][0]["text"], json::Dump(listed["structuredContent"]));

  // The same export again while it runs: the pretest's bind fails.
  EXPECT_TRUE(Err("create_forward", Rule(p, echo.Port())).starts_with("create TCP forwarder: "))
      << Err("create_forward", Rule(p, echo.Port()));
  // Port 0 is refused on create, though as a get_forward key it means any port.
  EXPECT_EQ(Err("create_forward", Rule(0, echo.Port())), "illegal port");
  // Protocol names are case-sensitive: "TCP" is not taken for "tcp".
  EXPECT_EQ(Err("pretest_forward", Rule(p, 1, "", "TCP")), "unsupported protocol: TCP");
  // None of the refused calls added a rule; the first one is still alone.
  EXPECT_EQ(Items().size(), 1u);
}

TEST_F(Tools, CreateDisabledBindsOnceAndKeepsTheRuleStopped) {
  uint16_t p = FreePorts({"127.0.0.1"});
  // A pretest answers ok for a free port, yet neither registers a rule nor writes the rule file.
  Ok("pretest_forward", Rule(p, 9));
  EXPECT_TRUE(Items().empty()) << "a pretest registers nothing";
  EXPECT_FALSE(fs::exists(ruleFile_));

  // A disabled rule is stored and listed as stopped, while its port stays free for others to bind.
  Ok("create_forward", Rule(p, 9, R"("enabled":false,)"));
  Json r = Listed("tcp", p);
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(r["runtime_status"], "stopped");
  EXPECT_TRUE(Bindable("127.0.0.1", p));
  EXPECT_EQ(Saved()[0]["enabled"], false);

  // The slot is taken even though nothing listens.
  EXPECT_EQ(Err("create_forward", Rule(p, 9)),
            fmt::format("forward already exists for port={} net_type=DOMAIN addr=127.0.0.1 protocol=tcp", p));
}

TEST_F(Tools, GetFiltersByWhatTheKeyGives) {
  // Asks for two adjacent ports, so p + 1 is usable too.
  uint16_t p = FreePorts({"127.0.0.1"}, 2);
  Ok("create_forward", Rule(p, 9, R"("enabled":false,)"));
  // The same port under UDP is a rule of its own and does not clash with the TCP one.
  Ok("create_forward", Rule(p, 9, R"("enabled":false,)", "udp"));
  Ok("create_forward", Rule(p + 1, 9, R"("enabled":false,)"));
  // The rules are tcp/p, udp/p and tcp/p+1. An empty protocol or port 0 matches anything, so tcp
  // with 0 finds two and "" with p finds two. Given fields compare exactly, so "TCP" and "domain"
  // find nothing.
  struct Case {
    std::string key;
    size_t n;
  } cases[] = {
      {Key("", 0), 3},
      {Key("tcp", 0), 2},
      {Key("tcp", p), 1},
      {Key("", p), 2},
      {Key("TCP", p), 0},
      {Key("tcp", p, R"(,"net_type":"DOMAIN","addr":"127.0.0.1")"), 1},
      {Key("tcp", p, R"(,"net_type":"domain")"), 0},
      {Key("", 0, R"(,"addr":"127.0.0.2")"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Items(c.key).size(), c.n) << c.key;
  // Within a key the TCP rule comes first.
  Json both = Items(Key("", p));
  EXPECT_EQ(both[0]["protocol"], "tcp");
  EXPECT_EQ(both[1]["protocol"], "udp");
}

TEST_F(Tools, UpdateReplacesTheWholeRule) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"}, 2);
  Ok("create_forward", Rule(p, echo.Port(), R"("enabled":false,"comment":"c",)"));
  // Kept to show below that the update changes the existing record instead of making a new one.
  std::string created = Listed("tcp", p)["created_at"];

  // forward alone: the rule of the same key, in place; the comment is gone
  // and an absent enabled enables it.
  Ok("update_forward", R"({"forward":)" + Rule(p, echo.Port()) + "}");
  Json r = Listed("tcp", p);
  EXPECT_EQ(r["created_at"], created);
  EXPECT_TRUE(r["comment"].is_null());
  EXPECT_EQ(r["enabled"], true);
  ASSERT_TRUE(WaitStatus("tcp", p, "running"));

  // A move needs the old port.
  EXPECT_EQ(Err("update_forward", R"({"forward":)" + Rule(p + 1, echo.Port()) + "}"),
            fmt::format("no forwarders found for protocol=tcp port={} net_type=DOMAIN addr=127.0.0.1", p + 1));
  // Just the old port is given; the old protocol and address are left out, and the rule is still
  // found.
  Ok("update_forward", fmt::format(R"({{"old_port":{},"forward":{}}})", p, Rule(p + 1, echo.Port())));
  EXPECT_TRUE(Listed("tcp", p).is_null());
  ASSERT_TRUE(WaitStatus("tcp", p + 1, "running"));
  std::string prefix = std::to_string(echo.Port()) + ":";
  EXPECT_EQ(Client("127.0.0.1", p + 1).RoundTrip("moved", prefix.size()), prefix + "moved");
  // Moving the rule releases the port it listened on before.
  EXPECT_TRUE(Bindable("127.0.0.1", p));
}

TEST_F(Tools, SetEnabledStopsAndStartsTheRule) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  // An unknown key has its own message here, unlike the one from update_forward.
  EXPECT_EQ(Err("set_forward_enabled", R"({"key":{"protocol":"tcp","port":1},"enabled":true})"), "forward not found");
  Ok("create_forward", Rule(p, echo.Port(), R"("comment":"keep",)"));
  ASSERT_TRUE(WaitStatus("tcp", p, "running"));

  Ok("set_forward_enabled", R"({"key":)" + Key("tcp", p) + R"(,"enabled":false})");
  Json r = Listed("tcp", p);
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(r["runtime_status"], "stopped");
  // Unlike update_forward, which replaces the whole rule, this changes enabled and keeps the rest.
  EXPECT_EQ(r["comment"], "keep");
  // Checked without a wait: the listener must be gone by the time the call returns.
  EXPECT_TRUE(Bindable("127.0.0.1", p));
  EXPECT_EQ(Saved()[0]["enabled"], false);

  // An empty protocol with port 0 resolves to the one rule there is.
  Ok("set_forward_enabled", R"({"key":)" + Key("", 0) + R"(,"enabled":true})");
  ASSERT_TRUE(WaitStatus("tcp", p, "running"));
  std::string prefix = std::to_string(echo.Port()) + ":";
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("again", prefix.size()), prefix + "again");
  EXPECT_EQ(Saved()[0]["enabled"], true);
}

TEST_F(Tools, DeleteResolvesTheKeyLikeTheRegistry) {
  uint16_t p = FreePorts({"127.0.0.1"});
  Ok("create_forward", Rule(p, 9, R"("enabled":false,)"));
  // A key with a net_type that does not match is answered with all its given fields; without
  // net_type the shorter message below is used.
  EXPECT_EQ(Err("delete_forward", Key("tcp", p, R"(,"net_type":"nodrel")")),
            fmt::format("no forwarders found for protocol=tcp port={} net_type=nodrel", p));
  // Port 0 is no wildcard for delete_forward, so a key without a port cannot remove a rule by
  // accident.
  EXPECT_EQ(Err("delete_forward", Key("tcp", 0)), "no tcp forwarders found for 0");
  EXPECT_EQ(Err("delete_forward", Key("udp", p)), fmt::format("no udp forwarders found for {}", p));
  EXPECT_EQ(Items().size(), 1u);
  Ok("delete_forward", Key("tcp", p));
  EXPECT_TRUE(Items().empty());
  // Deleting the last rule leaves an empty array in the file, not null.
  EXPECT_EQ(json::Dump(Saved()), "[]");
}

TEST_F(Tools, AChangeThatCannotBeSavedIsAnError) {
  EchoServer echo;
  uint16_t p = FreePorts({"127.0.0.1"});
  // The rule file's folder becomes a file: every save fails.
  fs::remove_all(rt_.Dir());
  { std::ofstream(rt_.Dir().string()) << "x"; }
  // The rule is registered and started before the save fails, and the error says so instead of
  // undoing it. A caller must not read this error as "nothing happened".
  std::string err = Err("create_forward", Rule(p, echo.Port()));
  EXPECT_TRUE(err.starts_with("the change is in effect until restart but could not be saved: ")) << err;
  // In effect: listed and forwarding.
  ASSERT_TRUE(WaitStatus("tcp", p, "running"));
  std::string prefix = std::to_string(echo.Port()) + ":";
  EXPECT_EQ(Client("127.0.0.1", p).RoundTrip("x", prefix.size()), prefix + "x");
  // Deleting behaves the same way: the rule is gone from the registry though the save failed.
  EXPECT_TRUE(Err("delete_forward", Key("tcp", p)).starts_with("the change is in effect until restart"));
  EXPECT_TRUE(Items().empty());
  // Turns the path back into a folder, so the fixture is torn down with its directory in place.
  fs::remove(rt_.Dir());
  fs::create_directories(rt_.Dir());
}

// Tool calls of several sessions and HTTP API calls at once leave the rule
// file holding exactly the rules the registry lists.
TEST_F(Tools, ConcurrentCallsLeaveTheRuleFileConsistent) {
  // Each worker owns a block of 5 of the 30 ports, base + w * 5 + i, so worker 2's rule 3 gets
  // base + 13 and no two workers touch the same rule.
  constexpr int kWorkers = 6, kRules = 5;
  uint16_t base = FreePorts({"127.0.0.1"}, kWorkers * kRules);
  ASSERT_NE(base, 0);
  pkginfo::App apps{pkginfo::AppSettings{}};  // not connected: no application route is called
  // The HTTP API shares svc_ with the manager, so both paths compete for one registry and one rule
  // file.
  server::Server api(*svc_, apps, rt_.MakeEnv().blocking);
  auto routes = api.Routes();
  ASSERT_TRUE(routes);

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Workers 0 and 3 go through the HTTP API; 1, 2, 4 and 5 use MCP, each in a session of its
      // own.
      bool viaMcp = w % 3 != 0;
      std::string sid = viaMcp ? Open() : "";
      for (int i = 0; i < kRules; ++i) {
        uint16_t port = static_cast<uint16_t>(base + w * kRules + i);
        if (viaMcp) {
          Call("create_forward", Rule(port, 9, R"("enabled":false,)"), "alice", sid);
          // Disabling a rule that is already disabled adds traffic without altering the expected
          // end state.
          if (i % 2 == 0)
            Call("set_forward_enabled", R"({"key":)" + Key("tcp", port) + R"(,"enabled":false})", "alice", sid);
          // Rules 0 and 3 of a block are deleted again, as in the HTTP branch below.
          if (i % 3 == 0) Call("delete_forward", Key("tcp", port), "alice", sid);
        } else {
          auto r = http::testing::MakeRequest("POST", "/forward");
          r.body = Rule(port, 9, R"("enabled":false,)");
          EXPECT_EQ(http::testing::Serve(*routes, r).status, 201);
          if (i % 3 == 0) {
            auto d = http::testing::MakeRequest("DELETE", "/forward/tcp/" + std::to_string(port));
            EXPECT_EQ(http::testing::Serve(*routes, d).status, 204);
          }
        }
        // HTTP workers have an empty sid, so this call runs in the fixture's shared session.
        Call("list_forwards", "{}", "alice", sid);
      }
    });
  }
  // The threads hold references to locals, and the final state is settled only once all have
  // finished.
  for (auto& t : workers) t.join();

  auto ports = [](const Json& items) {
    std::set<uint64_t> s;
    for (const auto& f : items) s.insert(f["lan_export"]["port"].get<uint64_t>());
    return s;
  };
  // Rules 1, 2 and 4 of each block survive, 18 ports in all.
  std::set<uint64_t> want;
  for (int w = 0; w < kWorkers; ++w)
    for (int i = 0; i < kRules; ++i)
      if (i % 3 != 0) want.insert(base + w * kRules + i);
  // Registry and file are compared as sets of ports, so the order in which workers finished does
  // not matter.
  EXPECT_EQ(ports(Items()), want);
  EXPECT_EQ(ports(Saved()), want);
}

}  // namespace pf::mcpserver::test
