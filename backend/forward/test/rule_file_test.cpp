// The rule file: layouts, migrations with backups, failures that lose nothing.
#include "backend/forward/rule_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <random>
#include <regex>

#include "backend/forward/test/fixture.h"

namespace pf::forward::test {
namespace {

// Runs loads, migrations, normalisation and saves of the rule file through ForwardService, on real
// files and with fake forwarders that record their starts. The usual path is to write a file,
// build a service on the Env, load, perhaps change a rule, and then compare three things: the
// registered rules, the bytes or records of the file, and the backups. Several services in one
// test may share the fixture's Env, so that a later one reads what an earlier one left. Where a
// fresh rule file or backup folder is needed, the test makes a further Runtime.
class RuleFile : public ::testing::Test {
 protected:
  // Building env calls Wired, which uses both rt and fakes, so those two have to be constructed
  // first; C++ takes that order from the member declarations, not from this list.
  RuleFile() : env(Wired(rt.MakeEnv())) {}
  // Fake forwarders, and legacy layouts listen on eth7.
  Env Wired(Env e) {
    e = fakes.Wire(std::move(e));
    // Fixed names keep the results independent of the host's own interfaces. MigratedRecords
    // relies on the order: its legacy record is expected on eth7, the first name, not on eth8.
    e.deps.hostInterfaceNames = [] {
      return Result<std::vector<std::string>>(std::vector<std::string>{"eth7", "eth8"});
    };
    return e;
  }
  // Looks a backup up by the end of its name, since the date and time in the middle are not known
  // to the test. Should several backups share a reason, the first one that Backups lists is
  // returned. The fallback text equals none of the contents the tests write, so a missing copy
  // fails the comparison.
  std::string Backup(std::string_view reason) {
    for (const auto& p : Backups(env.opts.backupDir))
      if (p.filename().string().ends_with("-" + std::string(reason) + ".json")) return ReadFile(p);
    return "<none>";
  }

