/*
 * Tests how an SSH server's forwarding settings are judged, from raw text up to a full check over
 * a real login. Table tests feed text straight to the two parsers, one for the settings in force
 * and one for a marked dump of configuration files, and another test pins status codes and JSON.
 * The CheckSSHD tests log in to the test server but mostly answer the remote commands themselves,
 * so each outcome can be forced. The last test leaves the commands real and computes its expected
 * answer with the same parsers, so it relies on the tables to prove those right.
 */
#include "backend/ssher/sshd_check.h"

#include <gtest/gtest.h>

#include "backend/ssher/ssh.h"
#include "backend/ssher/test/sshd_fixture.h"
#include "kelpwire/test/util.h"

namespace pf::ssher {
namespace {

using test::TestSshd;

// The initializer runs before main, so gtest knows the environment before the first test starts.
// Gtest owns the object and deletes it, so nothing here may.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Issues are compared field by field, so these texts must match the checker's wording exactly.
// Only the parser for settings in force reports this one; the file parser takes a missing
// AllowTcpForwarding as yes.
const SSHConfigIssue kForwardingUnset{"AllowTcpForwarding", "yes, all, or remote", "unset", "yes",
                                      "Remote TCP forwarding must be enabled."};
const SSHConfigIssue kGatewayUnset{"GatewayPorts", "yes or clientspecified", "unset", "yes",
                                   "Remote forwarded ports must be allowed to bind beyond loopback."};

// The value is given as the parser reports it, in lower case: a file line "AllowTcpForwarding No"
// is expected as Forwarding("no").
SSHConfigIssue Forwarding(std::string actual) {
  auto i = kForwardingUnset;
  i.Actual = std::move(actual);
  return i;
}
SSHConfigIssue Gateway(std::string actual) {
  auto i = kGatewayUnset;
  i.Actual = std::move(actual);
  return i;
}

// Rows fill this by position, so a new field in the middle would shift the values of both tables.
// An empty allow or gateway means the parser found no value.
struct ParseCase {
  const char* name;
  std::string output;
  std::string allow, gateway;
  std::vector<SSHConfigIssue> issues;
};

// The last line with a keyword wins, values are lower-cased and runs of blanks shrink to one, so
// "a  b" is reported as "a b". A keyword without a value counts as unset.
TEST(ParseSSHDConfigOutput, Table) {
  std::vector<ParseCase> cases = {
      {"gateway ports off", "port 22\nallowtcpforwarding yes\ngatewayports no\n", "yes", "no", {Gateway("no")}},
      {"remote and clientspecified",
       "allowtcpforwarding remote\ngatewayports clientspecified",
       "remote",
       "clientspecified",
       {}},
      {"letter case and blanks",
       "  AllowTcpForwarding   Yes \r\nGatewayPorts\tClientSpecified\n",
       "yes",
       "clientspecified",
       {}},
      {"forwarding off, later line wins",
       "allowtcpforwarding yes\nallowtcpforwarding local\ngatewayports yes",
       "local",
       "yes",
       {Forwarding("local")}},
      {"values of several words", "allowtcpforwarding all\ngatewayports a  b", "all", "a b", {Gateway("a b")}},
      {"a keyword alone is skipped", "allowtcpforwarding\ngatewayports yes", "", "yes", {kForwardingUnset}},
      {"nothing", "", "", "", {kForwardingUnset, kGatewayUnset}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSSHDConfigOutput(c.output);
    EXPECT_EQ(r.AllowTCPForwarding, c.allow);
    EXPECT_EQ(r.GatewayPorts, c.gateway);
    EXPECT_EQ(r.MissingItems, c.issues);
    // The parser can't know where its text came from, so it leaves the source empty for the caller
    // to fill in.
    EXPECT_EQ(r.CheckedWith, "");
  }
}

// The body always gets a line end, so joined pieces keep each marker at the start of its own line.
std::string File(const std::string& path, const std::string& body) {
  return "__JVK_SSHD_FILE__ " + path + "\n" + body + "\n";
}

// Later files override earlier ones, and a Match block hides its lines until the next marker. A
// marker counts only with a blank after it: in that row neither marker line ends the block opened
// by "Match User x", so GatewayPorts stays empty and is reported as unset.
TEST(ParseSSHDConfigFileOutput, Table) {
  std::vector<ParseCase> cases = {
      {"a drop-in file wins over the main file",
       File("/etc/ssh/sshd_config", "AllowTcpForwarding no\nGatewayPorts yes") +
           File("/etc/ssh/sshd_config.d/10-fwd.conf", "AllowTcpForwarding yes"),
       "yes",
       "yes",
       {}},
      {"a Match block is skipped up to the next file",
       File("/etc/ssh/sshd_config", "Match User bob\n  GatewayPorts yes") +
           File("/etc/ssh/sshd_config.d/a.conf", "GatewayPorts clientspecified"),
       "yes",
       "clientspecified",
       {}},
      {"a Match block to the end of the output",
       File("/etc/ssh/sshd_config", "GatewayPorts no\nMatch all\nGatewayPorts yes"),
       "yes",
       "no",
       {Gateway("no")}},
      {"comments",
       File("/etc/ssh/sshd_config", "#GatewayPorts yes\nGatewayPorts yes # as wanted\n# AllowTcpForwarding no"),
       "yes",
       "yes",
       {}},
      {"Include is not followed",
       File("/etc/ssh/sshd_config", "Include /etc/ssh/other.conf\nGatewayPorts Yes"),
       "yes",
       "yes",
       {}},
      // sshd's own default forwards; GatewayPorts' default does not allow the export.
      {"neither keyword", File("/etc/ssh/sshd_config", "Port 22\nUsePAM yes"), "yes", "", {kGatewayUnset}},
      {"forwarding off",
       File("/etc/ssh/sshd_config", "AllowTcpForwarding No\nGatewayPorts clientspecified"),
       "no",
       "clientspecified",
       {Forwarding("no")}},
      {"a marker needs its blank",
       "__JVK_SSHD_FILE__\nMatch User x\n__JVK_SSHD_FILE__x\nGatewayPorts yes\n",
       "yes",
       "",
       {kGatewayUnset}},
      {"a last line without a line end",
       File("/etc/ssh/sshd_config", "GatewayPorts no") + File("/etc/ssh/sshd_config.d/z.conf", "GatewayPorts yes"),
       "yes",
       "yes",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSSHDConfigFileOutput(c.output);
    EXPECT_EQ(r.AllowTCPForwarding, c.allow);
    EXPECT_EQ(r.GatewayPorts, c.gateway);
    EXPECT_EQ(r.MissingItems, c.issues);
  }
}

TEST(SSHValidationError, StatusCodesAndJson) {
  // A null error is accepted and treated like an unknown code.
  EXPECT_EQ(StatusCode(nullptr), 500);
  EXPECT_EQ(ErrorText(nullptr), "");
  struct {
    std::string code;
    int status;
  } codes[] = {{"SSHD_CONFIG_INVALID", 422},
               {"SSH_CONNECTION_FAILED", 502},
               {"SSHD_CHECK_UNAVAILABLE", 502},
               {"SOMETHING_ELSE", 500},
               {"", 500}};
  for (const auto& c : codes) {
    SSHValidationError e{c.code, "m", std::nullopt, std::nullopt};
    EXPECT_EQ(StatusCode(&e), c.status) << c.code;
  }

  // Holds two empty values on purpose: the gateway setting and the second issue's actual value.
  // Both keys must be absent from the JSON, not present as empty strings.
  SSHDConfigCheckResult r{"sshd -T", "yes", "", {kGatewayUnset, Gateway("")}};
  SSHValidationError e{"SSHD_CONFIG_INVALID", "bad", r, Error("hidden cause")};
  EXPECT_EQ(
      json::Dump(ToJson(e)),
      R"({"code":"SSHD_CONFIG_INVALID","message":"bad","details":{"checked_with":"sshd -T",)"
      R"("allow_tcp_forwarding":"yes","missing_items":[{"key":"GatewayPorts","expected":"yes or clientspecified",)"
      R"("actual":"unset","suggested_value":"yes","description":"Remote forwarded ports must be allowed to bind )"
      R"(beyond loopback."},{"key":"GatewayPorts","expected":"yes or clientspecified","suggested_value":"yes",)"
      R"("description":"Remote forwarded ports must be allowed to bind beyond loopback."}]}})");
  // Without details the key is left out altogether, and the cause "x" must not show up in the
  // output.
  EXPECT_EQ(json::Dump(ToJson(SSHValidationError{"SSH_CONNECTION_FAILED", "m", std::nullopt, Error("x")})),
            R"({"code":"SSH_CONNECTION_FAILED","message":"m"})");
  // The cause is kept out of the JSON but stays reachable through the converted error.
  Error as = e.AsError();
  EXPECT_EQ(as.Text(), "bad");
  ASSERT_NE(as.Cause(), nullptr);
  EXPECT_EQ(as.Cause()->Text(), "hidden cause");
}

// The check with its remote commands replaced, on a real connection.
class CheckSSHD : public ::testing::Test {
 protected:
  // Answers each command with out (success) or an error text.
  void Commands(std::optional<std::string> sshdT, std::optional<std::string> files) {
    // A coroutine lambda reads its captures through the closure object, so the callable must
    // outlive the call. Tests therefore replace it only between runs.
    deps.runSSHCommand = [this, sshdT, files](SSHConn&, std::string cmd) -> asio::awaitable<Result<std::string>> {
      ran.push_back(cmd);
      // Anything other than the sshd -T command gets the answer meant for the files.
      const auto& answer = cmd == kSSHDTCommand ? sshdT : files;
      if (answer) co_return *answer;
      co_return Fail(cmd == kSSHDTCommand ? "Process exited with status 127" : "Process exited with status 1: cat");
    };
  }
  // Returns once the coroutine has finished, so ran and the result can be read right after.
  SSHDCheck Run() { return pool.Run(CheckSSHDConfig(sshd.PasswordItem(), deps)); }

