// The registry over fake forwarders: operations, key resolution, saving.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "backend/forward/test/fixture.h"
#include "base/fd.h"

namespace pf::forward::test {
namespace {

// Checks the registry of ForwardService on its own: how keys are resolved, which rules are
// refused, and what registering, starting, updating and stopping do to the forwarders, the listed
// state and the saved file. The fake factories append each forwarder they make to a list, so an
// index into it follows the order of creation, and an update adds a new entry. Most tests compare
// three views after a call: the start and stop counts, the listing and the file.
class Registry : public ::testing::Test {
 protected:
  Registry() : svc(fakes.Wire(rt.MakeEnv())) {}
  // Each MakeEnv call names the same rule file, so this reads what the service under test has
  // written.
  Json FileJson() { return Json::parse(ReadFile(rt.MakeEnv().opts.ruleFile)); }
  // Needs at least i + 1 rules, as an empty registry has no list to index. Returns a copy that
  // later changes do not affect.
  model::ForwardItem Listed(size_t i) { return (*svc.ListAllForwarders())[i]->Snapshot(); }

  LogCapture logs;
  Runtime rt;
  FakeFactories fakes;
  ForwardService svc;
};

// Six rules give each port several candidates. On 8080, TCP has three exports but UDP only one, so
// the same short key is ambiguous for TCP and resolved for UDP.
TEST_F(Registry, KeyResolutionTexts) {
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 8080, "INTERFACE", "eth0")));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("udp", 8080, "INTERFACE", "eth0")));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 8080, "WILDCARD_ADDR", "*")));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 8080, "DOMAIN", "eth0")));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 9090, "DOMAIN", "a.example")));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 9090, "DOMAIN", "b.example")));

  // A row holds a key, partly empty where the caller leaves something open, and one text for
  // either result. For tcp 9090 with only a.example, one address fits and DOMAIN/a.example is
  // found. For tcp 8080 with only eth0, both the INTERFACE and the DOMAIN export fit, so the error
  // asks for the net type.
  struct Case {
    const char* proto;
    uint64_t port;
    const char* nt;
    const char* addr;
    const char* want;  // "NT/ADDR" of the found key, or the error text
  } cases[] = {
      {"tcp", 8080, "INTERFACE", "eth0", "INTERFACE/eth0"},
      {"tcp", 8080, "INTERFACE", "", "INTERFACE/eth0"},
      {"udp", 8080, "", "", "INTERFACE/eth0"},
      {"tcp", 9090, "", "a.example", "DOMAIN/a.example"},
      {"tcp", 8080, "", "", "ambiguous forward rule for protocol=tcp port=8080, net_type is required"},
      {"tcp", 8080, "", "eth0", "ambiguous forward rule for protocol=tcp port=8080 addr=eth0, net_type is required"},
      {"tcp", 9090, "DOMAIN", "",
       "ambiguous forward rule for protocol=tcp port=9090 net_type=DOMAIN, addr is required"},
      {"udp", 8080, "WILDCARD_ADDR", "*", "no udp forwarder found for port=8080 net_type=WILDCARD_ADDR addr=*"},
      {"tcp", 8080, "DOMAIN", "x", "no forwarders found for protocol=tcp port=8080 net_type=DOMAIN addr=x"},
      {"tcp", 9090, "NODREL", "", "no forwarders found for protocol=tcp port=9090 net_type=NODREL"},
      {"udp", 7070, "", "", "no udp forwarders found for 7070"},
      {"udp", 9090, "", "a.example", "no udp forwarders found for 9090"},
      {"TCP", 8080, "INTERFACE", "eth0", "no TCP forwarder found for port=8080 net_type=INTERFACE addr=eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} '{}' '{}'", c.proto, c.port, c.nt, c.addr));
    auto f = svc.GetForwardersByPort(c.proto, c.port, c.nt, c.addr);
    // A row that should succeed but fails ends here too, and its error text then differs from the
    // key it wanted.
    if (!f) {
      EXPECT_EQ(f.error().Text(), c.want);
      continue;
    }
    // The pair found may hold both protocols, so the one that was asked for is picked before
    // reading its export.
    const auto& fw = std::string_view(c.proto) == "udp" ? f->UDPForward : f->TCPForward;
    const auto& le = fw->Record()->Fixed().LanExport;
    EXPECT_EQ(le.NetType + "/" + le.Addr, c.want);
  }
  // A key's copy carries the other protocol's forwarder too.
  auto both = svc.GetForwardersByPort("tcp", 8080, "INTERFACE", "eth0");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->UDPForward);
}