  // Declared first, so that it is destroyed last and still exists while the runtime and the fakes
  // are torn down.
  LogCapture logs;
  Runtime rt;
  FakeFactories fakes;
  // Has to stay below rt and fakes, from which it is built.
  Env env;
};

// One complete record in compact form, with a known set of fields and both times, so that it loads
// without migration once the state is filled in. Tests edit it by searching for exact substrings
// such as the export port, so adding spaces or reordering the two ports would break them.
constexpr const char* kFull =
    R"({"enabled":true,"protocol":"tcp","lan_export":{"net_type":"INTERFACE","addr":"eth0","port":80},)"
    R"("target_ingress":{"net_type":"OTHER","addr":"h","port":81},"runtime_status":"%s",)"
    R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:06Z"})";

// Fills in the state by replacing the two characters of the placeholder; no printf formatting is
// involved. Full("paused") gives a record whose runtime_status is paused. If the placeholder were
// missing, find would return npos and replace would throw.
std::string Full(std::string_view state) {
  std::string s = kFull;
  s.replace(s.find("%s"), 2, state);
  return s;
}

// Each row goes through the same checks: result of the load, number of rules, backup and final
// file content. The rows cover each layout, the limits of each parser, and the difference between
// a file that fails as a whole and one where a single record does not decode.
TEST_F(RuleFile, LoadTable) {
  // Has neither time, while onlyCreated below lacks just the update time. The two differ in
  // protocol, so both can register on the same wildcard export port 80 and the row expects two
  // records.
  const std::string noTimes = R"({"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"*","port":80},)"
                              R"("target_ingress":{"net_type":"OTHER","addr":"h","port":81}})";
  // The creation time carries a fraction and an offset from UTC, so the row also needs the time
  // parser to accept both forms.
  const std::string onlyCreated =
      R"({"protocol":"udp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"*","port":80},)"
      R"("target_ingress":{"net_type":"OTHER","addr":"h","port":81},"created_at":"2023-05-06T07:08:09.5+02:00"})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    size_t records;
    std::string reason;  // backup reason, "" for none
    // True: the file must parse as JSON with the expected number of records. False: its bytes must
    // equal the content given, for successful and failed loads alike.
    bool rewritten;
    std::string err;  // prefix of the error, "" for success
  } cases[] = {
      {"missing", std::nullopt, 0, "", false, ""},
      {"empty", "", 0, "", false, ""},
      {"blank", " \n\t ", 0, "", false, ""},
      {"empty array", "[]", 0, "", false, ""},
      {"null", "null", 0, "", false, ""},
      {"current", "[" + Full("running") + "]", 1, "", false, ""},
      {"missing times", "[" + noTimes + "," + onlyCreated + "]", 2, "v3-timestamp-migration", true, ""},
      {"unknown state", "[" + Full("paused") + "]", 1, "v3-timestamp-migration", true, ""},
      {"v2",
       R"([{"protocol":"tcp","user_id":"u1","multi_instance":true,"local_addr":"x","local_port":80,)"
       R"("target_addr":"10.0.0.9","target_port":"8080"}])",
       1, "v2-migration", true, ""},
      {"v1",
       R"([{"protocol":"udp","local_port":53,"target":"1.1.1.1:5353"},{"PROTOCOL":"tcp","Local_Port":22,"target":":2222"}])",
       2, "v1-migration", true, ""},
      {"v1 bracketed ipv6", R"([{"protocol":"tcp","local_port":80,"target":"[::1]:80"}])", 0, "", false,
       "unsupported forward config format"},
      {"v1 host only", R"([{"protocol":"tcp","local_port":80,"target":"host"}])", 0, "", false,
       "unsupported forward config format"},
      {"v2 bad port", R"([{"protocol":"tcp","local_port":80,"target_addr":"h","target_port":"x"}])", 0, "", false,
       "unsupported forward config format"},
      {"record without export", R"([{"protocol":"tcp"}])", 0, "", false, "unsupported forward config format"},
      {"not json", "{oops", 0, "", false, "unsupported forward config format"},
      {"wrong type", R"([{"protocol":"tcp","lan_export":{"port":-1}}])", 0, "", false,
       "unsupported forward config format"},
      // Every parse failure is a decode error, never an exception.
      {"number out of range",
       "[" + std::string(kFull).replace(std::string(kFull).find("\"port\":80"), 9, "\"port\":1e400") + "]", 0, "",
       false, "unsupported forward config format"},
      {"nesting past 64", std::string(65, '[') + std::string(65, ']'), 0, "", false,
       "unsupported forward config format"},
      // One record that does not decode takes no other with it.
      {"one record without target", "[" + Full("running") + R"(,{"protocol":"udp","target_ingress":null}])", 1, "",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rule file and backup folder of its own for each row; otherwise backups from earlier rows
    // would spoil the counts below.
    Runtime local;
    Env e = Wired(local.MakeEnv());
    if (c.content) WriteFile(e.opts.ruleFile, *c.content);
    ForwardService svc(e);
    auto st = svc.LoadForwardsFromFile();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // A failed ASSERT leaves the whole test function, so later rows do not run. It is needed
      // here because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.err)) << st.error().Text();
    }
    // An empty registry gives no value instead of an empty list, so that case is counted as zero.
    auto listed = svc.ListAllForwarders();
    EXPECT_EQ(listed ? listed->size() : 0, c.records);
    auto backups = Backups(e.opts.backupDir);
    if (c.reason.empty()) {
      EXPECT_TRUE(backups.empty());
    } else {
      ASSERT_EQ(backups.size(), 1u);
      // The whole name has to match: date, time, nine digits of fraction, then the reason. For
      // instance forward-20240102-030405.000000001-v2-migration.json fits the v2 row. The reason
      // is inserted into the pattern unescaped, which works because the reasons hold only letters,
      // digits and hyphens.
      EXPECT_TRUE(std::regex_match(backups[0].filename().string(),
                                   std::regex(R"(forward-\d{8}-\d{6}\.\d{9}-)" + c.reason + R"(\.json)")))
          << backups[0];
      EXPECT_EQ(ReadFile(backups[0]), *c.content) << "the backup is the old file, whole";
    }
    // Three endings are possible: a missing file is not created by loading, a migrated file is
    // replaced, and any other file keeps its exact bytes, even when it is blank or broken.
    if (!c.content) {
      EXPECT_FALSE(fs::exists(e.opts.ruleFile));
    } else if (c.rewritten) {
      // Only the count is compared here, as migration adds times that the table cannot predict;
      // MigratedRecords looks at the fields.
      Json file = Json::parse(ReadFile(e.opts.ruleFile));
      EXPECT_EQ(file.size(), c.records);
    } else {
      EXPECT_EQ(ReadFile(e.opts.ruleFile), *c.content) << "left exactly as it was";
    }
  }
}

