// List preferences and stored SSH servers over HTTP: statuses, bodies and
// what reaches the database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "backend/server/test/control_fixture.h"
#include "backend/ssher/store.h"
#include "backend/ssher/test/sshd_fixture.h"

namespace pf::server::testing {
namespace {

// The initialiser runs before main and registers the environment, so the SSH server is set up
// before the first test. GoogleTest owns the object; the pointer exists only to have something to
// initialise.
[[maybe_unused]] auto* const sshdEnv = ::testing::AddGlobalTestEnvironment(new ssher::test::SshdEnvironment);

// The timestamp shown for a preference that has no row yet.
constexpr std::string_view kZero = "0001-01-01T00:00:00Z";

// The answer for a user who has saved nothing: id 0 and zero timestamps tell it apart from a
// stored row. Doubled braces are literal braces to fmt.
std::string Default(std::string_view uid) {
  return fmt::format(R"({{"id":0,"CreatedAt":"{0}","UpdatedAt":"{0}","DeletedAt":null,"user_id":"{1}",)"
                     R"("sort_field":"created_at","sort_order":"desc"}})"
                     "\n",
                     kZero, uid);
}

// A parse failure is recorded with the text, and the test continues with a default Json.
Json Body(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : Json();
}

using Headers = std::vector<std::pair<std::string, std::string>>;
// The blanks around the name are deliberate: answers must hold "bob", so the header is trimmed
// before use.
const Headers kBob = {{"X-Nd-User-Id", " bob "}};

TEST_F(ControlRoutes, SortPreferenceDefaultsAndSaves) {
  // A missing header and one of blanks alone both mean the empty user, who may read the defaults
  // but not save.
  for (auto h : {Headers{}, Headers{{"X-Nd-User-Id", "  "}}}) {
    auto a = Do("GET", "/forward/preferences/sort", "", h);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, Default(""));
  }
  EXPECT_EQ(Do("GET", "/forward/preferences/sort", "", kBob).body, Default("bob"));
  // Reading the defaults stores nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM forward_list_preferences"), 0);

  // The body is broken as well, so this answer shows that the user is checked before the body is
  // decoded.
  auto missing = Do("PUT", "/forward/preferences/sort", "{broken");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "missing X-Nd-User-Id\n");

  auto saved =
      Do("PUT", "/forward/preferences/sort", R"({"sort_field":"  TARGET ","sort_order":" Asc ","id":7})", kBob);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.contentType, "application/json");
  Json p = Body(saved.body);
  // The first row of a fresh table; the id 7 sent in the body has no effect.
  EXPECT_EQ(p["id"], 1);
  EXPECT_EQ(p["user_id"], "bob");
  // Trimmed and lower-cased: "  TARGET " becomes "target" and " Asc " becomes "asc".
  EXPECT_EQ(p["sort_field"], "target");
  EXPECT_EQ(p["sort_order"], "asc");
  EXPECT_NE(p["CreatedAt"], std::string(kZero));
  EXPECT_EQ(Do("GET", "/forward/preferences/sort", "", kBob).body, saved.body);

  // Saves change the one row in place; what is not recognised takes the default.
  using Case = std::tuple<std::string, std::string, std::string>;
  // A save replaces both fields and does not merge with the row. The first body names an unknown
  // field and no order, so the stored target and asc turn into created_at and desc. In the last
  // one the text after the JSON value is ignored.
  for (auto [body, field, order] : std::vector<Case>{{R"({"sort_field":"updated_at"})", "created_at", "desc"},
                                                     {R"({"sort_field":"Name","sort_order":"ASC"})", "name", "asc"},
                                                     {"{}", "created_at", "desc"},
                                                     {R"({"sort_field":"comment"} trailing)", "comment", "desc"}}) {
    Json q = Body(Do("PUT", "/forward/preferences/sort", body, kBob).body);
    EXPECT_EQ(q["id"], 1) << body;
    EXPECT_EQ(q["sort_field"], field) << body;
    EXPECT_EQ(q["sort_order"], order) << body;
    // The update keeps the time of the first save.
    EXPECT_EQ(q["CreatedAt"], p["CreatedAt"]);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM forward_list_preferences"), 1);
}