TEST_F(Registry, RegisterSetsStateAndSaves) {
  auto disabled = Rule("tcp", 81);
  disabled.Enabled = kits::Optional<bool>::Some(false);
  // Runtime fields sent by a client must not be stored: the file is expected to show null here.
  disabled.RuntimeMessage = kits::Optional<std::string>::Some("stale");
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  ASSERT_TRUE(svc.RegisterForwarder(disabled));

  Json file = FileJson();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["enabled"], true);
  // An enabled rule waits in this state until it is started, while a disabled one is stopped from
  // the beginning.
  EXPECT_EQ(file[0]["runtime_status"], "retrying");
  EXPECT_EQ(file[1]["enabled"], false);
  EXPECT_EQ(file[1]["runtime_status"], "stopped");
  EXPECT_TRUE(file[1]["runtime_message"].is_null());
  // This is how a zero time is written, so a different value shows that registration has set the
  // time.
  EXPECT_NE(file[0]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(file[0]["created_at"], file[0]["updated_at"]);
  EXPECT_EQ(fakes.made[0]->starts, 0) << "registration never starts a rule";
  EXPECT_EQ(logs.Count("forwarder registered"), 2u);
}

// One rule exists, and each row then breaks a single condition: a duplicate key, a protocol in
// capitals, ports just outside 1 to 65535, and an empty net type.
TEST_F(Registry, RegisterRefusals) {
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  auto first = Listed(0);
  struct Case {
    model::ForwardItem rule;
    const char* err;
  } cases[] = {
      {Rule("tcp", 80), "forward already exists for port=80 net_type=INTERFACE addr=eth0 protocol=tcp"},
      {Rule("TCP", 81), "unsupported protocol: TCP"},
      {Rule("tcp", 0), "illegal port"},
      {Rule("tcp", 65536), "illegal port"},
      {Rule("tcp", 82, ""), "illegal lan export net type"},
  };
  for (const auto& c : cases) {
    fs::remove(rt.MakeEnv().opts.ruleFile);
    auto st = svc.RegisterForwarder(c.rule);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
  }
  // The refused registrations left no key behind and did not touch the first rule;
  // the file was still written after the duplicate.
  EXPECT_EQ(svc.ListAllForwarders()->size(), 1u);
  EXPECT_EQ(Listed(0).CreatedAt, first.CreatedAt);
  // The wording shows that no key is left. If an empty key for port 81 had stayed behind, the
  // error would name a missing forwarder under that key, as in the UDP wildcard row of
  // KeyResolutionTexts.
  EXPECT_EQ(svc.GetForwardersByPort("tcp", 81, "INTERFACE", "eth0").error().Text(),
            "no forwarders found for protocol=tcp port=81 net_type=INTERFACE addr=eth0");
  EXPECT_EQ(svc.GetForwardersByPort("TCP", 81, "", "").error().Text(), "no TCP forwarders found for 81");
}