// Follows one v2 record field by field. The old local_addr is dropped in favour of the first
// interface name, and the target port, a string with a plus sign, becomes the number 8080.
TEST_F(RuleFile, MigratedRecords) {
  WriteFile(env.opts.ruleFile,
            R"([{"protocol":"tcp","user_id":"u1","multi_instance":true,"local_addr":"x","local_port":80,)"
            R"("target_addr":"10.0.0.9","target_port":"+8080"}])");
  {
    ForwardService svc(env);
    ASSERT_TRUE(svc.LoadForwardsFromFile());
    // Snapshot is taken once, so that all the checks below look at the same state of the record.
    auto f = (*svc.ListAllForwarders())[0]->Snapshot();
    EXPECT_EQ(f.LanExport, (model::LanExport{"INTERFACE", "eth7", 80}));
    EXPECT_EQ(f.TargetIngress, (model::TargetIngress{"OTHER", "10.0.0.9", 8080}));
    EXPECT_EQ(f.UserID, "u1");
    EXPECT_TRUE(f.MultiInstance);
    // The old record has no enabled field; migration yields an enabled rule, which is why a start
    // is expected below.
    EXPECT_TRUE(f.Enabled.Value);
    EXPECT_FALSE(f.CreatedAt.IsZero());
    // Equal times show that both were filled from one moment, or one from the other, and not from
    // two separate clock readings.
    EXPECT_EQ(f.CreatedAt, f.UpdatedAt);
    EXPECT_EQ(fakes.made[0]->starts, 1) << "an enabled rule starts at load";
  }
  // The rewritten file is the current layout and loads without migration.
  Runtime again;
  // The first backup folder already holds the copy made by the v2 migration. A separate Runtime
  // has an empty one, so any file found there must come from the second load.
  Env e2 = Wired(again.MakeEnv());
  // Copied before the second service loads, as that service works on the paths of e2 and not on
  // those of the fixture.
  fs::copy_file(env.opts.ruleFile, e2.opts.ruleFile);
  ForwardService svc2(e2);
  ASSERT_TRUE(svc2.LoadForwardsFromFile());
  EXPECT_TRUE(Backups(e2.opts.backupDir).empty());
}

// Three items, three paths: the first is already in order, the second has an unknown state, the
// third lacks its update time. The first call must return true because of the last two, and the
// second call false because nothing is left to change.
TEST_F(RuleFile, NormalisationKeepsKnownStatesAndFillsTimes) {
  std::vector<model::ForwardItem> items(3);
  items[0].RuntimeStatus = kits::Optional<std::string>::Some("port_occupied");
  items[0].RuntimeMessage = kits::Optional<std::string>::Some("export port 1 is occupied, waiting for release");
  items[0].LastErrorAt = Time::FromUnix(100, 0);
  // Both times are set so that this item gives normalisation nothing to fill in.
  items[0].CreatedAt = items[0].UpdatedAt = Time::FromUnix(50, 0);
  items[1] = items[0];
  // Only the value changes; Exists stays true from the copy. The capital letter makes the state
  // unknown, so matching is case-sensitive, and the message and error time that belonged to the
  // state are expected to go with it.
  items[1].RuntimeStatus.Value = "Running";
  items[2].CreatedAt = Time::FromUnix(70, 5);
  EXPECT_TRUE(NormalizeForwardItems(items));
  EXPECT_EQ(items[0].RuntimeMessage.Value, "export port 1 is occupied, waiting for release");
  EXPECT_EQ(items[0].LastErrorAt, Time::FromUnix(100, 0));
  EXPECT_FALSE(items[1].RuntimeStatus.Exists);
  EXPECT_FALSE(items[1].RuntimeMessage.Exists);
  EXPECT_TRUE(items[1].LastErrorAt.IsZero());
  // The missing update time is taken from the creation time, down to the 5 nanoseconds, and not
  // from the clock.
  EXPECT_EQ(items[2].UpdatedAt, Time::FromUnix(70, 5));
  EXPECT_FALSE(NormalizeForwardItems(items)) << "normalising twice changes nothing";
}