  TestSshd& sshd = TestSshd::Get();
  test::DataDir data;
  // Built from data.settings, so data must stay declared above it.
  Deps deps = DefaultDeps(data.settings);
  kelpwire::test::IoPool pool;
  // Collects commands over all runs of one test and is not cleared between them.
  std::vector<std::string> ran;
};

// A check that finds bad settings yields both a result and an error, the error carrying the same
// result as details. The files have no answer here, and ran shows they were not asked for.
TEST_F(CheckSSHD, SettingsInForceThatMissGatewayPorts) {
  Commands("allowtcpforwarding yes\ngatewayports no", std::nullopt);
  auto c = Run();
  ASSERT_TRUE(c.result);
  EXPECT_EQ(*c.result, (SSHDConfigCheckResult{"sshd -T", "yes", "no", {Gateway("no")}}));
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->Code, "SSHD_CONFIG_INVALID");
  EXPECT_EQ(c.error->StatusCode(), 422);
  EXPECT_EQ(c.error->Message, "Remote sshd configuration does not allow the required SSH port forwarding settings.");
  EXPECT_EQ(c.error->Details, c.result);
  EXPECT_EQ(ran, std::vector<std::string>{std::string(kSSHDTCommand)});
}

TEST_F(CheckSSHD, FallbackToTheFilesAndBothFailing) {
  Commands(std::nullopt, File("/etc/ssh/sshd_config", "GatewayPorts clientspecified"));
  auto ok = Run();
  ASSERT_TRUE(ok.result);
  // The file text doesn't mention AllowTcpForwarding, so "yes" comes from the parser's default.
  EXPECT_EQ(*ok.result, (SSHDConfigCheckResult{"/etc/ssh/sshd_config", "yes", "clientspecified", {}}));
  EXPECT_FALSE(ok.error);

  Commands(std::nullopt, std::nullopt);
  auto bad = Run();
  EXPECT_FALSE(bad.result);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Code, "SSHD_CHECK_UNAVAILABLE");
  EXPECT_EQ(bad.error->StatusCode(), 502);
  EXPECT_EQ(bad.error->Message, "Connected to the SSH server, but failed to read the active sshd configuration.");
  ASSERT_TRUE(bad.error->Cause);
  // Both failures are kept, in the order the commands were tried.
  EXPECT_EQ(bad.error->Cause->Text(),
            "sshd -T failed: Process exited with status 127; sshd_config fallback failed: Process exited with status "
            "1: cat");
  // Two runs with two commands each: sshd -T fails both times, so the files are tried both times.
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(CheckSSHD, ConnectionFailure) {
  auto si = sshd.PasswordItem();
  // Only the password is wrong, so the server is still reached and the login itself fails; that is
  // reported under the same code as a failed connection.
  si.Value = "wrong";
  auto c = pool.Run(CheckSSHDConfig(si, deps));
  EXPECT_FALSE(c.result);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->Code, "SSH_CONNECTION_FAILED");
  EXPECT_EQ(c.error->StatusCode(), 502);
  EXPECT_EQ(c.error->Message, "Failed to connect to the SSH server.");
  ASSERT_TRUE(c.error->Cause);
  EXPECT_NE(c.error->Cause->Text().find("unable to authenticate"), std::string::npos) << c.error->Cause->Text();
}

