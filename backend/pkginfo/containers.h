// Container port discovery: the running containers of the box's
// applications, and the ports on which processes inside each listen, as
// "ss" reports them inside the container's network namespace.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/app.h"
#include "backend/pkginfo/engine.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace pf::pkginfo {

struct ServiceItem {
  std::string appid;  // the container's application label
  std::string name;   // its compose service name
  std::vector<model::PortItem> ports;
  std::string ss;  // the listing as the tool printed it
};

// Keys appid, name, ports (null when empty), ss.
Json ToJson(const ServiceItem& s);
// null for no items.
Json ToJson(const std::vector<ServiceItem>& items);

struct ContainerSettings {
  EngineSettings engine;
  std::string nsenter = "nsenter";  // looked up on PATH
  std::chrono::milliseconds toolTimeout = std::chrono::seconds(10);
};

// The container labels read.
inline constexpr std::string_view kServiceLabel = "com.docker.compose.service";
inline constexpr std::string_view kAppIdLabel = "ferro-nest.app-id";
inline constexpr std::string_view kAppIdLabelOld = "jvkapp.app-id";

class ContainerPorts {
 public:
  explicit ContainerPorts(ContainerSettings s);

  // Every running container (filter off), or those whose application label
  // is exactly appid (filter on), in the engine's order. Blocks: run it on
  // the blocking pool. Each call has an engine client of its own.
  Result<std::vector<ServiceItem>> JvkContainerSSINFO(const std::string& appid, bool filter) const;
  Result<std::vector<ServiceItem>> JvkappContainerSSInfos() const { return JvkContainerSSINFO("", false); }
  Result<std::vector<ServiceItem>> JvkappContainerSSInfosByAppId(const std::string& appid) const {
    return JvkContainerSSINFO(appid, true);
  }

  // "nsenter -t PID -n ss -ntulp": the listing, or "<stderr> ,<why>".
  Result<std::string> nsenterWithSS(int64_t pid) const;

 private:
  ContainerSettings s_;
  log::LoggerPtr log_;
};

// The listening ports of a listing: TCP and UDP, loopback hosts (127.*)
// left out, each protocol and port once, sorted by port and protocol.
std::vector<model::PortItem> parseSSResult(std::string_view text, const log::Logger& log);

}  // namespace pf::pkginfo
