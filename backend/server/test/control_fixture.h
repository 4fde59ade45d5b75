// The control routes of a Server over a fresh database, each request run to
// its end through the whole route table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/db/db.h"
#include "backend/forward/test/fixture.h"
#include "backend/http/test/test_util.h"
#include "backend/server/server.h"
#include "backend/ssher/settings.h"
#include "backend/ssher/store.h"
#include "tests/fakes/pki.h"

namespace pf::server::testing {

using namespace std::chrono_literals;
using http::testing::MakeRequest;
using http::testing::MemWriter;
using http::testing::Run;
using http::testing::Serve;

// The log lines written while a capture lives, from any thread.
class LogLines {
 public:
  LogLines() {
    log::SetOutputForTest([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { log::SetOutputForTest(nullptr); }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool Has(std::string_view s) const { return All().find(s) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ControlRoutes : public ::testing::Test {
 protected:
  ControlRoutes() : svc_(rt_.MakeEnv()), apps_(pkginfo::AppSettings{}) {
    db::InitDB(dir_.Path().string());
    ssh.key_file = dir_ / "ssh_credentials.key";
    ssh.known_hosts_file = dir_ / "ssh_known_hosts";
    ssh.connect_timeout = 5s;
    ssh.login_timeout = 10s;
    // The limits stay as in production; the tests of the limits shorten them.
    deps = DefaultControlDeps(gateway::Settings{}, ssh);
    deps.settings.documentDir = dir_ / "document";
  }

  struct Answer {
    int status = 0;
    std::string body, contentType;
  };
  // One request through the route table, with headers as name/value pairs.
  Answer Do(std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}, Context ctx = {}) {
    if (!routes_) {
      ServerOptions opt;
      opt.control = deps;
      server_ = std::make_unique<Server>(svc_, apps_, rt_.MakeEnv().blocking, opt);
      auto r = server_->Routes();
      EXPECT_TRUE(r);
      routes_ = std::move(*r);
    }
    Request r = MakeRequest(std::move(method), target);
    auto dec = http::UnescapePath(r.path);
    if (dec) r.path = *dec;
    r.body = std::move(body);
    r.ctx = ctx;
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    MemWriter w = Serve(routes_, std::move(r));
    return {w.status, w.body, w.Get("Content-Type")};
  }

  // A server stored directly, without a check.
  void StoreServer() {
    model::SSHItem s;
    s.User = "admin";
    s.Value = "hunter2";
    s.SType = "DIRECT_PSWD";
    s.ServerIP = "192.0.2.1";
    s.ServerPort = 2222;
    ASSERT_TRUE(ssher::Save(s, ssh));
  }

  // Rows of a table, counted directly.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = db::DB().Query(sql, {}, [&](const db::Row& row) -> Status {
      n = row.Int(0);
      return {};
    });
    EXPECT_TRUE(st);
    return n;
  }

  fakes::TempDir dir_;
  forward::test::Runtime rt_;
  forward::ForwardService svc_;
  pkginfo::App apps_;
  // The key file and known hosts in the test's folder.
  ssher::Settings ssh;
  ControlDeps deps;

 private:
  std::unique_ptr<Server> server_;
  Handler routes_;
};

}  // namespace pf::server::testing