// Old layouts name no interface, so migration has to ask the host for one. Both ways this can go
// wrong are tried on the same file: an empty list and a failed lookup. The second load depends on
// the first failure having left the file in its old layout.
TEST_F(RuleFile, LegacyLayoutWithoutInterface) {
  WriteFile(env.opts.ruleFile, R"([{"protocol":"tcp","local_port":80,"target":"h:1"}])");
  {
    // A copy, so that the empty interface list does not reach the Env used further down.
    Env e = env;
    e.deps.hostInterfaceNames = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    ForwardService svc(e);
    EXPECT_EQ(svc.LoadForwardsFromFile().error().Text(), "no available interface");
  }
  Env e = env;
  e.deps.hostInterfaceNames = [] { return Result<std::vector<std::string>>(Fail("netlink: boom")); };
  ForwardService svc(e);
  // The lookup's own text must survive behind the prefix, so that the cause can be read from the
  // load error.
  EXPECT_EQ(svc.LoadForwardsFromFile().error().Text(), "get interfaces failed: netlink: boom");
}

// A target is split at a single colon. An empty host is accepted, as in the v1 row with target
// :2222, while a:b:c has too many parts; a bracketed IPv6 address contains extra colons as well.
// For h:x the split works and the port fails, which gives a different error.
TEST_F(RuleFile, SplitLegacyTarget) {
  EXPECT_EQ(*SplitLegacyTarget("h:80"), (std::pair<std::string, uint64_t>{"h", 80}));
  EXPECT_EQ(*SplitLegacyTarget(":80"), (std::pair<std::string, uint64_t>{"", 80}));
  EXPECT_EQ(SplitLegacyTarget("a:b:c").error().Text(), "parse legacy target failed: a:b:c");
  // Only the prefix is compared, since the rest is the number parser's own wording.
  EXPECT_TRUE(SplitLegacyTarget("h:x").error().Text().starts_with("parse legacy target port failed: "));
}

// A failed load leaves the service usable, but its first save would overwrite the only copy of the
// broken text. The sequence checks that the copy exists after the first change and that a second
// change does not add another.
TEST_F(RuleFile, UndecodableFileIsKeptBeforeFirstSave) {
  WriteFile(env.opts.ruleFile, "{oops");
  ForwardService svc(env);
  ASSERT_FALSE(svc.LoadForwardsFromFile());
  EXPECT_EQ(ReadFile(env.opts.ruleFile), "{oops");
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  // Registering saves the file, so by now the old text is gone from the rule path and can be found
  // only in the backup.
  EXPECT_EQ(Backup(kReasonLoadFailure), "{oops");
  // The new file holds the registered rule alone, because nothing could be taken over from the
  // broken one.
  EXPECT_EQ(Json::parse(ReadFile(env.opts.ruleFile)).size(), 1u);
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 81)));
  EXPECT_EQ(Backups(env.opts.backupDir).size(), 1u) << "kept once";
}

// The counterpart of the previous test: here the old content cannot be copied, so going on would
// risk losing it, and changes are refused.
TEST_F(RuleFile, UnreadableFileRefusesChanges) {
  // A folder in place of the file cannot be read, nor copied aside.
  fs::create_directories(env.opts.ruleFile);
  ForwardService svc(env);
  auto st = svc.LoadForwardsFromFile();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("read forward config failed: ")) << st.error().Text();
  st = svc.RegisterForwarder(Rule("tcp", 80));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("the rule file could not be loaded nor kept")) << st.error().Text();
  // Tells a refusal from a failed save. After a failed save the rule would be registered and
  // listed; here the registry must still be empty.
  EXPECT_FALSE(svc.ListAllForwarders().has_value()) << "refused before any change";
  EXPECT_FALSE(svc.StopForwarders("tcp", 80, "", ""));
}