// TCP and UDP rules on one export share a key but start and stop separately. The key has to last
// until the second of them is removed.
TEST_F(Registry, StartAndDeleteShareKeyAcrossProtocols) {
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 53)));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("udp", 53)));
  ASSERT_TRUE(svc.StartForwarders("tcp", 53, "", ""));
  EXPECT_EQ(fakes.made[0]->starts, 1);
  EXPECT_EQ(fakes.made[1]->starts, 0);

  // Stopping also removes the rule, from the registry and from the file.
  ASSERT_TRUE(svc.StopForwarders("tcp", 53, "INTERFACE", "eth0"));
  EXPECT_EQ(fakes.made[0]->stops, 1);
  auto left = svc.GetForwardersByPort("udp", 53, "INTERFACE", "eth0");
  ASSERT_TRUE(left);
  // The key is still found through UDP, with its TCP slot empty.
  EXPECT_FALSE(left->TCPForward);
  Json file = FileJson();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["protocol"], "udp");

  ASSERT_TRUE(svc.StopForwarders("udp", 53, "", ""));
  EXPECT_FALSE(svc.ListAllForwarders().has_value()) << "an empty registry lists null, not []";
  EXPECT_EQ(ReadFile(rt.MakeEnv().opts.ruleFile), "[]\n");
  auto st = svc.StopForwarders("udp", 53, "", "");
  EXPECT_EQ(st.error().Text(), "no udp forwarders found for 53");
}

// A change of address alone goes straight to replacing the forwarder, whereas a new port is tried
// first. That order decides whether the old rule is still running after a failure.
TEST_F(Registry, UpdatePretestsOnlyProtocolOrPortChanges) {
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  ASSERT_TRUE(svc.StartForwarders("tcp", 80, "", ""));
  Time created = Listed(0).CreatedAt;

  auto moved = Rule("tcp", 80, "INTERFACE", "eth1");
  ASSERT_TRUE(svc.UpdateTarget(moved, "tcp", 80, "INTERFACE", "eth0"));
  EXPECT_TRUE(fakes.pretested.empty());
  // Index 0 is the replaced forwarder and index 1 the one built by the update.
  EXPECT_EQ(fakes.made[0]->stops, 1);
  EXPECT_EQ(fakes.made[1]->starts, 1);
  EXPECT_EQ(Listed(0).CreatedAt, created) << "an update keeps the creation time";
  EXPECT_GT(Listed(0).UpdatedAt, created);

  fakes.pretestResult = Fail("listen tcp 0.0.0.0:81: bind: address already in use");
  std::string before = ReadFile(rt.MakeEnv().opts.ruleFile);
  // The old key names eth1 now, because the first update moved the rule there.
  auto st = svc.UpdateTarget(Rule("tcp", 81, "INTERFACE", "eth1"), "tcp", 80, "INTERFACE", "eth1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "create TCP forwarder: listen tcp 0.0.0.0:81: bind: address already in use");
  // A single entry: the port change was pretested, and the address change before it was not.
  EXPECT_EQ(fakes.pretested, std::vector<std::string>{"tcp"});
  EXPECT_EQ(fakes.made[1]->stops, 0) << "the old rule keeps running";
  EXPECT_EQ(ReadFile(rt.MakeEnv().opts.ruleFile), before) << "a failed pretest saves nothing";
}

// Each update here must fail without stopping the old rule, so the start state can be used again
// for the next call.
TEST_F(Registry, UpdateRefusesClashAndUnknownProtocol) {
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("udp", 80)));
  // Moving the TCP rule to UDP on the same export would land on the second rule.
  auto st = svc.UpdateTarget(Rule("udp", 80), "tcp", 80, "INTERFACE", "eth0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "forward already exists for port=80 net_type=INTERFACE addr=eth0 protocol=udp");
  st = svc.UpdateTarget(Rule("sctp", 80), "tcp", 80, "INTERFACE", "eth0");
  EXPECT_EQ(st.error().Text(), "unsupported protocol: sctp") << "an enabled rule is pretested first";
  auto off = Rule("sctp", 80);
  // A disabled rule skips the pretest and so reaches a later protocol check, which has its own
  // text.
  off.Enabled = kits::Optional<bool>::Some(false);
  st = svc.UpdateTarget(off, "tcp", 80, "INTERFACE", "eth0");
  EXPECT_EQ(st.error().Text(), "unknow protocol sctp");
  st = svc.UpdateTarget(Rule("tcp", 90, "INTERFACE", "eth9"), "tcp", 80, "INTERFACE", "nope");
  EXPECT_EQ(st.error().Text(), "no forwarders found for protocol=tcp port=80 net_type=INTERFACE addr=nope");
  EXPECT_EQ(fakes.made[0]->stops, 0);
  EXPECT_EQ(svc.ListAllForwarders()->size(), 2u);
  EXPECT_FALSE(svc.GetForwardersByPort("tcp", 90, "", "")) << "a refused update leaves no new key";
}

