// The relay-tool package over HTTP: a JSON body names the target and the
// subdomain; the package is built from the assets beside the executable,
// installed by URL and sent for the mobile build like the forward-proxy
// package.
#include <algorithm>

#include "backend/autogen/package_id.h"
#include "backend/autogen/zephyn.h"
#include "backend/server/server.h"
#include "backend/zephynpkg/zephyn.h"
#include "base/quote.h"
#include "base/text.h"

namespace pf::server {

namespace {

using boost::beast::http::field;

// Only the first value of the body is decoded, and it must end within this.
constexpr size_t kZephynBodyLimit = 1 << 20;

struct setupZephynXVDRequest {
  std::string target, subdomain;
};

// The first kZephynBodyLimit bytes of the body; the rest is left unread.
asio::awaitable<Result<std::string>> ReadBodyPrefix(Request& r, size_t limit) {
  if (!r.stream) co_return r.body.substr(0, limit);
  std::string out;
  while (out.size() < limit) {
    size_t have = out.size();
    out.resize(std::min(limit, have + 64 * 1024));
    auto n = co_await r.stream->Read(out.data() + have, out.size() - have);
    if (!n) co_return Fail(n.error());
    out.resize(have + *n);
    if (*n == 0) break;
  }
  co_return out;
}

// One JSON object of the record: member names match without regard to
// case (an exact match first), and a member the record lacks is refused.
Result<setupZephynXVDRequest> DecodeRequest(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  static constexpr std::string_view kKeys[] = {"target", "subdomain"};
  if (v->is_object())
    for (const auto& [key, _] : v->items())
      if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](auto k) { return json::KeyEquals(key, k); }))
        return Fail(Error("json: unknown field " + GoQuote(key), ErrKind::InvalidArgument));
  setupZephynXVDRequest req;
  auto st = json::ReadObject(*v, "setupZephynXVDRequest", {kKeys[0], kKeys[1]}, [&](size_t i, const Json& x) {
    return json::Read(x, i == 0 ? req.target : req.subdomain, kKeys[i]);
  });
  if (!st) return Fail(st.error());
  return req;
}

}  // namespace

asio::awaitable<void> Server::setupZephynXVDHandler(ResponseWriter& w, Request& r) {
  auto body = co_await ReadBodyPrefix(r, kZephynBodyLimit);
  auto req = body ? DecodeRequest(*body) : Result<setupZephynXVDRequest>(Fail(body.error()));
  if (!req) {
    log_->Debug(log::Join("setup zephyn xvd body:", req.error().Text().substr(0, 256)));
    WriteError(w, "invalid request body", 400);
    co_return;
  }
  const std::string subdomain = TrimSpace(ToLower(req->subdomain)), target = TrimSpace(req->target);
  if (!autogen::IsValidSubdomain(subdomain)) {
    WriteError(w, "invalid subdomain", 400);
    co_return;
  }
  if (!zephynpkg::isValidZephynTarget(target)) {
    WriteError(w, "invalid target", 400);
    co_return;
  }
  const std::string name = zephynpkg::ZephynAppName(target);

  PackageSetup setup{subdomain,
                     name,
                     {},
                     {500, "load zephyn icon failed", "load zephyn icon failed"},
                     {500, "build manifest failed", "build zephyn manifest failed"},
                     {500, "build zephyn xvd failed", "build zephyn xvd failed"},
                     "install autogen zephyn xvd failed",
                     "target",
                     target};
  setup.build = [&]() -> PackageBuild {
    PackageBuild b;
    auto base = zephynpkg::resolveAssetBaseDir();
    if (!base) {
      b.icon = Fail(base.error());
      return b;
    }
    const std::string assets = zephynpkg::ZephynAssetsDir(*base);
    b.icon = zephynpkg::loadZephynIconPNGFromAssets(assets);
    if (!b.icon) return b;
    b.id = autogen::makeAutogenPackageID(name, *b.icon);
    b.manifest = autogen::buildZephynManifest(b.id, subdomain, target);
    if (!b.manifest) return b;
    b.xvd = autogen::buildZephynXVDFromAssets(assets, *b.manifest);
    return b;
  };
  co_await setupPackage(w, r, setup);
}

}  // namespace pf::server
