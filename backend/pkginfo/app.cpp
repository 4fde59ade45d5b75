/*
 * Joins what the platform's package manager reports about applications with the manifests deployed
 * on disk and the containers now running. Platform calls go through one helper that carries the
 * caller's metadata, deadline and cancellation, and they need the client that lazyinit stores.
 * Listings start from the platform's records and add services from each manifest, logging and
 * skipping a manifest they cannot use. The query for a single application runs in strict order
 * instead, record, deployment name, manifest, services, and stops at the first failure.
 */
#include "backend/pkginfo/app.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "backend/pkginfo/manifest.h"
#include "sdk/metadata.h"

namespace pf::pkginfo {

GrpcContext ToGrpcContext(const Context& ctx, std::string_view uid) {
  GrpcContext g;
  g.ctx = ctx;
  g.metadata = {{"X-Nd-User-Id", std::string(uid)}, {"X_JVKAPI_UID", std::string(uid)}};
  return g;
}

GrpcContext ToGrpcContext(const GrpcContext& ctx, std::string_view uid) { return ToGrpcContext(ctx.ctx, uid); }

GrpcContext QueryContext(std::string_view uid) {
  return ToGrpcContext(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), uid);
}

bool IsFileExist(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts as a file and a dangling link as
  // absent.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// One platform call under ctx: its deadline and metadata, and its end
// (other than the deadline, which gRPC keeps itself) cancels the call.
template <class Fn>
grpc::Status CallWith(const GrpcContext& ctx, Fn call) {
  // A gRPC client context serves a single call, so each call builds its own.
  grpc::ClientContext cc;
  for (const auto& [k, v] : ctx.metadata) {
    if (auto st = sdk::AddMetadata(cc, k, v); !st)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
  }
  // A context that has already ended gives its status here, without starting the call.
  if (auto e = ctx.ctx.Err())
    return grpc::Status(e->Is(ErrKind::Timeout) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                        e->Text());
  // The context measures its deadline on the steady clock, while this one is set on the system
  // clock, so the time left is carried over: with 3 s remaining, the call gets the system time now
  // plus 3 s.
  if (auto d = ctx.ctx.Deadline())
    cc.set_deadline(std::chrono::system_clock::now() + (*d - std::chrono::steady_clock::now()));
  // The callback runs when the context ends, possibly while the call below is blocked. On a
  // timeout it does nothing, so that the call ends as deadline exceeded and not as cancelled.
  uint64_t reg = ctx.ctx.OnDone([&cc, c = ctx.ctx] {
    auto e = c.Err();
    if (!e || !e->Is(ErrKind::Timeout)) cc.TryCancel();
  });
  grpc::Status st = call(&cc);
  // The callback refers to the local cc, so it is unregistered before cc goes out of scope.
  if (reg != 0) ctx.ctx.Unregister(reg);
  return st;
}

}  // namespace

App::App(AppSettings s, AppDeps d)
    : s_(std::move(s)), d_(std::move(d)), log_(log::GetLogger("AppInfo")), containers_(s_.containers) {}

std::unique_ptr<App> NewApp(AppSettings s, AppDeps d) {
  auto app = std::make_unique<App>(std::move(s), std::move(d));
  app->lazyinit();
  return app;
}

// Concurrent first callers wait until the one attempt is over, so pkgm_ is set before any of them
// reads it. The attempt is not repeated.
void App::lazyinit() {
  std::call_once(once_, [this] {
    auto g = d_.newAPIGateway(Context::Background(), s_.gateway);
    if (!g) {
      log_->Error(log::Join("failed to init jvkappis", g.error().Text()));
      d_.exit(2);
      // Reached only when the exit function was replaced by one that returns. pkgm_ then stays
      // null, and platform calls answer with an error.
      return;
    }
    // Only the package manager is used; its client keeps the connection.
    pkgm_ = std::move((*g)->PkgManager);
  });
}

