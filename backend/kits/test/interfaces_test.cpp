/*
 * Checks the interface lookups in two surroundings. Plain tests use loopback and localhost in this
 * process; cases that need set addresses and names are only collected in a list, and one test
 * starts this same binary again inside private namespaces, where they are registered and run. That
 * test passes when the child exits with 0 and reports as many passed cases as the list holds. The
 * shared fixture gathers log output, so tests can also check what is logged and how often.
 */
#include "backend/kits/interfaces.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/test/child.h"
#include "base/test/shell.h"

namespace pf::kits {
namespace {

// Captures the log lines; hosts are the host names the lookups are given.
class Kits : public ::testing::Test {
 protected:
  // The sink holds a pointer to this fixture. TearDown must remove it, or a later log line would
  // be appended to a destroyed object.
  void SetUp() override {
    log::SetOutputForTest([this](std::string_view l) { lines.append(l); });
  }
  void TearDown() override { log::SetOutputForTest(nullptr); }
  // Moves on by one character after each hit, so overlapping matches count too. The needle must
  // not be empty, as that matches at every position.
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    for (size_t p = lines.find(needle); p != std::string::npos; p = lines.find(needle, p + 1)) ++n;
    return n;
  }
  std::string lines;
  Settings hosts;
};

TEST_F(Kits, LoopbackCarriesTheOutboundAddressAndEachCallLogsTheIps) {
  hosts.outboundName = "localhost";
  auto items = Interfaces(hosts);
  ASSERT_TRUE(items) << items.error().Text();
  int lo = 0;
  for (const auto& it : *items) {
    if (it.Name == "lo") {
      ++lo;
      // Loopback often carries ::1 as well; its IPv4 address is expected to come first in its own
      // order.
      EXPECT_EQ(it.IP, "127.0.0.1");
    }
    EXPECT_NE(it.IP, "") << it.Name;
  }
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(Count("\tips ["), 1u) << lines;
  // The list is left open at the end because localhost may also resolve to ::1.
  EXPECT_NE(lines.find("\tips [127.0.0.1"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\x1b[34mINFO\x1b[0m\tKits\t"), std::string::npos) << lines;
  ASSERT_TRUE(Interfaces(hosts));
  EXPECT_EQ(Count("\tips ["), 2u);
  EXPECT_EQ(json::Dump(ToJson(InterfaceItem{"lo", "127.0.0.1"})), R"({"name":"lo","ip":"127.0.0.1"})");
}

TEST_F(Kits, OutboundAddressOnNoInterfaceIsAnEmptyListNotAnError) {
  // A numeric address is parsed without asking a name server. It lies in a range reserved for
  // documentation, so no interface should carry it.
  hosts.outboundName = "203.0.113.77";
  auto items = Interfaces(hosts);
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(json::Dump(ToJson(*items)), "[]");
  EXPECT_NE(lines.find("\tips [203.0.113.77]\n"), std::string::npos) << lines;
}

TEST_F(Kits, InterfaceIP4) {
  auto lo = InterfaceIP4("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_EQ(*lo, "127.0.0.1");
  auto none = InterfaceIP4("pfnone0");
  ASSERT_FALSE(none);
  // An interface that does not exist must be told apart from one that exists without IPv4, which
  // is the case this text belongs to.
  EXPECT_NE(none.error().Text(), "not found ip4 in device pfnone0 ");
  EXPECT_FALSE(InterfaceIP4(""));
}

TEST_F(Kits, VirtualInterfaceIsTheHostAliasByName) {
  hosts.hostAlias = "localhost";
  auto items = VirtualInterfaces(hosts);
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0], (InterfaceItem{"jvk_docker", "localhost"}));

  auto ip = VirtualInterfaceIP4("jvk_docker", hosts);
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "127.0.0.1");

  // The name must match exactly, so another case or an empty name is refused. That happens before
  // any lookup, which is why the log is still empty below.
  for (const char* other : {"lo", "JVK_DOCKER", ""}) {
    auto r = VirtualInterfaceIP4(other, hosts);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().Text(), std::string("not found ip4 in device ") + other + " ");
  }
  EXPECT_EQ(lines, "") << "only failures of the host alias are logged";
}

// The cases below need interfaces and names of their own: they run in a
// child process in private network and mount namespaces, with a veth pair
// and a hosts file bound over /etc/hosts. Nothing leaves those namespaces.
constexpr const char* kHosts =
    "198.51.100.1 pf-out\n"
    "198.51.100.2 pf-out\n"
    "2001:db8::9 pf-host6\n";

// The cases of the namespaces' child, registered only there: in a plain
// run they are no tests.
std::vector<std::pair<const char*, std::function<Kits*()>>>& NetnsCases() {
  // A local static exists by the time the first initializer of a NETNS_CASE constant appends to
  // it, whatever the order of those initializers.
  static std::vector<std::pair<const char*, std::function<Kits*()>>> cases;
  return cases;
}
// Declares a fixture class and a constant whose initializer adds the case's name and factory to
// the list, then opens the definition of TestBody, so the braces after the macro become the test's
// body. The comma expression gives the constant its value, true.
#define NETNS_CASE(name)                                                            \
  struct name : Kits {                                                              \
    void TestBody() override;                                                       \
  };                                                                                \
  [[maybe_unused]] const bool name##Listed =                                        \
      (NetnsCases().emplace_back(#name, []() -> Kits* { return new name; }), true); \
  void name::TestBody()

// The hosts file lists .1 before .2, so getting .2 shows that the interface's order decides and
// not the resolver's.
NETNS_CASE(NetnsInterfaceWithTwoOutboundAddressesIsListedOnceWithItsFirst) {
  hosts.outboundName = "pf-out";
  auto items = Interfaces(hosts);
  ASSERT_TRUE(items) << items.error().Text();
  // pfv0 got .2 before .1, so .2 comes first in its own order.
  EXPECT_EQ(*items, (std::vector<InterfaceItem>{{"pfv0", "198.51.100.2"}}));
}

// pfv1 exists and has an address, so the name check passes and the search itself must come up
// empty.
NETNS_CASE(NetnsIPv6OnlyInterfaceHasNoIP4) {
  auto r = InterfaceIP4("pfv1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not found ip4 in device pfv1 ");
  auto v0 = InterfaceIP4("pfv0");
  ASSERT_TRUE(v0) << v0.error().Text();
  EXPECT_EQ(*v0, "198.51.100.2");
}

// Despite the function's name, the first address is returned in whichever family it has.
NETNS_CASE(NetnsHostAliasResolvingToIPv6GivesIPv6Text) {
  hosts.hostAlias = "pf-host6";
  auto ip = VirtualInterfaceIP4("jvk_docker", hosts);
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "2001:db8::9");
}

NETNS_CASE(NetnsUnresolvableNamesFailAndOnlyTheHostAliasLogs) {
  hosts.hostAlias = "pf-missing";
  auto v = VirtualInterfaces(hosts);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("pf-missing"), std::string::npos) << v.error().Text();
  EXPECT_NE(lines.find("\x1b[31mERROR\x1b[0m\tKits\t"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\tlookup pf-missing\t{\"error\": \"" + v.error().Text() + "\"}\n"), std::string::npos) << lines;
  EXPECT_FALSE(VirtualInterfaceIP4("jvk_docker", hosts));
  // One line from VirtualInterfaces and one from VirtualInterfaceIP4, as each does its own lookup.
  EXPECT_EQ(Count("\tlookup pf-missing\t"), 2u);

  // Cleared so that the last check sees only Interfaces, which fails at its lookup, before it
  // would log the ips.
  lines.clear();
  hosts.outboundName = "pf-missing";
  EXPECT_FALSE(Interfaces(hosts));
  EXPECT_EQ(lines, "");
}

PF_TEST_CHILD_MODE(KitsNetns) {
  // Registration must come before RUN_ALL_TESTS. Each factory returns a new object, which the test
  // framework then owns.
  for (const auto& [name, make] : NetnsCases())
    ::testing::RegisterTest("KitsInNetns", name, nullptr, nullptr, __FILE__, __LINE__, make);
  int argc = 1;
  char arg0[] = "kits_test";
  char* argv[] = {arg0, nullptr};
  ::testing::InitGoogleTest(&argc, argv);
  // Limits the child to these cases. Without the filter it would also run the test that starts the
  // child, and so start another.
  GTEST_FLAG_SET(filter, "KitsInNetns.*");
  return RUN_ALL_TESTS();
}

TEST(KitsNetns, RunsTheNamespaceCasesInAChild) {
  ASSERT_FALSE(NetnsCases().empty());
  int st = 0;
  // A trial run of a command that does nothing shows whether the namespaces can be had. An
  // ordinary user without them skips the test.
  const std::string why = pf::test::RunShell("unshare -mn true 2>&1", &st);
  // Root (as in CI) can always have them: there, their lack is a failure.
  if (st != 0 && ::geteuid() != 0) GTEST_SKIP() << "no private network and mount namespaces here: " << why;
  ASSERT_EQ(st, 0) << "unshare -mn failed as root: " << why;

  char hosts[] = "/tmp/kits_hosts_XXXXXX";
  // mkstemp writes the real name over the X's, so the path has to be a writable array.
  int fd = mkstemp(hosts);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kHosts, strlen(kHosts)), static_cast<ssize_t>(strlen(kHosts)));
  close(fd);

  // set -e ends the script at the first failed step. The order of the two IPv4 addresses is what
  // the cases rely on, and nodad makes the IPv6 address usable at once. The pid is this process's
  // own, filled in before the shell starts, so the path names the test binary; /proc/self/exe
  // would name env by then.
  std::string script = std::string("set -e; ip link set lo up; ") +
                       "ip link add pfv0 type veth peer name pfv1; "
                       "ip addr add 198.51.100.2/24 dev pfv0; ip addr add 198.51.100.1/24 dev pfv0; "
                       "ip addr add 2001:db8::1/64 dev pfv1 nodad; "
                       "mount --bind " +
                       hosts + " /etc/hosts; " + "exec env PF_TEST_CHILD=KitsNetns /proc/" + std::to_string(getpid()) +
                       "/exe";
  // The script is wrapped in double quotes, so it must hold no double quote or dollar sign of its
  // own.
  std::string out = pf::test::RunShell("unshare -mn sh -c \"" + script + "\" 2>&1", &st);
  unlink(hosts);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  // Exit code 0 alone would also fit a run in which no case was registered, so the count must
  // match: four cases give "4 tests.".
  EXPECT_NE(out.find("[  PASSED  ] " + std::to_string(NetnsCases().size()) + " tests."), std::string::npos) << out;
}

}  // namespace
}  // namespace pf::kits