// Both directions build a new forwarder, even when disabling: the second one exists but is not
// started, and the third one is.
TEST_F(Registry, DisableAndEnableThroughUpdate) {
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  ASSERT_TRUE(svc.StartForwarders("tcp", 80, "", ""));
  auto off = Rule("tcp", 80);
  off.Enabled = kits::Optional<bool>::Some(false);
  ASSERT_TRUE(svc.UpdateTarget(off, "tcp", 80, "INTERFACE", "eth0"));
  EXPECT_EQ(fakes.made[0]->stops, 1);
  EXPECT_EQ(fakes.made[1]->starts, 0);
  EXPECT_EQ(Listed(0).RuntimeStatus.Value, "stopped");
  EXPECT_EQ(FileJson()[0]["enabled"], false);

  ASSERT_TRUE(svc.UpdateTarget(Rule("tcp", 80), "tcp", 80, "INTERFACE", "eth0"));
  ASSERT_EQ(fakes.made.size(), 3u) << "enabling builds a new forwarder";
  EXPECT_EQ(fakes.made[2]->starts, 1);
  EXPECT_EQ(Listed(0).RuntimeStatus.Value, "retrying");
  EXPECT_EQ(FileJson()[0]["enabled"], true);
}

// An exception from a forwarder's start must stay inside the service. The call still succeeds, the
// log carries the exception's text and the port, and the rule keeps the state it had before the
// start.
TEST_F(Registry, ThrowingStartIsCaught) {
  fakes.throwOnStart = true;
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  EXPECT_TRUE(svc.StartForwarders("tcp", 80, "", ""));
  std::string line = logs.Find("panic recovered while starting forwarder");
  EXPECT_NE(line.find("\"panic\": \"boom\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"export_port\": 80"), std::string::npos) << line;
  EXPECT_EQ(Listed(0).RuntimeStatus.Value, "retrying");
  // Would block for ever if the exception had left the registry locked.
  EXPECT_TRUE(svc.RegisterForwarder(Rule("tcp", 81))) << "the lock was released";
}

// Shutting down stops each forwarder once and empties the registry, but it must not save that
// empty state.
TEST_F(Registry, StopAllThenRefuse) {
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("udp", 80)));
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 81)));
  std::string saved = ReadFile(rt.MakeEnv().opts.ruleFile);
  svc.StopAll();
  for (const auto& f : fakes.made) EXPECT_EQ(f->stops, 1);
  // Counts exports, not forwarders: the two rules on port 80 share one, and port 81 is the second.
  EXPECT_NE(logs.Find("all forwarders stopped").find("\"forward_count\": 2"), std::string::npos);
  EXPECT_FALSE(svc.ListAllForwarders().has_value());

  // From here on every operation has to fail, saving included, since a save now would write an
  // empty list over the stored rules.
  EXPECT_FALSE(svc.RegisterForwarder(Rule("tcp", 82)));
  EXPECT_FALSE(svc.StopForwarders("tcp", 80, "", ""));
  EXPECT_FALSE(svc.UpdateTarget(Rule("tcp", 80), "tcp", 80, "", ""));
  EXPECT_FALSE(svc.StartForwarders("tcp", 80, "", ""));
  EXPECT_FALSE(svc.SaveForwardsToFile());
  EXPECT_EQ(ReadFile(rt.MakeEnv().opts.ruleFile), saved) << "the file keeps the rules for the next start";
}

