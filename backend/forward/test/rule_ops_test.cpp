// The rule operations over fake forwarders: the outcome each failure is
// typed as, which both front ends answer by.
#include "backend/forward/rule_ops.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/forward/test/fixture.h"

namespace pf::forward::test {
namespace {

// Runs the coroutines of RuleOperations to completion from the test thread and checks the outcome
// each failure carries, along with its effect on the registry. Calls go through Run to the
// operations, from there to a real ForwardService, and end in fake forwarders that count starts
// and can be told to fail a pretest. The tests build up registry state step by step, so the order
// of the calls within a test matters.
class RuleOps : public ::testing::Test {
 protected:
  RuleOps() : svc(fakes.Wire(rt.MakeEnv())), ops(svc, rt.MakeEnv().blocking) {}

  // Starts the coroutine on the runtime's io context and blocks until it is done. Another thread
  // must be running that context, so this must not be called from one of its handlers, or get
  // would wait for itself. An exception in the coroutine comes out of get.
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt.Io(), std::move(a), boost::asio::use_future).get();
  }
  // The outcome of a failed operation, or "ok".
  std::string Outcome(const RuleResult<>& r) {
    if (r) return "ok";
    // Indexed by the number of the outcome, so the names have to stay in the order of the
    // RuleOutcome enumerators.
    static const char* kNames[] = {"NotSaved",  "Invalid", "PretestFailed", "NotFound",
                                   "Ambiguous", "Clash",   "NotStarted",    "Refused"};
    return kNames[static_cast<int>(r.error().outcome)];
  }

  LogCapture logs;
  Runtime rt;
  FakeFactories fakes;
  // Declared before ops, which is constructed from it.
  ForwardService svc;
  RuleOperations ops;
};

TEST_F(RuleOps, FailuresAreTyped) {
  // TCP and UDP share the export on eth0, while other has TCP on the same port at another address.
  // A key with only tcp and 80 therefore fits two rules and is ambiguous, and udp with 80 would
  // fit one.
  model::ForwardItem tcp = Rule("tcp", 80), udp = Rule("udp", 80), other = Rule("tcp", 80, "WILDCARD_ADDR", "*");
  ASSERT_EQ(Outcome(Run(ops.Create(tcp))), "ok");
  ASSERT_EQ(Outcome(Run(ops.Create(udp))), "ok");
  ASSERT_EQ(Outcome(Run(ops.Create(other))), "ok");

  model::ForwardItem noTarget = Rule("tcp", 81);
  noTarget.TargetIngress.NetType.clear();
  model::ForwardItem upper = Rule("TCP", 81);
  model::ForwardItem moved = Rule("udp", 80);  // onto the export's UDP rule
  EXPECT_EQ(Outcome(Run(ops.Create(noTarget))), "Invalid");
  EXPECT_EQ(Outcome(Run(ops.Pretest(noTarget))), "Invalid");
  // A protocol in capitals is typed as a failed pretest, not as invalid input like the missing
  // target above.
  EXPECT_EQ(Outcome(Run(ops.Create(upper))), "PretestFailed");
  EXPECT_EQ(Outcome(Run(ops.Create(tcp))), "Clash");
  EXPECT_EQ(Outcome(Run(ops.Update(moved, RuleKey{"tcp", 80, "INTERFACE", "eth0"}))), "Clash");
  EXPECT_EQ(Outcome(Run(ops.Delete(RuleKey{"tcp", 80, "", ""}))), "Ambiguous");
  EXPECT_EQ(Outcome(Run(ops.Delete(RuleKey{"udp", 81, "", ""}))), "NotFound");
  auto get = Run(ops.Get(RuleKey{"tcp", 80, "", ""}));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().outcome, RuleOutcome::Ambiguous);
  auto none = Run(ops.SetEnabled(RuleKey{"tcp", 99, "", ""}, false));
  EXPECT_EQ(Outcome(none), "NotFound");
  EXPECT_EQ(none.error().error.Text(), "forward not found");

  // Set only now, since it would also fail the creations above.
  fakes.pretestResult = Fail(Error("bind: address already in use", ErrKind::AddrInUse));
  auto busy = Run(ops.Create(Rule("tcp", 82)));
  EXPECT_EQ(Outcome(busy), "PretestFailed");
  EXPECT_EQ(busy.error().error.Text(), "create TCP forwarder: bind: address already in use");
  // The three rules from the start: none of the failed calls added or removed one.
  EXPECT_EQ(svc.ListAllForwarders()->size(), 3u);
}

TEST_F(RuleOps, CreateStartsWhatIsEnabledAndReportsAFailedSaveLast) {
  model::ForwardItem off = Rule("tcp", 80);
  off.Enabled = kits::Optional<bool>::Some(false);
  ASSERT_EQ(Outcome(Run(ops.Create(off))), "ok");
  ASSERT_EQ(fakes.made.size(), 1u);
  EXPECT_EQ(fakes.made[0]->starts, 0);

  // A folder where the file should be: every save fails.
  fs::remove(rt.MakeEnv().opts.ruleFile);
  // The file from the first creation has to be gone before this, as a folder cannot be made over
  // it.
  fs::create_directories(rt.MakeEnv().opts.ruleFile);
  auto unsaved = Run(ops.Create(Rule("udp", 80)));
  EXPECT_EQ(Outcome(unsaved), "NotSaved");
  ASSERT_EQ(fakes.made.size(), 2u);
  EXPECT_EQ(fakes.made[1]->starts, 1) << "the rule runs although it was not saved";

  auto slots = Run(ops.Get(RuleKey{"udp", 80, "INTERFACE", "eth0"}));
  ASSERT_TRUE(slots);
  EXPECT_TRUE(slots->TCP && slots->UDP);

  // Enabling the first one is a change that cannot be saved either.
  EXPECT_EQ(Outcome(Run(ops.SetEnabled(RuleKey{"tcp", 0, "", ""}, true))), "NotSaved");
  // Port 0 and empty texts in a key match anything, so this finds the one TCP rule; below, the
  // empty protocol finds both rules on port 80 and the DOMAIN net type finds none.
  auto found = Run(ops.FindForwardItems(RuleKey{"tcp", 0, "", ""}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].Enabled.Exists && found[0].Enabled.Value);
  EXPECT_EQ(Run(ops.FindForwardItems(RuleKey{"", 80, "", ""})).size(), 2u);
  EXPECT_EQ(Run(ops.FindForwardItems(RuleKey{"", 80, "DOMAIN", ""})).size(), 0u);
}

TEST_F(RuleOps, ListIsNullWithoutRules) {
  // No rules gives an empty optional, not an empty list, and callers have to tell the two apart.
  EXPECT_FALSE(Run(ops.List()));
  ASSERT_EQ(Outcome(Run(ops.Create(Rule("tcp", 80)))), "ok");
  auto all = Run(ops.List());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace pf::forward::test