// Fetches the whole list anew on each call; nothing is cached between calls. The returned records
// are copies that outlive the reply.
Result<std::vector<sys::AppInfo>> App::getAppInfoList(const GrpcContext& ctx) {
  if (!pkgm_) return Fail("the platform gateway is not connected");
  sys::QueryApplicationRequest req;
  sys::QueryApplicationResponse rep;
  grpc::Status st = CallWith(ctx, [&](grpc::ClientContext* cc) { return pkgm_->QueryApplication(cc, req, &rep); });
  if (!st.ok()) return Fail(gateway::RpcError(st));
  return std::vector<sys::AppInfo>(rep.info_list().begin(), rep.info_list().end());
}

model::RunningAppInfo App::NewRecord(const sys::AppInfo& info) const {
  model::RunningAppInfo r;
  r.Appid = info.appid();
  r.JvkDomain = ServiceDomain("app", info.appid(), s_.appDomainSuffix);
  r.Running = info.instance_status() == sys::Status_Running;
  if (info.has_title()) r.Name = info.title();
  if (info.has_icon()) r.Icon = info.icon();
  // The full domain is preferred; the bare subdomain stands in when the platform sent none.
  r.Domain = info.has_domain() ? info.domain() : info.subdomain();
  return r;
}

std::vector<std::shared_ptr<model::Service>> App::Services(const model::AppManifest& m) const {
  std::vector<std::shared_ptr<model::Service>> out;
  for (auto& s : buildServicesFromManifest(m, s_.appDomainSuffix, *log_))
    out.push_back(std::make_shared<model::Service>(std::move(s)));
  return out;
}

Result<std::vector<model::RunningAppInfo>> App::GetRunningAppInfo(const GrpcContext& ctx, const std::string& uid) {
  // The first record of the first caller's list decides: a non-empty deploy id selects the
  // deploy-id listing. An empty or failed list leaves the flag false, which selects the listing by
  // application id. The choice then holds for the life of this object.
  std::call_once(checkDidOnce_, [&] {
    auto list = getAppInfoList(ctx);
    if (!list) {
      log_->Error(log::Join("failed to get application list", list.error().Text()));
      return;
    }
    if (!list->empty()) isDeployID_ = !list->front().deploy_id().empty();
    log_->Info(log::Join("isDeployID ", isDeployID_ ? "true" : "false"));
  });
  return isDeployID_ ? GetAllAppWithDeployID(ctx, uid) : GetAllAppWithAppid(ctx, uid);
}

// Goes from records to manifests: each record names its own deployment directory. The manifest is
// rendered before it is decoded, unlike in the listing by application id, which decodes the stored
// text directly.
Result<std::vector<model::RunningAppInfo>> App::GetAllAppWithDeployID(const GrpcContext& ctx, const std::string&) {
  auto list = getAppInfoList(ctx);
  if (!list) return Fail(Wrap(list.error(), "fail to get app info list"));
  std::map<std::string, model::RunningAppInfo> records;
  // Records are complete before any manifest is read, so an application whose manifest fails below
  // is still listed, just without services and manifest text.
  for (const auto& info : *list) records[info.deploy_id()] = NewRecord(info);
  for (const auto& info : *list) {
    // Without a deploy id, the application id names the deployment.
    const std::string& k = info.deploy_id().empty() ? info.appid() : info.deploy_id();
    auto path = ManifestPath(s_.composeDir, k);
    if (!path) {
      log_->Error(log::Join("failed read manifest.yml", "app manifest.yml not existed"));
      continue;
    }
    auto text = ReadManifestFile(*path);
    if (!text) {
      log_->Error(log::Join("failed read manifest.yml", text.error().Text()));
      continue;
    }
    auto rendered = parseXvdManifest(*text, *log_);
    if (!rendered) {
      log_->Error(log::Join("parse xvd manifest.yml", rendered.error().Text()));
      continue;
    }
    auto m = model::ParseAppManifest(*rendered);
    if (!m) {
      log_->Error("decode", {log::F("file", *path), log::Err(m.error())});
      continue;
    }
    // The application id is filled in first, as the services are built from this same manifest
    // object.
    fillManifestAppID(*m, info.appid());
    auto& rec = records[info.deploy_id()];
    if (m->Application.MultiInstance || m->Application.UserApp) rec.MultiInstance = true;
    rec.Services = Services(*m);
    // The record keeps the text as stored, not the rendered form that was decoded.
    rec.Manifest = std::move(*text);
  }
  std::vector<model::RunningAppInfo> out;
  for (auto& [k, r] : records) out.push_back(std::move(r));
  return out;
}