// Covers records that decode but that the registry turns down: an exact duplicate and a protocol
// in capitals. They do not run, yet a later save must not drop them.
TEST_F(RuleFile, UnregisteredRecordsAreWrittenBack) {
  const std::string dup = Full("running");
  std::string caps = Full("running");
  // The 5 counts the quotes around tcp. The quotes matter, as the search should hit the value of
  // the protocol field.
  caps.replace(caps.find("\"tcp\""), 5, "\"TCP\"");
  // Nine characters cover the quoted name, the colon and the two digits. This hits the export,
  // since the target's port is 81. With port 90 the record no longer collides with the first one,
  // so only its protocol can be the cause of its refusal.
  caps.replace(caps.find("\"port\":80"), 9, "\"port\":90");
  WriteFile(env.opts.ruleFile, "[" + dup + "," + dup + "," + caps + "]");
  ForwardService svc(env);
  ASSERT_TRUE(svc.LoadForwardsFromFile());
  EXPECT_EQ(svc.ListAllForwarders()->size(), 1u);
  EXPECT_EQ(logs.Count("failed to register forward during load"), 2u);
  ASSERT_TRUE(svc.RegisterForwarder(Rule("udp", 80)));
  Json file = Json::parse(ReadFile(env.opts.ruleFile));
  // One loaded rule, the new UDP rule and the two refused records make four. The refused ones
  // follow the registered ones in their old order, which puts the TCP record in capitals at index
  // 3.
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3]["protocol"], "TCP");
}

// The record says running although it is disabled, so the check on the state shows that loading
// sets it from the enabled flag and does not trust the stored value.
TEST_F(RuleFile, DisabledRuleIsNotStartedAtLoad) {
  std::string off = Full("running");
  // 14 is the length of the quoted name, the colon and the word true.
  off.replace(off.find("\"enabled\":true"), 14, "\"enabled\":false");
  WriteFile(env.opts.ruleFile, "[" + off + "]");
  ForwardService svc(env);
  ASSERT_TRUE(svc.LoadForwardsFromFile());
  EXPECT_EQ(fakes.made[0]->starts, 0);
  EXPECT_EQ((*svc.ListAllForwarders())[0]->Snapshot().RuntimeStatus.Value, "stopped");
}

// Breaks a save halfway and checks that the old file, the folder and the rules in memory all come
// through, and that a later save catches up.
TEST_F(RuleFile, InterruptedWriteLeavesOldFile) {
  // While failing, half the bytes land, then the disk fails.
  std::atomic<bool> failing{false};
  Env e = env;
  // Stands in for write(2), including its short counts. A caller that carries on after 100 bytes
  // is left with 50, 25, 13 and 7, and gets the error at 7, so part of the content is on disk by
  // then. The lambda refers to failing, which is declared before the service and therefore
  // outlives it.
  e.deps.ruleFileWrite = [&failing](int fd, const void* buf, size_t n) -> ssize_t {
    if (!failing) return ::write(fd, buf, n);
    if (n > 8) return ::write(fd, buf, n / 2);
    // The same contract as the system call: -1 as the result and the reason in errno.
    errno = EIO;
    return -1;
  };
  ForwardService svc(e);
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  // Taken after a good save, so it is a valid file with one rule that the broken save must not
  // touch.
  const std::string before = ReadFile(env.opts.ruleFile);
  {
    failing = true;
    // The rule for port 81 is registered even though saving it fails; the final count of two
    // depends on that.
    auto st = svc.RegisterForwarder(Rule("tcp", 81));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNotSavedErr(st.error())) << st.error().Text();
    EXPECT_NE(st.error().Text().find("failed to encode forwards to file"), std::string::npos);
    failing = false;
  }
  EXPECT_EQ(ReadFile(env.opts.ruleFile), before);
  size_t files = 0;
  // Counts the direct entries of the folder. One is the rule file itself, so a leftover temporary
  // file would make it two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(rt.Dir())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
  ASSERT_TRUE(svc.SaveForwardsToFile());
  EXPECT_EQ(Json::parse(ReadFile(env.opts.ruleFile)).size(), 2u);
}

