/*
 * Runs Publisher against a real package folder with the platform's install, the build trigger and
 * the file removal replaced by recording callbacks. Deps builds the callbacks with the wanted
 * results, Run drives one publish to its end, and the test then reads seen_ and the folder. The
 * common check is that no package file stays behind, whatever step failed.
 */
#include "backend/autogen/publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "backend/autogen/test/util.h"
#include "tests/fakes/pki.h"

namespace pf::autogen {
namespace {

namespace fs = std::filesystem;
using F = PublishFailure;

// Filled by the callbacks during Run and read after it returns; a test that runs twice resets it
// in between.
struct Seen {
  std::vector<InstallCall> installs;
  std::string fetched;  // the package as the install found it
  int triggers = 0;
  std::vector<std::string> removed;
};

class PublishTest : public ::testing::Test {
 protected:
  PublishDeps Deps(Status install, Status trigger) {
    PublishDeps d;
    d.install = [this, install](const InstallCall& c) -> Status {
      seen_.installs.push_back(c);
      // The platform fetches the package while the call runs.
      auto tok = c.url.substr(c.url.rfind('/') + 1);
      // Cuts the four characters of ".xvd", which leaves the token that Open expects.
      tok.resize(tok.size() - 4);
      auto p = store_.Open(tok);
      if (p) seen_.fetched = testing::ReadFile(store_.PathOf(tok));
      return install;
    };
    d.triggerBuild = [this, trigger](std::string_view id, std::string_view name, std::string_view icon) -> Status {
      ++seen_.triggers;
      EXPECT_EQ(id, "autogen.forward.h000000000000");
      EXPECT_EQ(name, "App");
      EXPECT_EQ(icon, "PNG");
      return trigger;
    };
    d.removeFile = [this](const std::string& path) {
      seen_.removed.push_back(path);
      // The error code overload keeps a failed removal from throwing; FilesLeft shows whether the
      // file is gone.
      std::error_code ec;
      fs::remove(path, ec);
    };
    return d;
  }

  std::expected<void, F> Run(PublishDeps d) {
    Publisher pub(store_, {"http://127.0.0.1:53443", std::chrono::milliseconds(300000)}, std::move(d),
                  blocking_.get_executor(), waits_.get_executor(), log::GetLogger("http"));
    PackageToPublish p{"zip bytes", "autogen.forward.h000000000000", "web", "App", "PNG", "uid-1"};
    asio::io_context io;
    // The coroutine makes progress only while io.run() runs on this thread; run returns when the
    // work is done, and get then hands over the result or rethrows.
    auto f = asio::co_spawn(io, pub.Publish(p), asio::use_future);
    io.run();
    return f.get();
  }

  // A folder that cannot be opened sets ec and counts as 0 files.
  size_t FilesLeft() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  // Members are built in this order: dir_ needs tmp_, and store_ needs dir_.
  fakes::TempDir tmp_;
  fs::path dir_ = tmp_.Path() / "xvd";
  PackageStore store_{{dir_.string()}};
  boost::asio::thread_pool blocking_{2}, waits_{2};
  Seen seen_;
};

TEST_F(PublishTest, InstallsByUrlThenAsksForTheBuildAndRemovesTheFile) {
  auto r = Run(Deps({}, {}));
  ASSERT_TRUE(r) << r.error().error.Text();
  ASSERT_EQ(seen_.installs.size(), 1u);
  const auto& c = seen_.installs[0];
  EXPECT_TRUE(c.url.starts_with("http://127.0.0.1:53443/forward/autogen-xvd/")) << c.url;
  EXPECT_TRUE(c.url.ends_with(".xvd"));
  // 24 characters of token and 4 of ".xvd" follow the prefix.
  EXPECT_EQ(c.url.size(), std::string("http://127.0.0.1:53443/forward/autogen-xvd/").size() + 24 + 4);
  EXPECT_EQ(c.packageId, "autogen.forward.h000000000000");
  EXPECT_EQ(c.subdomain, "web");
  EXPECT_EQ(c.title, "App");
  EXPECT_EQ(c.uid, "uid-1");
  // Run sets a limit of 300 seconds; asking for more than 200 shows that it reaches the install
  // call and leaves room for a slow machine.
  auto left = c.ctx.Deadline().value() - std::chrono::steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(200));
  EXPECT_EQ(seen_.fetched, "zip bytes");
  EXPECT_EQ(seen_.triggers, 1);
  ASSERT_EQ(seen_.removed.size(), 1u);
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(PublishTest, EachFailureSaysWhereAndLeavesNoFile) {
  auto r = Run(Deps(Fail("rpc error: install refused"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, F::Install);
  EXPECT_EQ(r.error().error.Text(), "rpc error: install refused");
  // A refused install must stop the publish before the trigger.
  EXPECT_EQ(seen_.triggers, 0);
  EXPECT_EQ(seen_.fetched, "zip bytes");
  EXPECT_EQ(FilesLeft(), 0u);

  seen_ = {};
  r = Run(Deps({}, Fail("status 500: no")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, F::Trigger);
  EXPECT_EQ(seen_.installs.size(), 1u);
  EXPECT_EQ(FilesLeft(), 0u);

  seen_ = {};
  auto d = Deps({}, {});
  // An exception must end as an ordinary Install failure, with the file removed, rather than
  // escape through the future.
  d.install = [](const InstallCall&) -> Status { throw std::runtime_error("boom"); };
  r = Run(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, F::Install);
  EXPECT_EQ(FilesLeft(), 0u);

  // A folder that is not ours: nothing is written or installed.
  seen_ = {};
  fs::remove_all(dir_);
  fs::create_directories(tmp_.Path() / "theirs");
  // The target is an ordinary folder of the same user, so the link itself is what gets the folder
  // refused.
  fs::create_directory_symlink(tmp_.Path() / "theirs", dir_);
  r = Run(Deps({}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, F::PrepareDir);
  EXPECT_TRUE(seen_.installs.empty());
  EXPECT_TRUE(fs::is_empty(tmp_.Path() / "theirs"));
}

}  // namespace
}  // namespace pf::autogen