TEST_F(ControlRoutes, SortPreferenceBadBodiesChangeNothing) {
  ASSERT_EQ(Do("PUT", "/forward/preferences/sort", R"({"sort_field":"name"})", kBob).status, 200);
  const std::string before = Do("GET", "/forward/preferences/sort", "", kBob).body;
  // Valid JSON with a known field, so only its size can be the reason for refusal. The filler
  // alone is 10 MiB, and the rest takes the body past that.
  std::string huge = R"({"sort_field":"target","x":")" + std::string(10 << 20, 'a') + R"("})";
  for (const std::string& body :
       {std::string("[]"), std::string(R"("text")"), std::string("not json"), std::string(R"({"sort_field":1})"),
        std::string(R"([{"sort_field":"target"}])"), huge}) {
    auto a = Do("PUT", "/forward/preferences/sort", body, kBob);
    EXPECT_EQ(a.status, 400) << body.substr(0, 40);
    EXPECT_EQ(a.body, "invalid request body\n");
  }
  // Equal bytes include UpdatedAt, so the refused saves did not even touch the row.
  EXPECT_EQ(Do("GET", "/forward/preferences/sort", "", kBob).body, before);
}

TEST_F(ControlRoutes, SortPreferenceStoredByOtherMeansIsNormalisedOnce) {
  const Time t = Time::FromUnix(1700000000, 0, 0);
  // Written straight to the table, because the route would never store ' Name' or 'ASC' in this
  // form.
  auto r = db::DB().Exec(
      "INSERT INTO forward_list_preferences (created_at, updated_at, user_id, sort_field, sort_order) "
      "VALUES (?, ?, 'carol', ' Name', 'ASC')",
      {t, t});
  ASSERT_TRUE(r) << r.error().Text();
  const Headers carol = {{"X-Nd-User-Id", "carol"}};
  Json first = Body(Do("GET", "/forward/preferences/sort", "", carol).body);
  EXPECT_EQ(first["sort_field"], "name");
  EXPECT_EQ(first["sort_order"], "asc");
  // Both times started as t, so a difference means that this GET wrote the cleaned values back to
  // the row.
  EXPECT_NE(first["UpdatedAt"], first["CreatedAt"]);
  Json second = Body(Do("GET", "/forward/preferences/sort", "", carol).body);
  // The row is already clean, so the second read leaves it alone and UpdatedAt stays the same.
  EXPECT_EQ(second, first);
  EXPECT_EQ(Count("SELECT count(*) FROM forward_list_preferences WHERE sort_field = 'name' AND sort_order = 'asc'"), 1);
}

TEST_F(ControlRoutes, SortPreferenceFirstSavesOfOneUserLeaveOneRow) {
  // Do builds the server at its first call without a lock, so that has to happen before the
  // threads start. The request has no user and leaves no row.
  Do("GET", "/forward/preferences/sort");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&, i] {
      auto a = Do("PUT", "/forward/preferences/sort", i % 2 ? R"({"sort_field":"name"})" : R"({"sort_field":"target"})",
                  {{"X-Nd-User-Id", "racer"}});
      if (a.status == 200) ++ok;
    });
  for (auto& t : ts) t.join();
  // Racing to create the row must not cost a save: each of the 20 succeeds, whether it inserts or
  // updates.
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(Count("SELECT count(*) FROM forward_list_preferences WHERE user_id = 'racer'"), 1);
}

// SSH servers -------------------------------------------------------------------

std::string Item(const std::string& more = "") {
  // Extra members go after the fixed ones and must start with a comma. A key given twice takes its
  // later value, which is how a test overrides the user.
  return R"({"user_id":"u1","user":"admin","value":"hunter2-secret","stype":"DIRECT_PSWD",)"
         R"("server_ip":"192.0.2.10","server_port":22)" +
         more + "}";
}

