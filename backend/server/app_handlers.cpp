// The application queries: the applications with their declared services,
// the ports running containers listen on, and one application's manifest,
// running services and platform record.
#include <chrono>

#include "backend/server/server.h"
#include "sdk/pbjson.h"

namespace pf::server {

namespace {

namespace http = boost::beast::http;

// The platform calls of a query, for the user: 5 s, and not ended by the
// request's own end.
pkginfo::GrpcContext QueryContext(const std::string& uid) {
  return pkginfo::ToGrpcContext(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), uid);
}

// Values from the request as log lines show them: bounded.
std::string Clip(const std::string& s) { return s.size() <= 256 ? s : s.substr(0, 256) + "..."; }

Json Services(const std::vector<model::Service>& services) {
  if (services.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : services) a.push_back(model::ToJson(s));
  return a;
}

}  // namespace

asio::awaitable<void> Server::jvkAppBoundableList(ResponseWriter& w, Request& r) {
  const std::string uid = r.Header("X-Nd-User-Id");
  const auto ctx = QueryContext(uid);
  auto apps = co_await Blocking([&] { return app_.GetRunningAppInfo(ctx, uid); });
  if (!apps) {
    log_->Error(log::Join("jvkapp boundable list", apps.error().Text()));
    WriteError(w, "get running app info failed: " + apps.error().Text(), 500);
    co_return;
  }
  w.Header().set(http::field::content_type, "application/json");
  WriteJson(w, apps->empty() ? Json(nullptr) : model::ToJson(*apps));
}

asio::awaitable<void> Server::loadJvkappContianerPorts(ResponseWriter& w, Request&) {
  auto items = co_await Blocking([&] { return app_.Containers().JvkappContainerSSInfos(); });
  if (!items) {
    log_->Error("jvkapp containers ss infos", {log::Err(items.error())});
    WriteError(w, items.error().Text(), 500);
    co_return;
  }
  WriteJson(w, pkginfo::ToJson(*items));
}

asio::awaitable<void> Server::loadAppPortsByAppid(ResponseWriter& w, Request& r) {
  const std::string appid = r.Query("appid").value_or("");
  const bool multi = r.Query("multi") == "true";
  const std::string uid = r.Header("X-Nd-User-Id");
  const auto ctx = QueryContext(uid);
  auto info = co_await Blocking([&] { return app_.GetAppInfoByAppId(ctx, appid); });
  if (!info) {
    log_->Error(log::Join("get appinfo by appid", Clip(appid), info.error().Text()));
    WriteError(w, info.error().Text(), 500);
    co_return;
  }
  const std::string k = !info->deploy_id().empty() ? info->deploy_id() : multi ? uid + "@" + appid : appid;
  auto manifest = co_await Blocking([&] { return app_.GetRunningManifest(k); });
  if (!manifest) {
    std::string msg = log::Join("get appid manifest.yml,", k, "err,", manifest.error().Text()) + "\n";
    log_->Error(log::Join("get appid manifest.yml,", Clip(k), "err,", manifest.error().Text()));
    WriteError(w, msg, 500);
    co_return;
  }
  auto services = co_await Blocking([&] { return app_.GetServicesByAppID(appid, k); });
  if (!services) {
    log_->Error(log::Join("container ss by appid", Clip(appid), services.error().Text()));
    WriteError(w, services.error().Text(), 500);
    co_return;
  }
  Json body = Json::object();
  body["manifest"] = *manifest;
  body["services"] = Services(*services);
  body["appinfo"] = sdk::MessageToJson(*info);
  WriteJson(w, body);
}

}  // namespace pf::server