TEST_F(Registry, FailedSaveIsReportedButChangeStays) {
  // A folder where the file should be: every save fails.
  fs::create_directories(rt.MakeEnv().opts.ruleFile);
  auto st = svc.RegisterForwarder(Rule("tcp", 80));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotSavedErr(st.error())) << st.error().Text();
  EXPECT_TRUE(
      st.error().Text().starts_with("the change is in effect until restart but could not be saved: "
                                    "failed to replace forward config: "))
      << st.error().Text();
  EXPECT_EQ(logs.Count("failed to save config file"), 1u);
  EXPECT_EQ(svc.ListAllForwarders()->size(), 1u);
  // An operation that fails on its own reports its own error.
  st = svc.RegisterForwarder(Rule("tcp", 80));
  // Saving would still fail here, yet the duplicate is what the caller needs to know about, so
  // that error comes first.
  EXPECT_EQ(st.error().Text(), "forward already exists for port=80 net_type=INTERFACE addr=eth0 protocol=tcp");
}

// Checks the port and the protocol before the forwarder's own pretest is asked, whose failure is
// then reported with the protocol in front.
TEST_F(Registry, PretestChecksPortsAndProtocol) {
  struct Case {
    model::ForwardItem rule;
    const char* err;  // nullptr: passes
  } cases[] = {
      {Rule("tcp", 80), nullptr},
      {Rule("udp", 80), nullptr},
      {Rule("tcp", 0), "illegal port"},
      {Rule("tcp", 70000), "illegal port"},
      {Rule("icmp", 80), "unsupported protocol: icmp"},
  };
  for (const auto& c : cases) {
    auto st = svc.PretestForwarder(c.rule);
    if (c.err == nullptr)
      EXPECT_TRUE(st) << st.error().Text();
    else
      EXPECT_EQ(st.error().Text(), c.err);
  }
  // Set after the table, since it would also fail the rows that have to pass.
  fakes.pretestResult = Fail("bind: address already in use");
  EXPECT_EQ(svc.PretestForwarder(Rule("udp", 80)).error().Text(), "create UDP forwarder: bind: address already in use");
  EXPECT_FALSE(svc.ListAllForwarders().has_value()) << "a pretest registers nothing";
}

