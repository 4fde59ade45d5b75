// The application queries: the applications with their declared services,
// the ports running containers listen on, and one application's manifest,
// running services and platform record.
#include "backend/server/server.h"
#include "sdk/pbjson.h"

namespace pf::server {

namespace {

using boost::beast::http::field;

// Values from the request as log lines show them: bounded.
std::string Clip(const std::string& s) { return s.size() <= 256 ? s : s.substr(0, 256) + "..."; }

// No services become JSON null, not an empty array.
Json Services(const std::vector<model::Service>& services) {
  if (services.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : services) a.push_back(model::ToJson(s));
  return a;
}

}  // namespace

// Answers with the running applications, or JSON null when there are none. The query borrows ctx
// and uid from this coroutine's frame, so it must not run on after the co_await returns.
asio::awaitable<void> Server::jvkAppBoundableList(ResponseWriter& w, Request& r) {
  const std::string uid = r.Header("X-Nd-User-Id");
  const auto ctx = pkginfo::QueryContext(uid);
  auto query = [&] { return app_.GetRunningAppInfo(ctx, uid); };
  auto ran = co_await RunOnLane(Lanes().apps, query);
  // Two results are nested here: an empty ran means the lane took no more work and gives a 503,
  // while a failed *ran is the query's own error and gives a 500.
  if (!ran) co_return WriteBusy(w, Lanes().apps.Admission());
  auto& apps = *ran;
  if (!apps) {
    log_->Error(log::Join("jvkapp boundable list", apps.error().Text()));
    WriteError(w, "get running app info failed: " + apps.error().Text(), 500);
    co_return;
  }
  w.Header().set(field::content_type, "application/json");
  WriteJson(w, apps->empty() ? Json(nullptr) : model::ToJson(*apps));
}

// Shares the apps lane with the other two queries, so a burst of any of them can make this one
// answer 503.
asio::awaitable<void> Server::loadJvkappContainerPorts(ResponseWriter& w, Request&) {
  auto query = [&] { return app_.Containers().JvkappContainerSSInfos(); };
  auto ran = co_await RunOnLane(Lanes().apps, query);
  if (!ran) co_return WriteBusy(w, Lanes().apps.Admission());
  auto& items = *ran;
  if (!items) {
    log_->Error("jvkapp containers ss infos", {log::Err(items.error())});
    WriteError(w, items.error().Text(), 500);
    co_return;
  }
  WriteJson(w, pkginfo::ToJson(*items));
}

// A missing appid is passed on as an empty string, and only the exact text "true" turns multi on.
asio::awaitable<void> Server::loadAppPortsByAppid(ResponseWriter& w, Request& r) {
  const std::string appid = r.Query("appid").value_or("");
  const bool multi = r.Query("multi") == "true";
  const std::string uid = r.Header("X-Nd-User-Id");
  auto query = [&] { return app_.RunningAppManifest(uid, appid, multi); };
  auto ran = co_await RunOnLane(Lanes().apps, query);
  if (!ran) co_return WriteBusy(w, Lanes().apps.Admission());
  auto& got = *ran;
  if (!got) {
    using F = pkginfo::AppManifestFailure;
    const auto& f = got.error();
    const std::string& why = f.error.Text();
    // The step that failed chooses the log text and the answer; each case answers 500.
    switch (f.step) {
      case F::Record:
        log_->Error(log::Join("get appinfo by appid", Clip(appid), why));
        WriteError(w, why, 500);
        break;
      // The log line carries f.k clipped, the answer carries it whole, and only this answer ends
      // in a newline.
      case F::Manifest:
        log_->Error(log::Join("get appid manifest.yml,", Clip(f.k), "err,", why));
        WriteError(w, log::Join("get appid manifest.yml,", f.k, "err,", why) + "\n", 500);
        break;
      case F::Services:
        log_->Error(log::Join("container ss by appid", Clip(appid), why));
        WriteError(w, why, 500);
        break;
    }
    co_return;
  }
  Json body = Json::object();
  // The three members are filled only after the whole query succeeded, so a client never gets a
  // partial object.
  body["manifest"] = got->manifest;
  body["services"] = Services(got->services);
  body["appinfo"] = sdk::MessageToJson(got->info);
  WriteJson(w, body);
}

}  // namespace pf::server