// Fixes the text of the saved file: an empty array for no rules, compact JSON, a newline at the
// end, and an order that does not follow registration.
TEST_F(RuleFile, SaveLayout) {
  ForwardService svc(env);
  ASSERT_TRUE(svc.SaveForwardsToFile());
  EXPECT_EQ(ReadFile(env.opts.ruleFile), "[]\n");
  auto r = Rule("udp", 80);
  r.Comment = kits::Optional<std::string>::Some("<a&b>");
  ASSERT_TRUE(svc.RegisterForwarder(r));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  std::string text = ReadFile(env.opts.ruleFile);
  // The UDP rule was registered first, so the order has to come from sorting at save time.
  EXPECT_TRUE(text.starts_with("[{\"enabled\":true,\"protocol\":\"tcp\"")) << "TCP first within an export: " << text;
  EXPECT_NE(text.find(R"("comment":"\u003ca\u0026b\u003e")"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  // None of the values used here contains a space, so any space found would come from formatting.
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
}

// Records that do not decode stay in the file as they stood, and in the
// copy made before the file is first replaced; the others load and run.
TEST_F(RuleFile, UndecodableRecordsAreKeptAsTheyStood) {
  const std::string noTarget =
      R"({"protocol":"tcp","lan_export":{"net_type":"INTERFACE","addr":"eth0","port":81},"target_ingress":null})";
  // The target is present but its net type is empty, which counts as undecodable just like a null
  // target.
  const std::string emptyTarget = R"({"protocol":"tcp","lan_export":{"net_type":"INTERFACE","addr":"eth0","port":82},)"
                                  R"("target_ingress":{"net_type":"","addr":"h","port":1}})";
  const std::string wrongType = R"({"protocol":5,"lan_export":{"net_type":"INTERFACE","port":83}})";
  // Five entries: one good record, then four that fail in different ways, the last being a bare
  // null. Unlike a file that is not JSON at all, this one loads successfully.
  const std::string content = "[" + Full("running") + "," + noTarget + "," + emptyTarget + "," + wrongType + ",null]";
  WriteFile(env.opts.ruleFile, content);
  ForwardService svc(env);
  ASSERT_TRUE(svc.LoadForwardsFromFile());
  EXPECT_EQ(svc.ListAllForwarders()->size(), 1u);
  EXPECT_EQ(fakes.made[0]->starts, 1);
  EXPECT_EQ(logs.Count("undecodable forward record kept in the rule file"), 4u);
  EXPECT_EQ(ReadFile(env.opts.ruleFile), content) << "nothing is rewritten at load";

  ASSERT_TRUE(svc.RegisterForwarder(Rule("udp", 90)));
  // The pending copy is made by this first change, under the same reason as for a file that fails
  // as a whole.
  EXPECT_EQ(Backup(kReasonLoadFailure), content);
  Json file = Json::parse(ReadFile(env.opts.ruleFile));
  // Two registered rules come first, at 0 and 1, then the four kept records at 2 to 5 in their old
  // order.
  ASSERT_EQ(file.size(), 6u);
  // Compared as parsed JSON, so the fields and values count but not their spacing or order.
  EXPECT_EQ(file[2], Json::parse(noTarget));
  EXPECT_EQ(file[3], Json::parse(emptyTarget));
  EXPECT_EQ(file[4], Json::parse(wrongType));
  EXPECT_TRUE(file[5].is_null());

  // The next start loads the same two rules and keeps the same four records.
  ForwardService again(env);
  ASSERT_TRUE(again.LoadForwardsFromFile());
  EXPECT_EQ(again.ListAllForwarders()->size(), 2u);
  ASSERT_TRUE(again.SaveForwardsToFile());
  // Still six: kept records are neither lost nor doubled by another load and save.
  EXPECT_EQ(Json::parse(ReadFile(env.opts.ruleFile)).size(), 6u);
}

// What the service writes it reads back: any rule the registry takes from a
// client, saved and loaded, is the same rule.
TEST_F(RuleFile, AcceptedRulesReadBackTheSame) {
  // A fixed seed, so that a failure shows up again on the next run.
  std::mt19937 rnd(15);
  // Returns a copy, because the strings in the initializer list are gone once the call is over.
  auto pick = [&](std::initializer_list<std::string> xs) { return *(xs.begin() + rnd() % xs.size()); };
  // Chosen for what JSON writers and readers get wrong: quotes and backslashes, control
  // characters, HTML characters, the Unicode line separators, multi-byte text and an empty string.
  // The 4096 bytes at the end are the longest comment that registration accepts.
  const std::string texts[] = {"",
                               "h",
                               "<a&b>",
                               "line\nfeed\ttab\"quote\\",
                               "\xE2\x80\xA8sep\xE2\x80\xA9",
                               "\x01\x1f ctl",
                               "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
                               std::string(4096, 'x')};
  auto text = [&] { return texts[rnd() % std::size(texts)]; };
  ForwardService svc(env);
  std::vector<model::ForwardItem> sent;
  // One port per rule, which rules out clashes and lets byPort match the rules of the two
  // services.
  for (uint64_t port = 1; port <= 60; ++port) {
    model::ForwardItem f;
    f.Protocol = pick({"tcp", "udp"});
    f.LanExport = {pick({"SSH", "DOMAIN", "NODREL", "INTERFACE", "WILDCARD_ADDR", "VIRTUAL_INTERFACE"}), text(), port};
    f.TargetIngress = {pick({"OTHER", "NODREL", "APP", "x"}), text(), rnd() % 70000};
    // Such a target keeps a JSON text in its address, so the file holds JSON inside a JSON string
    // and the quotes need a second round of escaping.
    if (f.TargetIngress.NetType == "NODREL")
      f.TargetIngress.Addr = json::Dump(model::ToJson(model::TargetNodrelItem{text(), text(), rnd() % 65536, "tcp"}));
    if (rnd() % 3 == 0) f.Enabled = kits::Optional<bool>::Some(rnd() % 2 == 0);
    if (f.Protocol == "tcp" && rnd() % 4 == 0) {
      // The first port is at most 60000 and the last at most 4 higher, so the range stays in order
      // and below 65535.
      int64_t a = 1 + rnd() % 60000;
      f.IsRange = true;
      f.RangePort = std::vector<int64_t>{a, a + static_cast<int64_t>(rnd() % 5)};
    }
    f.UserID = text();
    f.MultiInstance = rnd() % 2 == 0;
    if (rnd() % 2 == 0) f.Comment = kits::Optional<std::string>::Some(text());
    // The nanoseconds use the full nine digits, so a file format that rounds times would show up
    // in the comparison.
    if (rnd() % 2 == 0)
      f.CreatedAt =
          Time::FromUnix(static_cast<int64_t>(rnd() % 2'000'000'000), static_cast<int32_t>(rnd() % 1'000'000'000));
    ASSERT_TRUE(svc.PretestForwarder(f));
    ASSERT_TRUE(svc.RegisterForwarder(f));
    sent.push_back(f);
  }
  auto byPort = [](ForwardService& s) {
    std::map<uint64_t, model::ForwardItem> out;
    // Kept in a local variable, so that the list lives as long as the loop that walks through it.
    auto list = s.ListAllForwarders();
    for (const auto& rec : *list) out[rec->Fixed().LanExport.Port] = rec->Snapshot();
    return out;
  };
  // Taken before StopAll, after which the registry lists nothing.
  const auto before = byPort(svc);
  const std::string file = ReadFile(env.opts.ruleFile);
  svc.StopAll();

  ForwardService loaded(env);
  ASSERT_TRUE(loaded.LoadForwardsFromFile());
  EXPECT_EQ(logs.Count("undecodable forward record kept in the rule file"), 0u);
  EXPECT_TRUE(Backups(env.opts.backupDir).empty()) << "nothing needed converting";
  const auto after = byPort(loaded);
  ASSERT_EQ(after.size(), sent.size());
  // Looks up each old rule by port in the new map; at throws if the port is missing.
  for (const auto& [port, f] : before) {
    SCOPED_TRACE(port);
    model::ForwardItem a = after.at(port), b = f;
    // Loading starts the enabled rules: their state is set anew.
    a.RuntimeStatus = b.RuntimeStatus = {};
    // Comparing the JSON forms covers every field that is written to the file, without naming them
    // here.
    EXPECT_EQ(model::ToJson(a), model::ToJson(b));
  }
  ASSERT_TRUE(loaded.SaveForwardsToFile());
  EXPECT_EQ(Json::parse(ReadFile(env.opts.ruleFile)).size(), Json::parse(file).size());
}

// A copy that cannot be made at start (here every write fails, as on a full
// disk) stops no rule and leaves no empty copy; the file is rewritten only
// once its copy has been made.
TEST_F(RuleFile, FailedBackupAtStartStopsNoRule) {
  const std::string noTimes = R"([{"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"*","port":80},)"
                              R"("target_ingress":{"net_type":"OTHER","addr":"h","port":81}}])";
  WriteFile(env.opts.ruleFile, noTimes);
  ForwardService svc(env);
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, write fails with an error instead, and that is the failure this test needs.
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit drops to zero. The hard limit keeps its value, so the old soft limit can
  // be set again without privileges.
  struct rlimit none {
    0, old.rlim_max
  };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // The results are stored and judged later. While the limit holds, the test's own output could
  // not be written to a file either, and an ASSERT that returns here would leave the limit in
  // place for the tests that follow.
  auto loadSt = svc.LoadForwardsFromFile();
  auto changeSt = svc.RegisterForwarder(Rule("tcp", 82));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);

  ASSERT_FALSE(loadSt);
  EXPECT_TRUE(loadSt.error().Text().starts_with("write backup file failed: ")) << loadSt.error().Text();
  // The stored rule on port 80 and the new one on port 82, which is registered although its save
  // failed.
  EXPECT_EQ(svc.ListAllForwarders()->size(), 2u);
  EXPECT_EQ(fakes.made[0]->starts, 1) << "the stored rule runs";
  ASSERT_FALSE(changeSt);
  EXPECT_TRUE(IsNotSavedErr(changeSt.error())) << changeSt.error().Text();
  EXPECT_EQ(ReadFile(env.opts.ruleFile), noTimes) << "not rewritten before its copy exists";
  EXPECT_TRUE(Backups(env.opts.backupDir).empty()) << "no empty or partial copy";

  // Space again: the copy comes first, then the whole state.
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 83)));
  // The copy is the file as it was before both changes, because nothing had replaced it in the
  // meantime.
  EXPECT_EQ(Backup(kReasonV3), noTimes);
  // Ports 80, 82 and 83: the save writes the whole registry, so the rule whose own save failed is
  // included.
  EXPECT_EQ(Json::parse(ReadFile(env.opts.ruleFile)).size(), 3u);
}

