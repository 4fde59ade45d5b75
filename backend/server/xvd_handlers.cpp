// Generated packages over HTTP: the forward-proxy package's setup and its
// package-id preview, and the download the platform fetches packages by.
#include <fcntl.h>
#include <unistd.h>

#include "backend/autogen/icon.h"
#include "backend/autogen/manifest.h"
#include "backend/autogen/package_id.h"
#include "backend/autogen/zip.h"
#include "backend/http/multipart.h"
#include "backend/http/static_files.h"
#include "backend/server/server.h"
#include "base/quote.h"
#include "base/text.h"

namespace pf::server {

namespace {

using boost::beast::http::field;

// Shared by setup and preview, so both accept the same uploads. 8 << 20 is 8,388,608 bytes, or 8
// MiB; the icon has its own cap besides.
http::MultipartLimits FormLimits() {
  http::MultipartLimits l;
  l.max_memory = 8 << 20;
  l.files["icon"] = autogen::kMaxIconUploadBytes;
  return l;
}

// A field's first value, a query parameter before a form field, trimmed.
std::string FormValue(const Request& r, const http::MultipartForm& f, std::string_view name) {
  // Presence decides, not content: a query value of nothing but spaces still hides the form field
  // and comes back empty.
  if (auto q = r.Query(name)) return TrimSpace(*q);
  return TrimSpace(f.Value(name).value_or(""));
}

// Matches these exact spellings only; "yes" or "tRUE" gives nullopt, which the setup handler
// answers with a 400 instead of taking it as false.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// The uploaded icon as PNG, or empty when there is none.
Result<std::string> readOptionalIconPNG(const http::MultipartForm& f) {
  const http::FormFile* file = f.File("icon");
  // A file part with no bytes counts as no icon, so it never reaches the decoder. An error
  // therefore means that real data was sent and could not be re-encoded.
  if (!file || file->data.empty()) return std::string();
  return autogen::ReencodeIconPNG(file->data);
}

// Outside values in log lines are cut.
std::string Clip(std::string_view s) {
  // Counted in bytes: 256 pass unchanged, while 300 become the first 256 plus three dots, 259 in
  // all.
  return s.size() <= 256 ? std::string(s) : std::string(s.substr(0, 256)) + "...";
}

// Either info is set or error says why not; callers test info first and read error only when it is
// empty.
struct ReadPackage {
  std::optional<autogen::StoredPackage> info;
  Error error;
};

ReadPackage LoadPackage(const autogen::PackageStore& store, const std::string& token) {
  ReadPackage out;
  auto p = store.Open(token);
  if (!p)
    out.error = p.error();
  else
    out.info = std::move(*p);
  return out;
}

}  // namespace

// Turns the step at which publishing stopped into one log line and one response. The first three
// steps answer with fixed text and keep the cause in the log; Install and Trigger also tell the
// client the cause. There is no default, so a new step needs its own case or the client gets no
// error from here.
void WritePublishFailure(ResponseWriter& w, const autogen::PublishFailure& f, std::string_view packageId,
                         std::string_view installFailedLog) {
  using F = autogen::PublishFailure;
  auto log = HttpLog();
  switch (f.step) {
    case F::Token:
      log->Error(log::Join("generate token failed", f.error.Text()));
      WriteError(w, "generate token failed", 500);
      return;
    case F::PrepareDir:
      log->Error(log::Join("prepare temp dir failed", f.error.Text()));
      WriteError(w, "prepare temp dir failed", 500);
      return;
    case F::Write:
      log->Error(log::Join("write xvd failed", f.error.Text()));
      WriteError(w, "write xvd failed", 500);
      return;
    case F::Install:
      log->Error(log::Join(installFailedLog, packageId, f.error.Text()));
      WriteError(w, "install xvd failed: " + f.error.Text(), 500);
      return;
    // The package is already installed at this point, so the answer says so and uses 502 to set
    // the failed build request apart from the 500s above.
    case F::Trigger:
      log->Error(log::Join("trigger android apk build failed", packageId, f.error.Text()));
      WriteError(w, "xvd installed, but trigger apk build failed: " + f.error.Text(), 502);
      return;
  }
}

// Checks the form field by field and stops at the first problem, so the order of the checks
// decides which message a client with several mistakes sees. Nothing is built until all of them
// pass; setupPackage then does the work and writes the reply.
asio::awaitable<void> Server::setupForwardXVDHandler(ResponseWriter& w, Request& r) {
  const http::MultipartLimits limits = FormLimits();
  auto form = co_await http::ReadMultipartForm(r, limits);
  if (!form) {
    log_->Debug(log::Join("setup xvd form:", form.error().Text()));
    WriteError(w, "invalid multipart form", 400);
    co_return;
  }
  const std::string subdomain = FormValue(r, *form, "subdomain"), name = FormValue(r, *form, "name"),
                    upstream = FormValue(r, *form, "upstream"), skip = FormValue(r, *form, "skip_auth");
  bool skipAuth = false;
  // A missing or blank skip_auth leaves authentication on; only a non-blank value has to parse.
  if (!skip.empty()) {
    auto b = ParseBool(skip);
    if (!b) {
      WriteError(w, "skip_auth must be a boolean", 400);
      co_return;
    }
    skipAuth = *b;
  }
  // Uppercase is refused, not folded: "MyApp" gets this message. The test comes before the general
  // one so that the client learns the specific reason.
  if (ToLower(subdomain) != subdomain) {
    WriteError(w, "subdomain must be lowercase", 400);
    co_return;
  }
  if (!autogen::IsValidSubdomain(subdomain)) {
    WriteError(w, "invalid subdomain", 400);
    co_return;
  }
  if (name.empty()) {
    WriteError(w, "name is required", 400);
    co_return;
  }
  // The name goes into the manifest, which must be text.
  if (!IsValidUtf8(name)) {
    WriteError(w, "name must be valid UTF-8", 400);
    co_return;
  }
  if (!autogen::isValidForwardUpstream(upstream)) {
    WriteError(w, "upstream must be a valid http/https url", 400);
    co_return;
  }

  // The build slot stays empty until the lambda is assigned below. The blank texts in the icon
  // answer matter: setupPackage then sends the error's own text with the 400 and logs nothing, as
  // a bad icon is the client's input. The last pair becomes an extra member of the success reply,
  // here "upstream" with its value.
  PackageSetup setup{subdomain,
                     name,
                     {},
                     {400, "", ""},
                     {500, "build manifest failed", "build forward manifest failed"},
                     {500, "build xvd failed", "build xvd failed"},
                     "install autogen xvd failed",
                     "upstream",
                     upstream};
  // Captures this coroutine's locals by reference, which works because setupPackage is awaited
  // below while they are still alive. Each early return leaves the later results unset, so
  // setupPackage has to check icon, manifest and xvd in this same order.
  setup.build = [&]() -> PackageBuild {
    PackageBuild b;
    b.icon = readOptionalIconPNG(*form);
    if (!b.icon) return b;
    // The default must be in place before the id is made, since the id and the package both take
    // the icon from here.
    if (b.icon->empty()) *b.icon = std::string(autogen::defaultAutogenIconPNG());
    b.id = autogen::makeAutogenPackageID(name, *b.icon);
    b.manifest = autogen::buildForwardManifest(subdomain, name, upstream, b.id, skipAuth);
    if (!b.manifest) return b;
    b.xvd = autogen::buildForwardXVD(*b.manifest, *b.icon);
    return b;
  };
  co_await setupPackage(w, r, setup);
}

// The common path for package handlers, which differ only in the PackageSetup they pass: take a
// slot, build, report the first failed step, publish, reply.
asio::awaitable<void> Server::setupPackage(ResponseWriter& w, Request& r, const PackageSetup& s) {
  // The pass lives until the coroutine ends, so one slot covers both build and publishing. When
  // none is free the client is told at once instead of being queued.
  auto pass = Lanes().packages.Enter();
  if (!pass) co_return WriteBusy(w, Lanes().packages);
  PackageBuild b = co_await Blocking(s.build);
  // A blank log text suppresses the log line, and a blank body sends the error's own text instead.
  auto failed = [&](const PackageStepAnswer& a, const Error& e) {
    if (!a.log.empty()) log_->Error(log::Join(a.log, e.Text()));
    WriteError(w, a.body.empty() ? e.Text() : std::string(a.body), a.status);
  };
  if (!b.icon) co_return failed(s.icon, b.icon.error());
  if (!b.manifest) co_return failed(s.manifest, b.manifest.error());
  if (!b.xvd) co_return failed(s.xvd, b.xvd.error());

  // The package and icon bytes are moved out of b, so b.xvd and b.icon must not be read after
  // this. b.id is not moved because the failure log and the reply still need it.
  const autogen::PackageToPublish pkg{std::move(*b.xvd),       b.id, s.subdomain, s.name, std::move(*b.icon),
                                      r.Header("X-Nd-User-Id")};
  auto done = co_await publisher_->Publish(pkg);
  if (!done) {
    WritePublishFailure(w, done.error(), b.id, s.installFailedLog);
    co_return;
  }
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, Json{{"package_id", b.id}, {"subdomain", s.subdomain}, {s.detailKey, s.detail}});
}