TEST_F(ControlRoutes, SSHSaveAnswersTheCheckBeforeItStores) {
  // The check captures this by reference, so the verdict can change between requests although the
  // server copied deps at the first one.
  std::optional<ssher::SSHValidationError> verdict;
  int checks = 0;
  deps.checkSSHDConfig = [&](model::SSHItem si) -> asio::awaitable<ssher::SSHDCheck> {
    ++checks;
    EXPECT_EQ(si.Value, "hunter2-secret");
    co_return ssher::SSHDCheck{std::nullopt, verdict};
  };
  ssher::SSHDConfigCheckResult details{"sshd -T", "no", "yes", {{"AllowTcpForwarding", "yes", "no", "yes", "d"}}};
  struct Case {
    std::string code;
    int status;
    bool details;
  };
  // An invalid sshd configuration is 422, a failure to reach or check the server is 502, and an
  // unknown code falls to 500.
  for (const auto& c : {Case{"SSHD_CONFIG_INVALID", 422, true}, Case{"SSH_CONNECTION_FAILED", 502, false},
                        Case{"SSHD_CHECK_UNAVAILABLE", 502, false}, Case{"SOMETHING_ELSE", 500, false}}) {
    verdict = ssher::SSHValidationError{c.code, "msg " + c.code, c.details ? std::optional(details) : std::nullopt,
                                        Error("cause")};
    auto a = Do("POST", "/ssh", Item());
    EXPECT_EQ(a.status, c.status) << c.code;
    EXPECT_EQ(a.contentType, "application/json");
    Json b = Body(a.body);
    EXPECT_EQ(b["code"], c.code);
    EXPECT_EQ(b["message"], "msg " + c.code);
    // The member is absent, not null, when the check gives no details.
    EXPECT_EQ(b.contains("details"), c.details);
    if (c.details) {
      EXPECT_EQ(b["details"]["missing_items"][0]["key"], "AllowTcpForwarding");
    }
  }
  // A refused item leaves no row, whichever code refused it.
  EXPECT_EQ(Count("SELECT count(*) FROM ssh_items"), 0);

  verdict.reset();
  auto saved = Do("POST", "/ssh", Item());
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "");
  auto list = Do("GET", "/ssh");
  EXPECT_EQ(list.status, 200);
  // The list is JSON but is sent without a content type.
  EXPECT_EQ(list.contentType, "");
  Json items = Body(list.body);
  ASSERT_EQ(items.size(), 1u);
  // The list blanks the credential and the user id, though the item was posted with both.
  EXPECT_EQ(items[0]["value"], "");
  EXPECT_EQ(items[0]["user_id"], "");
  EXPECT_EQ(items[0]["user"], "admin");
  // Searches the raw text, so the credential would be found under another key as well.
  EXPECT_EQ(list.body.find("hunter2"), std::string::npos);
  const uint64_t id = items[0]["id"];

  // A stored id rewrites that row.
  ASSERT_EQ(Do("POST", "/ssh", Item(R"(,"id":)" + std::to_string(id) + R"(,"user":"ops")")).status, 200);
  items = Body(Do("GET", "/ssh").body);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["user"], "ops");
  // Read from the store, since the list hides the credential. It needs the same settings as the
  // server, whose key file lies in the test's folder.
  auto stored = ssher::GetSSHItem(std::to_string(id), ssh);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Value, "hunter2-secret");
  // Four refusals, one save and one rewrite: changing a stored item goes through the check again.
  EXPECT_EQ(checks, 6);
}

TEST_F(ControlRoutes, SSHSaveFailureIsAnError) {
  // An empty result carries no error and no verdict, so the request goes on to the save, whose
  // error is the one answered.
  deps.checkSSHDConfig = [](model::SSHItem) -> asio::awaitable<ssher::SSHDCheck> { co_return ssher::SSHDCheck{}; };
  deps.saveSSHConfig = [](const model::SSHItem&) -> Status { return Fail("database is locked"); };
  auto a = Do("POST", "/ssh", Item());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "database is locked\n");
}

TEST_F(ControlRoutes, SSHDecodeFailuresKeepTheCredentialOut) {
  int checks = 0;
  deps.checkSSHDConfig = [&](model::SSHItem) -> asio::awaitable<ssher::SSHDCheck> {
    ++checks;
    co_return ssher::SSHDCheck{};
  };
  LogLines logs;
  // In order: a raw newline inside a string, a port given as a string, a body cut short, a
  // credential given as a number, an array, and a whole object followed by an open brace and 2 MiB
  // of blanks.
  for (const std::string& body :
       {std::string(R"({"user":"a","value":"hunter2)") + "\n-----BEGIN KEY-----\"}",
        std::string(R"({"value":"hunter2","server_port":"22"})"), std::string(R"({"value":"hunter2",)"),
        std::string(R"({"user":"a","value":2718281828})"), std::string("[1,2]"),
        std::string(R"({"value":"hunter2"} {)") + std::string(2 << 20, ' ')}) {
    auto a = Do("POST", "/ssh", body);
    EXPECT_EQ(a.status, 500) << body.substr(0, 40);
    EXPECT_EQ(a.body.find("hunter2"), std::string::npos) << a.body;
    // Decode errors elsewhere quote the offending number, as in "cannot unmarshal number 7"; here
    // the number is the credential and must not appear.
    EXPECT_EQ(a.body.find("2718281828"), std::string::npos) << a.body;
    EXPECT_FALSE(a.body.empty());
  }
  EXPECT_TRUE(logs.Has("decode save ssh item"));
  EXPECT_FALSE(logs.Has("hunter2")) << logs.All();
  EXPECT_FALSE(logs.Has("2718281828")) << logs.All();
  // Decoding comes first, so none of these bodies led to a connection.
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ssh_items"), 0);
}

