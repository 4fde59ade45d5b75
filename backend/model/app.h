// The box's platform applications as the service reports them, and the parts
// of an application's manifest that it reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pf::model {

struct PortItem {
  std::string Protocol;
  uint64_t Port = 0;

  friend bool operator==(const PortItem&, const PortItem&) = default;
};

struct Service {
  std::string Name;
  std::string Domain;
  std::vector<PortItem> Port;  // written as null when empty
  std::string NetworkMode;
  std::string SSres;  // raw listing of the container's listening sockets

  friend bool operator==(const Service&, const Service&) = default;
};

struct RunningAppInfo {
  std::string Name;
  std::string Appid;
  std::string Icon;
  std::string JvkDomain;
  std::string Domain;
  bool Running = false;
  bool MultiInstance = false;
  // Handles, so a service filled in after listing shows in every holder;
  // written as null when empty, a null handle as null.
  std::vector<std::shared_ptr<Service>> Services;
  std::string Manifest;
};

// Every key written, in field order.
Json ToJson(const PortItem& p);
Json ToJson(const Service& s);
Json ToJson(const RunningAppInfo& a);
// Arrays, empty (never null) for no items.
Json ToJson(const std::vector<RunningAppInfo>& apps);
Json ToJson(const std::vector<std::shared_ptr<Service>>& services);

struct IngressItem {
  std::string Protocol;
  uint64_t Port = 0;
  std::string Service;

  friend bool operator==(const IngressItem&, const IngressItem&) = default;
};

struct ManifestServiceItem {
  std::vector<std::string> Ports;  // "80", "8080:80", "127.0.0.1:8080:80"
  std::string NetworkMode;

  friend bool operator==(const ManifestServiceItem&, const ManifestServiceItem&) = default;
};

struct ManifestApplication {
  bool MultiInstance = false;
  bool UserApp = false;
  std::vector<IngressItem> Ingress;
  std::vector<std::string> Routes;

  friend bool operator==(const ManifestApplication&, const ManifestApplication&) = default;
};

struct AppManifest {
  std::string AppID;  // YAML key "package"
  ManifestApplication Application;
  std::map<std::string, ManifestServiceItem> Services;

  friend bool operator==(const AppManifest&, const AppManifest&) = default;
};

// Reads the first YAML document of text. Keys the record lacks are ignored;
// a value of the wrong kind fails; a text without any document fails with
// the end-of-input error (Error::Eof).
Result<AppManifest> ParseAppManifest(std::string_view text);

}  // namespace pf::model