// Goes the other way round: scans the compose directory and matches each manifest to a platform
// record by application id. A directory that cannot be opened or read fails the whole listing,
// while a bad entry is only skipped.
Result<std::vector<model::RunningAppInfo>> App::GetAllAppWithAppid(const GrpcContext& ctx, const std::string& uid) {
  auto list = getAppInfoList(ctx);
  if (!list) return Fail(Wrap(list.error(), "fail to get app info list"));
  std::map<std::string, model::RunningAppInfo> records;
  for (const auto& info : *list) records[info.appid()] = NewRecord(info);

  // The owner closes the directory on every return path below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(s_.composeDir.c_str()), &::closedir);
  if (!dir) {
    Error e = Error::FromCode(std::error_code(errno, std::generic_category()), "open " + s_.composeDir);
    log_->Error("open dir", {log::Err(e)});
    return Fail(e);
  }
  std::vector<std::string> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) {
        Error e = Error::FromCode(std::error_code(errno, std::generic_category()), "readdirent " + s_.composeDir);
        log_->Error("read jvk app", {log::Err(e)});
        return Fail(e);
      }
      break;
    }
    // The name is copied because a later readdir may overwrite the entry.
    std::string name = ent->d_name;
    if (name != "." && name != "..") entries.push_back(std::move(name));
  }
  // For user "alice", the entry "alice@notes" yields the application id "notes". An entry without
  // this user's prefix is taken whole.
  const std::string prefix = uid + "@";
  for (const auto& e : entries) {
    auto path = ManifestPath(s_.composeDir, e);
    if (!path) continue;
    if (!IsFileExist(*path)) {
      log_->Error(*path, {log::F("", " is not existed")});
      continue;
    }
    auto text = ReadManifestFile(*path);
    // A file that cannot be read fails to decode, like an empty one.
    auto m = text ? model::ParseAppManifest(*text) : Result<model::AppManifest>(Fail(text.error()));
    if (!m) {
      log_->Error("decode", {log::F("file", *path), log::Err(m.error())});
      continue;
    }
    fillManifestAppID(
        *m, std::string_view(e).starts_with(prefix) ? std::string_view(e).substr(prefix.size()) : std::string_view(e));
    auto it = records.find(m->AppID);
    if (it == records.end()) {
      log_->Error(log::Join("appmap dont match appid, ", m->AppID));
      continue;
    }
    it->second.Services = Services(*m);
    // The text is present here: a failed read makes m an error, and the loop has already moved on.
    it->second.Manifest = std::move(*text);
    // Such an application is filed under the user's own key, for example "alice@notes" in place of
    // "notes". The record is moved out before erase, which ends the iterator. A later entry with
    // the same application id then finds no record and is skipped.
    if (m->Application.MultiInstance || m->Application.UserApp) {
      auto rec = std::move(it->second);
      records.erase(it);
      rec.MultiInstance = true;
      records[uid + "@" + m->AppID] = std::move(rec);
    }
  }
  // Results come out in key order, so the new key also decides the place in the list.
  std::vector<model::RunningAppInfo> out;
  for (auto& [k, r] : records) out.push_back(std::move(r));
  return out;
}

Result<std::string> App::GetRunningManifest(std::string_view k) const {
  auto path = ManifestPath(s_.composeDir, k);
  // A missing file gets this fixed message, while a file that exists but fails to read returns the
  // reader's own error.
  if (!path || !IsFileExist(*path)) return Fail("app manifest.yml not existed");
  return ReadManifestFile(*path);
}

