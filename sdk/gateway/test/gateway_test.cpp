/*
 * Checks the dial and its credentials against fake gateways on local sockets, in TLS or plain
 * text, and then the mapping of gRPC statuses to errors. The fixture makes the certificates once
 * for the suite, while each dial test has its own sockets and servers. A connection counts as good
 * once a real call over it has reached the fake. Log lines also serve as signals: a second thread
 * watches them to learn that a dial is waiting, then starts the server or cancels the context. The
 * override variable and the log output outlive a test, so both are reset around each one.
 */
#include "sdk/gateway/gateway.h"

#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/test/wait.h"
#include "sdk/metadata.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/pki.h"

namespace pf::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;
using fakes::TestPki;
using ::testing::HasSubstr;

// gRPC ends itself on a detached thread when its last user goes on one of
// its own threads (a handshake given up on, say), and the leak check at exit
// could catch that thread half-way. Holding a reference for the whole
// program and dropping it last, here, ends gRPC before the exit.
class GrpcEndsBeforeExit : public ::testing::Environment {
  void SetUp() override { grpc_init(); }
  void TearDown() override { grpc_shutdown_blocking(); }
};
// The variable exists only so that registration runs during static initialisation, ahead of the
// tests. GoogleTest owns the environment and deletes it.
[[maybe_unused]] auto* const grpcEnv = ::testing::AddGlobalTestEnvironment(new GrpcEndsBeforeExit);

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fakes::TempDir();
    auto pki = TestPki::Make(dir_->Path());
    // A failure here returns early with pki_ still null, which the deletes in TearDownTestSuite
    // tolerate.
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = new TestPki(*pki);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  // A value inherited from the developer's shell would send the dials to another target, in plain
  // text.
  void SetUp() override { ::unsetenv(kGatewayAddressEnv); }
  void TearDown() override {
    ::unsetenv(kGatewayAddressEnv);
    // The log sinks capture a test's locals by reference, so none may stay installed once the test
    // is over.
    log::SetOutputForTest(nullptr);
  }

  // Returns null after recording a failure; ASSERT_ macros cannot be used in a function that
  // returns a value.
  std::unique_ptr<FakeGateway> StartTls(const std::string& sock, const std::string& cert, const std::string& key) {
    auto g = FakeGateway::Start(
        {.socketPath = sock, .tls = true, .certPath = cert, .keyPath = key, .clientCaPath = pki_->boxCa});
    EXPECT_TRUE(g) << g.error().Text();
    return g ? std::move(*g) : nullptr;
  }
  std::unique_ptr<FakeGateway> StartPlain(const std::string& sock) {
    auto g = FakeGateway::Start({.socketPath = sock, .tls = false});
    EXPECT_TRUE(g) << g.error().Text();
    return g ? std::move(*g) : nullptr;
  }

  static fakes::TempDir* dir_;
  static TestPki* pki_;
  Settings settings_;
};
fakes::TempDir* GatewayTest::dir_ = nullptr;
TestPki* GatewayTest::pki_ = nullptr;

// One package-manager call through the bundle, as the application service
// makes it: the fake must see it with its metadata.
void ExpectCallArrives(APIGateway& g, FakeGateway& fake, const std::string& wantPeer) {
  fake.OnQueryApplication([](const sys::QueryApplicationRequest&, sys::QueryApplicationResponse* rep) {
    rep->add_info_list()->set_appid("cloud.example.app");
    return grpc::Status::OK;
  });
  grpc::ClientContext ctx;
  // Bounds the call, so that a fake that never answers fails the test and does not hang it.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  ASSERT_TRUE(sdk::AddMetadata(ctx, "X_JVKAPI_UID", "alice"));
  sys::QueryApplicationRequest req;
  sys::QueryApplicationResponse rep;
  grpc::Status st = g.PkgManager->QueryApplication(&ctx, req, &rep);
  ASSERT_TRUE(st.ok()) << RpcError(st).Text();
  ASSERT_EQ(rep.info_list_size(), 1);
  EXPECT_EQ(rep.info_list(0).appid(), "cloud.example.app");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/cloud.tovrile.apis.sys.PackageManager/QueryApplication");
  // The key was added in upper case, but gRPC metadata keys travel in lower case, so the lookup
  // uses that form.
  auto uid = calls[0].metadata.find("x_jvkapi_uid");
  ASSERT_NE(uid, calls[0].metadata.end());
  EXPECT_EQ(uid->second, "alice");
  EXPECT_EQ(calls[0].peerCommonName, wantPeer);
}