// Items the sshd check cannot log in with fail it, against a real server,
// and are not stored.
TEST_F(ControlRoutes, SSHBadItemsFailTheRealCheck) {
  auto& sshd = ssher::test::TestSshd::Get();
  const std::string user = sshd.User(), pw = sshd.Password(), port = std::to_string(sshd.Port());
  auto item = [&](std::string u, std::string stype, std::string ip, std::string p) {
    // The port is parsed from its text so that it is sent as a JSON number, including 70000, which
    // is above the highest port, 65535.
    Json j = {{"user", u}, {"value", pw}, {"stype", stype}, {"server_ip", ip}, {"server_port", Json::parse(p)}};
    return json::Dump(j);
  };
  LogLines logs;
  // Each item spoils one thing and keeps the running server's real values for the rest, so the
  // failure comes from that one thing.
  for (const std::string& body : {
           item(user, "DIRECT_PSWD", "127.0.0.1", std::to_string(ssher::test::FreePort())),  // closed port
           item(user, "DIRECT_PSWD", "", port),
           item(user, "DIRECT_PSWD", "bad host", port),
           item(user, "DIRECT_PSWD", "127.0.0.1:" + port, port),
           item(user, "DIRECT_PSWD", std::string(300, 'a'), port),
           item(user, "DIRECT_PSWD", "127.0.0.1", "0"),
           item(user, "DIRECT_PSWD", "127.0.0.1", "70000"),
           item("", "DIRECT_PSWD", "127.0.0.1", port),
           item(user, "TELNET", "127.0.0.1", port),
       }) {
    auto a = Do("POST", "/ssh", body);
    // Bad input and an unreachable server look the same to the client: one status, one code and a
    // general message.
    EXPECT_EQ(a.status, 502) << body;
    Json b = Body(a.body);
    EXPECT_EQ(b["code"], "SSH_CONNECTION_FAILED") << body;
    EXPECT_EQ(b["message"], "Failed to connect to the SSH server.");
    EXPECT_FALSE(b.contains("details"));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM ssh_items"), 0);
  // The real password was in each item sent.
  EXPECT_FALSE(logs.Has(pw));
}

TEST_F(ControlRoutes, SSHListAndRemove) {
  auto empty = Do("GET", "/ssh");
  EXPECT_EQ(empty.status, 200);
  // No servers is an empty array, not null.
  EXPECT_EQ(empty.body, "[]\n");
  // Storing the same server twice makes two rows; equal fields are not merged.
  StoreServer();
  StoreServer();
  Json items = Body(Do("GET", "/ssh").body);
  ASSERT_EQ(items.size(), 2u);
  const std::string first = std::to_string(items[0]["id"].get<uint64_t>());
  // Removing an id that is unknown, not a number or negative answers like a real removal. Only the
  // last id matches a row, so one of the two must remain.
  for (const std::string& id : std::vector<std::string>{"999", "abc", "-1", first}) {
    auto a = Do("DELETE", "/ssh/" + id);
    EXPECT_EQ(a.status, 200) << id;
    EXPECT_EQ(a.body, "");
  }
  items = Body(Do("GET", "/ssh").body);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(std::to_string(items[0]["id"].get<uint64_t>()), first);
  // A known path with a method it has no route for is 404, not 405.
  EXPECT_EQ(Do("PUT", "/ssh").status, 404);
  EXPECT_EQ(Do("DELETE", "/ssh").status, 404);
}

}  // namespace
}  // namespace pf::server::testing