// Rules a client can send that could never run, or would bloat the rule
// file: refused as the client's mistake by every operation that takes a
// rule from a client, and nothing changes.
TEST_F(Registry, RuleInputRefusals) {
  auto noTarget = Rule("tcp", 80);
  noTarget.TargetIngress = {};
  auto emptyNetType = Rule("tcp", 80);
  emptyNetType.TargetIngress.NetType = "";
  // Starts from a valid rule, so the range alone can be the cause of a refusal. Without a value,
  // the rule claims to be a range but has no ports at all.
  auto range = [](std::optional<std::vector<int64_t>> ports) {
    auto r = Rule("tcp", 80);
    r.IsRange = true;
    r.RangePort = std::move(ports);
    return r;
  };
  // Used on both sides of the limit: 4096 bytes pass and 4097 are refused.
  auto comment = [](size_t n) {
    auto r = Rule("tcp", 80);
    r.Comment = kits::Optional<std::string>::Some(std::string(n, 'c'));
    return r;
  };
  struct Case {
    const char* name;
    model::ForwardItem rule;
    const char* err;  // prefix; nullptr: accepted
  } cases[] = {
      {"no target", noTarget, "illegal target"},
      {"empty target net type", emptyNetType, "illegal target"},
      {"range of three", range(std::vector<int64_t>{1000, 1001, 1002}), "illegal port range"},
      {"range of one", range(std::vector<int64_t>{1000}), "illegal port range"},
      {"range without ports", range(std::nullopt), "illegal port range"},
      {"first above last", range(std::vector<int64_t>{1010, 1000}), "illegal port range"},
      {"port 0 in range", range(std::vector<int64_t>{0, 5}), "illegal port range"},
      {"past 65535", range(std::vector<int64_t>{1, 65536}), "illegal port range"},
      {"one-port range", range(std::vector<int64_t>{5, 5}), nullptr},
      {"comment of 4 KiB", comment(4096), nullptr},
      {"longer comment", comment(4097), "comment is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls take the same rule, so the pretest and the registration have to agree on each
    // row.
    auto pre = svc.PretestForwarder(c.rule);
    auto reg = svc.RegisterForwarder(c.rule);
    if (!c.err) {
      EXPECT_TRUE(pre) << pre.error().Text();
      EXPECT_TRUE(reg) << reg.error().Text();
      // Removes the accepted rule again: the rows share port 80, so the next one would clash, and
      // the refused rows expect an empty registry.
      ASSERT_TRUE(svc.StopForwarders("tcp", 80, "", ""));
      continue;
    }
    // Besides the text, the kind of the error is checked, as that is what marks it as a mistake in
    // the input.
    for (const Status* st : {&pre, &reg}) {
      ASSERT_FALSE(*st);
      EXPECT_TRUE(st->error().Is(ErrKind::InvalidArgument)) << st->error().Text();
      EXPECT_TRUE(st->error().Text().starts_with(c.err)) << st->error().Text();
    }
    EXPECT_FALSE(svc.ListAllForwarders().has_value());
  }
  // An update to such a rule leaves the old one as it was.
  ASSERT_TRUE(svc.RegisterForwarder(Rule("tcp", 80)));
  const std::string saved = ReadFile(rt.MakeEnv().opts.ruleFile);
  for (const auto& c : cases) {
    // The accepted rows would replace the stored rule and change the file that is compared at the
    // end.
    if (!c.err) continue;
    SCOPED_TRACE(c.name);
    auto st = svc.UpdateTarget(c.rule, "tcp", 80, "", "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrKind::InvalidArgument)) << st.error().Text();
  }
  EXPECT_EQ(ReadFile(rt.MakeEnv().opts.ruleFile), saved);
  EXPECT_EQ(Listed(0).TargetIngress.NetType, "OTHER");
}

// A range holds a listener per port: one wider than the descriptors left
// (less the reserve) is refused before it can starve every other rule.
TEST_F(Registry, RangeWiderThanDescriptorsLeftIsRefused) {
  // Keeps the limits of the process, which the test has to restore.
  auto limit = GetFileLimit();
  ASSERT_TRUE(limit);
  // Lowers only the soft limit, so that it can be raised again afterwards. This needs a hard limit
  // of at least 4096, otherwise setrlimit fails.
  struct rlimit low {
    4096, static_cast<rlim_t>(limit->hard)
  };
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto range = Rule("tcp", 10000);
  range.IsRange = true;
  // Both ends count, so this is 10001 ports, more than 4096 descriptors could hold; the narrow
  // range below has 101.
  range.RangePort = std::vector<int64_t>{10000, 20000};
  auto wide = svc.PretestForwarder(range);
  range.RangePort = std::vector<int64_t>{10000, 10100};
  auto narrow = svc.PretestForwarder(range);
  // Restored before the results are judged, so that a failed check does not leave the later tests
  // with the low limit.
  struct rlimit back {
    static_cast<rlim_t>(limit->soft), static_cast<rlim_t>(limit->hard)
  };
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &back), 0);
  ASSERT_FALSE(wide);
  // The text is compared up to the number of descriptors available, which is left out.
  EXPECT_NE(wide.error().Text().find("port range of 10001 ports needs more descriptors than the "), std::string::npos)
      << wide.error().Text();
  EXPECT_TRUE(narrow) << narrow.error().Text();
}

}  // namespace
}  // namespace pf::forward::test