// Against the real server, which runs on this machine: the answer must be
// what the same two commands, run here as the same user, give.
TEST_F(CheckSSHD, RealServer) {
  int rc = 0;
  auto asUser = [&](std::string_view cmd) {
    std::string script = sshd.Dir() + "/check.sh";
    // Passing the command in a file avoids quoting it through another shell. The other user has to
    // read it, hence the mode set next.
    test::WriteFile(script, std::string(cmd) + "\n");
    ::chmod(script.c_str(), 0644);
    return test::Sh("runuser -u " + sshd.User() + " -- sh " + script, &rc);
  };
  SSHDConfigCheckResult want;
  std::string t = asUser(kSSHDTCommand);
  // Follows the same choice as the check: the files count only if sshd -T fails for this user.
  if (rc == 0) {
    want = ParseSSHDConfigOutput(t);
    want.CheckedWith = "sshd -T";
  } else {
    want = ParseSSHDConfigFileOutput(asUser(kSSHDFileCommand));
    want.CheckedWith = "/etc/ssh/sshd_config";
  }
  auto c = Run();
  ASSERT_TRUE(c.result) << (c.error ? c.error->AsError().Text() : "");
  EXPECT_EQ(*c.result, want);
  // The machine's configuration isn't fixed, so either outcome is accepted as long as an error
  // comes exactly when something is missing.
  EXPECT_EQ(c.error.has_value(), !want.MissingItems.empty());
  if (c.error) {
    EXPECT_EQ(c.error->Code, "SSHD_CONFIG_INVALID");
  }
}

}  // namespace
}  // namespace pf::ssher