Result<model::AppManifest> App::GetAppInfoFromManifestByDeployID(std::string_view k) const {
  auto text = GetRunningManifest(k);
  if (!text) return Fail(text.error());
  auto rendered = parseXvdManifest(*text, *log_);
  if (!rendered) return Fail(rendered.error());
  auto m = model::ParseAppManifest(*rendered);
  if (!m) {
    log_->Error(log::Join("decode", k, m.error().Text()));
    return Fail(m.error());
  }
  return m;
}

// Keeps the services found on both sides: named in the manifest and running in a container
// labelled with this application. The manifest gives the network mode, the container gives the
// ports and the raw listing.
Result<std::vector<model::Service>> App::GetServicesByAppID(const std::string& a, std::string_view k) const {
  auto m = GetAppInfoFromManifestByDeployID(k);
  if (!m) return Fail(m.error());
  fillManifestAppID(*m, a);
  auto items = containers_.JvkappContainerSSInfosByAppId(a);
  if (!items) return Fail(items.error());
  // Indexed by compose service name; if two containers share a name, the later one stays.
  std::map<std::string, ServiceItem> byName;
  for (auto& it : *items) byName[it.name] = std::move(it);
  // Adds the service "app" whether or not the manifest declares it, with default settings that
  // replace a declared entry. Without it, a running "app" container would be missed by the loop
  // below.
  m->Services["app"] = model::ManifestServiceItem{};
  std::vector<model::Service> out;
  for (const auto& [name, item] : m->Services) {
    auto c = byName.find(name);
    if (c == byName.end()) continue;
    out.push_back(model::Service{.Name = name,
                                 .Domain = ServiceDomain(name, a, s_.appDomainSuffix),
                                 .Port = c->second.ports,
                                 .NetworkMode = item.NetworkMode,
                                 .SSres = c->second.ss});
  }
  return out;
}

Result<sys::AppInfo> App::GetAppInfoByAppId(const GrpcContext& ctx, const std::string& appid) {
  lazyinit();
  auto list = getAppInfoList(ctx);
  if (!list) return Fail(list.error());
  // The list is local to this call, so the match can be moved out of it.
  for (auto& info : *list)
    if (info.appid() == appid) return std::move(info);
  return Fail("app info not found");
}

std::expected<AppManifestAnswer, AppManifestFailure> App::RunningAppManifest(const std::string& uid,
                                                                             const std::string& appid, bool multi) {
  using F = AppManifestFailure;
  // The 5 s limit covers this platform query only, as the later steps do not take the context.
  auto info = GetAppInfoByAppId(QueryContext(uid), appid);
  if (!info) return std::unexpected(F{F::Record, "", info.error()});
  // The deploy id wins even when multi is set. Without one, user "alice" and application "notes"
  // give "alice@notes" for multi and "notes" otherwise.
  std::string k = !info->deploy_id().empty() ? info->deploy_id() : multi ? uid + "@" + appid : appid;
  auto manifest = GetRunningManifest(k);
  if (!manifest) return std::unexpected(F{F::Manifest, k, manifest.error()});
  // Takes the name, not the text above, so the manifest is read again here.
  auto services = GetServicesByAppID(appid, k);
  if (!services) return std::unexpected(F{F::Services, k, services.error()});
  return AppManifestAnswer{std::move(*manifest), std::move(*services), std::move(*info)};
}

Status App::InstallXVDByURL(const GrpcContext& ctx, const std::string& url, const std::string& packageId,
                            const std::string& subdomain, const std::string& title) {
  lazyinit();
  if (!pkgm_) return Fail("the platform gateway is not connected");
  sys::InstallRequest req;
  req.set_url(url);
  if (!packageId.empty()) req.set_appid(packageId);
  if (!subdomain.empty()) req.set_subdomain(subdomain);
  if (!title.empty()) req.set_title(title);
  // The reply carries no data, so the call's status is the only result.
  google::protobuf::Empty rep;
  grpc::Status st = CallWith(ctx, [&](grpc::ClientContext* cc) { return pkgm_->Install(cc, req, &rep); });
  if (!st.ok()) return Fail(gateway::RpcError(st));
  return {};
}

}  // namespace pf::pkginfo