// Only leftovers that belong to this rule file may go. A temporary file with another base name and
// a folder with the matching prefix mark the two limits of the clean-up.
TEST_F(RuleFile, StaleTempFilesAreRemovedAtStart) {
  const fs::path dir = env.opts.ruleFile.parent_path();
  for (int i = 0; i < 3; ++i) WriteFile(dir / (".forward.json.tmp-1-" + std::to_string(i) + "-ab"), "[");
  WriteFile(dir / ".other.json.tmp-1-0-ab", "keep");
  fs::create_directories(dir / ".forward.json.tmp-dir");
  ForwardService svc(env);
  ASSERT_TRUE(svc.LoadForwardsFromFile());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".forward.json.tmp-dir", ".other.json.tmp-1-0-ab"}));
}

// Only a regular file is read: a FIFO, a device or a folder at the rule
// path never blocks the start, and stays as it is.
TEST_F(RuleFile, OddFilesAtTheRulePath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // The type expected at the path afterwards; a replaced object would turn into a regular file.
    fs::file_type type;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, fs::file_type::fifo},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::character},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime local;
    Env e = local.MakeEnv();
    c.make(e.opts.ruleFile);
    ForwardService svc(e);
    // Opening a FIFO without a writer can block and /dev/zero has no end, so if the type were not
    // checked first, this call would hang instead of failing.
    auto st = svc.LoadForwardsFromFile();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("read forward config failed: ")) << st.error().Text();
    EXPECT_NE(st.error().Text().find("is not a regular file"), std::string::npos) << st.error().Text();
    EXPECT_FALSE(svc.RegisterForwarder(Rule("tcp", 80))) << "what cannot be kept is not replaced";
    // status follows symbolic links, so the link to /dev/zero is reported as a character device.
    EXPECT_EQ(fs::status(e.opts.ruleFile).type(), c.type);
    EXPECT_TRUE(Backups(e.opts.backupDir).empty());
  }
}

}  // namespace
}  // namespace pf::forward::test