// Computes an id without building or publishing, and so takes no package slot. A blank name is not
// an error here: the reply carries an empty package_id and the icon is not decoded.
asio::awaitable<void> Server::previewForwardXVDPackageIDHandler(ResponseWriter& w, Request& r) {
  const http::MultipartLimits limits = FormLimits();
  auto form = co_await http::ReadMultipartForm(r, limits);
  if (!form) {
    WriteError(w, "invalid multipart form", 400);
    co_return;
  }
  const std::string name = FormValue(r, *form, "name");
  std::string id;
  if (!name.empty()) {
    // Named so that no temporary lambda sits inside the co_await, which g++ 12 would destroy
    // twice; sweep and load below follow the same pattern.
    auto icon_png = [&] { return readOptionalIconPNG(*form); };
    auto icon = co_await Blocking(icon_png);
    if (!icon) {
      WriteError(w, icon.error().Text(), 400);
      co_return;
    }
    id = autogen::makeAutogenPackageID(name, *icon);
  }
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, Json{{"package_id", id}});
}

asio::awaitable<void> Server::downloadAutogenXVDHandler(ResponseWriter& w, Request& r) {
  const std::string token = r.Var("token");
  // Checked before the token is used for any lookup in the store.
  if (!autogen::IsValidToken(token)) {
    WriteError(w, "invalid token", 400);
    co_return;
  }
  const autogen::PackageStore& store = publisher_->Store();
  // Runs before the load, so a package this sweep removes is already a 404 for the same request. A
  // failed sweep is only logged and the download goes on.
  auto sweep = [&store] { return store.cleanupAutogenXVDFiles(autogen::kPackageMaxAge); };
  if (auto st = co_await Blocking(sweep); !st)
    log_->Warn(log::Join("cleanup autogen xvd files failed", st.error().Text()));
  auto load = [&store, &token] { return LoadPackage(store, token); };
  ReadPackage p = co_await Blocking(load);
  if (!p.info) {
    // The client sees the same 404 whatever went wrong; the log records causes other than a plain
    // missing package.
    if (p.error.Kind() != ErrKind::NotFound) log_->Warn(log::Join("read xvd failed", Clip(p.error.Text())));
    WriteError(w, "xvd not found", 404);
    co_return;
  }
  w.Header().set(field::content_type, "application/octet-stream");
  w.Header().set(field::content_disposition, "attachment; filename=" + GoQuote(p.info->name));
  const auto modified = std::chrono::system_clock::to_time_t(p.info->modified);
  // Hands the descriptor over to file; p keeps the name, which the call below still reads. A
  // modification time at or before the epoch is passed on as unknown.
  http::OpenFile file{std::move(p.info->fd), p.info->size,
                      modified > 0 ? std::optional<time_t>(modified) : std::nullopt};
  co_await http::ServeFileContent(w, r, p.info->name, std::move(file), blocking_);
}

}  // namespace pf::server
