// Publishing a built package: the platform installs it by fetching it from
// this service, then the store is asked for the mobile build. The package
// file exists only while Publish runs.
//
// Publish awaits everything: file work runs on the blocking pool, and the
// long waits (the install, up to its limit, and the store request) on a
// pool of their own, so a run of installs can never hold up the download
// the platform makes meanwhile on the same listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pf::autogen {
namespace asio = boost::asio;
}
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "backend/autogen/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pf::autogen {

// One install request to the platform's package manager.
struct InstallCall {
  Context ctx;      // a background context with the install limit
  std::string uid;  // the caller's user id, as received
  std::string url, packageId, subdomain, title;
};

struct PublishDeps {
  // Has the platform install the package at url; blocks until it has (or
  // the context ends). No error means installed.
  std::function<Status(const InstallCall&)> install;
  // Asks the store for the mobile build; blocks.
  std::function<Status(std::string_view appId, std::string_view name, std::string_view icon)> triggerBuild;
  // Removes a package file, logging a failure.
  std::function<void(const std::string& path)> removeFile;
};

struct PublishSettings {
  // Where the platform reaches this service: "http://<host alias>:53443".
  std::string fetchBaseUrl;
  std::chrono::milliseconds installTimeout{300000};
};

struct PackageToPublish {
  std::string bytes;
  std::string packageId, subdomain;
  std::string name;  // the install title and the name sent to the store
  std::string icon;  // PNG bytes sent to the store
  std::string uid;
};

struct PublishFailure {
  enum Step { Token, PrepareDir, Write, Install, Trigger } step;
  Error error;
};

class Publisher {
 public:
  Publisher(PackageStore store, PublishSettings s, PublishDeps d, asio::any_io_executor blocking,
            asio::any_io_executor waits, log::LoggerPtr log);

  const PackageStore& Store() const { return store_; }
  // "%s/forward/autogen-xvd/%s.xvd" with the fetch base and the token.
  std::string InstallURL(std::string_view token) const;

  // Sweeps old packages (a failure is logged as a warning), stores the
  // package under a fresh token, installs it by URL, asks for the mobile
  // build, and removes the file on every path once it was written.
  asio::awaitable<std::expected<void, PublishFailure>> Publish(const PackageToPublish& p) const;

 private:
  PackageStore store_;
  PublishSettings s_;
  PublishDeps d_;
  asio::any_io_executor blocking_, waits_;
  log::LoggerPtr log_;
};

}  // namespace pf::autogen
