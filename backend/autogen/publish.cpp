/*
 * Carries one package from bytes to an installed application: sweep, token, directory, write,
 * install, build request and removal, each finished before the next starts. A failure from the
 * token to the write returns at once with its step; a later one is held in out so that the removal
 * still runs.
 */
#include "backend/autogen/publish.h"

#include "base/blocking.h"

namespace pf::autogen {

Publisher::Publisher(PackageStore store, PublishSettings s, PublishDeps d, asio::any_io_executor blocking,
                     asio::any_io_executor waits, log::LoggerPtr log)
    : store_(std::move(store)),
      s_(std::move(s)),
      d_(std::move(d)),
      blocking_(std::move(blocking)),
      waits_(std::move(waits)),
      log_(std::move(log)) {}

std::string Publisher::InstallURL(std::string_view token) const {
  return s_.fetchBaseUrl + "/forward/autogen-xvd/" + std::string(token) + ".xvd";
}

// p is held by reference across suspensions, so the caller must keep it alive until the awaitable
// finishes.
asio::awaitable<std::expected<void, PublishFailure>> Publisher::Publish(const PackageToPublish& p) const {
  using F = PublishFailure;
  auto sweep = [this] { return store_.cleanupAutogenXVDFiles(kPackageMaxAge); };
  if (auto st = co_await RunBlocking(blocking_, sweep); !st)
    log_->Warn(log::Join("cleanup autogen xvd files failed", st.error().Text()));

  auto token = makeAutogenXVDToken();
  if (!token) co_return std::unexpected(F{F::Token, token.error()});
  auto prepare = [this] { return store_.Prepare(); };
  if (auto st = co_await RunBlocking(blocking_, prepare); !st) co_return std::unexpected(F{F::PrepareDir, st.error()});
  // The lambdas refer to locals of this coroutine, which stay in place because each RunBlocking is
  // awaited before the frame can end.
  const std::string& tok = *token;
  auto write = [this, &tok, &p] { return store_.Write(tok, p.bytes); };
  if (auto st = co_await RunBlocking(blocking_, write); !st) co_return std::unexpected(F{F::Write, st.error()});

  std::expected<void, F> out;
  InstallCall call{Context::WithTimeout(Context::Background(), s_.installTimeout),
                   p.uid,
                   InstallURL(tok),
                   p.packageId,
                   p.subdomain,
                   p.name};
  // What the calls throw becomes their failure, so the file still goes.
  auto install = [this, &call]() -> Status {
    try {
      return d_.install(call);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  };
  auto trigger = [this, &p]() -> Status {
    try {
      return d_.triggerBuild(p.packageId, p.name, p.icon);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  };
  // The store is asked only after a successful install, so out holds at most one failure.
  if (auto st = co_await RunBlocking(waits_, install); !st) {
    out = std::unexpected(F{F::Install, st.error()});
  } else if (auto tr = co_await RunBlocking(waits_, trigger); !tr) {
    out = std::unexpected(F{F::Trigger, tr.error()});
  }
  call.ctx.Cancel();
  const std::string path = store_.PathOf(tok);
  auto remove = [this, &path] { d_.removeFile(path); };
  // Awaited because the lambda holds path by reference, and so that the caller gets the result
  // only after the removal ran.
  co_await RunBlocking(blocking_, remove);
  co_return out;
}

}  // namespace pf::autogen