enum class Server { Tls, WrongCaTls, Plain };

// The defaults describe the row that connects over TLS; each row names just what it changes. The
// credentials are pointers to members because pki_ is set only when the suite starts.
struct ConnCase {
  const char* name;
  // Credential files, by name in the test PKI ("" = the right one).
  std::string TestPki::*ca = &TestPki::boxCa;
  std::string TestPki::*cert = &TestPki::appCert;
  std::string TestPki::*key = &TestPki::appKey;
  bool missingKey = false;
  Server server = Server::Tls;
  bool override = false;  // dial the plain server through the override
  bool lateSocket = false;
  // A row whose handshake keeps failing uses up its whole limit, as the dial retries until its
  // context ends; the row with the foreign gateway certificate therefore sets 1500 ms.
  std::chrono::milliseconds limit = 10s;
  // Empty: connects. Else a part of the error text.
  std::string err = {};
};

TEST_F(GatewayTest, ConnectionTable) {
  const ConnCase cases[] = {
      {.name = "tls happy path"},
      {.name = "CA file with another CA first", .ca = &TestPki::bothCas},
      {.name = "gateway certificate from another CA",
       .server = Server::WrongCaTls,
       .limit = 1500ms,
       .err = "context deadline exceeded"},
      {.name = "CA file of plain text", .ca = &TestPki::notPem, .err = "no usable certificate in CA file"},
      {.name = "mismatched key", .key = &TestPki::strayKey, .err = "does not match the certificate"},
      {.name = "cert and key swapped",
       .cert = &TestPki::appKey,
       .key = &TestPki::appCert,
       .err = "may have been switched"},
      {.name = "override with the key file missing",
       .missingKey = true,
       .server = Server::Plain,
       .override = true,
       .err = "no such file or directory"},
      {.name = "override to the plain server", .server = Server::Plain, .override = true},
      {.name = "socket appears late", .lateSocket = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row, so no socket from an earlier row can answer the dial.
    fakes::TempDir run;
    std::string sock = run / "jvk-apis.socket";
    Settings s;
    s.caPath = pki_->*c.ca;
    s.appCertPath = pki_->*c.cert;
    // Nothing creates app.key in the row's own directory, so this path names a missing file.
    s.appKeyPath = c.missingKey ? run / "app.key" : pki_->*c.key;
    s.runtimeSocketPath = "unix://" + sock;
    // The default of 30 s exceeds the 10 s limit: the late server would wait for a line that never
    // comes before the dial gives up. At 200 ms the line appears early.
    s.dialWaitLogEvery = 200ms;

    std::mutex logMu;
    std::vector<std::string> lines;
    log::SetOutputForTest([&](std::string_view l) {
      std::lock_guard lock(logMu);
      lines.emplace_back(l);
    });

    std::unique_ptr<FakeGateway> fake;
    auto start = [&] {
      switch (c.server) {
        case Server::Tls:
          fake = StartTls(sock, pki_->gatewayCert, pki_->gatewayKey);
          break;
        case Server::WrongCaTls:
          fake = StartTls(sock, pki_->wrongGatewayCert, pki_->wrongGatewayKey);
          break;
        case Server::Plain:
          fake = StartPlain(sock);
          break;
      }
    };
    std::thread late;
    if (c.lateSocket) {
      // The gateway appears once the dial has been seen waiting for it.
      late = std::thread([&] {
        (void)test::WaitUntil([&] {
          std::lock_guard lock(logMu);
          for (const auto& l : lines)
            if (l.find("still waiting for the platform API gateway") != std::string::npos) return true;
          return false;
        });
        // Runs even if the wait gave up; the check of the log lines further down then reports the
        // missing line.
        start();
      });
    } else {
      // The server also runs for rows with bad credentials, so their error cannot come from an
      // absent gateway.
      start();
    }
    // This is the same socket as runtimeSocketPath. A TLS dial could not complete its handshake
    // with the plain server, so connecting shows that the override was followed.
    if (c.override) ::setenv(kGatewayAddressEnv, ("unix://" + sock).c_str(), 1);

    auto g = NewAPIGateway(Context::WithTimeout(Context::Background(), c.limit), s);
    // The late thread writes fake, so it must be joined before fake is read.
    if (late.joinable()) late.join();
    ::unsetenv(kGatewayAddressEnv);
    log::SetOutputForTest(nullptr);

    if (!c.err.empty()) {
      ASSERT_FALSE(g) << "connected";
      EXPECT_THAT(g.error().Text(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(g) << g.error().Text();
    ASSERT_TRUE(fake);
    EXPECT_TRUE((*g)->cred) << "the credentials are kept, also under the override";
    // Without TLS the client presents no certificate, so the plain server sees an empty peer name.
    ExpectCallArrives(**g, *fake, c.server == Server::Plain ? "" : "test-app");
    if (c.lateSocket) {
      std::lock_guard lock(logMu);
      EXPECT_THAT(lines, ::testing::Contains(HasSubstr("still waiting for the platform API gateway")));
    }
    EXPECT_TRUE((*g)->Close());
  }
}

// Each dial follows the override it reads, so two device-list lookups with
// the variable changed between them reach two gateways.
TEST_F(GatewayTest, OverrideIsReadAtEveryDial) {
  fakes::TempDir run;
  auto a = StartPlain(run / "a.sock");
  auto b = StartPlain(run / "b.sock");
  auto cred = BuildClientCredOption(pki_->boxCa, pki_->appKey, pki_->appCert);
  ASSERT_TRUE(cred) << cred.error().Text();
  for (auto* fake : {a.get(), b.get()}) {
    ::setenv(kGatewayAddressEnv, fake->Target().c_str(), 1);
    auto conn = dialConn(Context::WithTimeout(Context::Background(), 5s), *cred, settings_);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto devices = common::EndDeviceService::NewStub(*conn);
    grpc::ClientContext ctx;
    common::ListEndDeviceRequest req;
    req.set_uid("bob");
    common::ListEndDeviceReply rep;
    ASSERT_TRUE(devices->ListEndDevices(&ctx, req, &rep).ok());
  }
  // Had the second dial kept the first address, the counts would be 2 and 0.
  ASSERT_EQ(a->Calls().size(), 1u);
  ASSERT_EQ(b->Calls().size(), 1u);
  common::ListEndDeviceRequest got;
  ASSERT_TRUE(got.ParseFromString(b->Calls()[0].request));
  EXPECT_EQ(got.uid(), "bob");
}

// The dial's only bound is its context: a cancel ends the wait with the
// context's own error.
TEST_F(GatewayTest, DialEndsWithItsContext) {
  fakes::TempDir run;
  // No server is ever started on this path, so the dial can end only through its context.
  settings_.runtimeSocketPath = "unix://" + (run / "nobody.sock");
  auto cred = BuildClientCredOption(pki_->boxCa, pki_->appKey, pki_->appCert);
  ASSERT_TRUE(cred);
  settings_.dialWaitLogEvery = 20ms;
  // Atomic because the log sink sets it while the canceller thread polls it.
  std::atomic<bool> waiting{false};
  log::SetOutputForTest([&](std::string_view l) {
    if (l.find("still waiting for the platform API gateway") != std::string_view::npos) waiting = true;
  });
  // The cancel comes while the dial waits.
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    (void)test::WaitUntil([&] { return waiting.load(); });
    // Cancels even when the wait gave up: the context has no deadline, so the dial would otherwise
    // never return.
    ctx.Cancel();
  });
  auto conn = dialConn(ctx, *cred, settings_);
  canceller.join();
  log::SetOutputForTest(nullptr);
  // Tells a cancel during the wait from one sent only because the canceller lost patience.
  EXPECT_TRUE(waiting);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "context canceled");
  EXPECT_TRUE(conn.error().Is(ErrKind::Canceled));
}

// The text takes the code's name from the status code and the rest from the message, hence
// "DeadlineExceeded" beside "Deadline Exceeded". Of the two codes tried, only the deadline counts
// as a timeout.
TEST(RpcErrorTest, KeepsCodeAndMessage) {
  Error e = RpcError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
  EXPECT_EQ(e.Text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(e.Code(), std::error_code(grpc::StatusCode::DEADLINE_EXCEEDED, RpcCategory()));
  EXPECT_TRUE(e.Is(ErrKind::Timeout));
  Error u = RpcError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connect failed"));
  EXPECT_EQ(u.Text(), "rpc error: code = Unavailable desc = connect failed");
  EXPECT_FALSE(u.Is(ErrKind::Timeout));
}

}  // namespace
}  // namespace pf::gateway
