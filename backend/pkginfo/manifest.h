// Deployed application manifests: where they are, how they are rendered and
// decoded, and the services and ports they declare.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/model/app.h"
#include "base/error.h"
#include "base/log.h"

namespace pf::pkginfo {

// Manifests larger than this are not read: they are outside input.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// "<service>.<appid>.<suffix>"
std::string ServiceDomain(std::string_view service, std::string_view appid, std::string_view suffix);

// The manifest file of deployment name K below the compose directory, or
// nullopt when K names no deployment ("", ".", "..", or a name holding a
// path separator or a NUL).
std::optional<std::string> ManifestPath(const std::string& composeDir, std::string_view k);

// The whole file, up to kMaxManifestBytes: a regular file only, never
// waited on to open (ReadRegularFile).
Result<std::string> ReadManifestFile(const std::string& path);

// Renders the manifest template with the fixed, empty template data. A
// parse failure is logged as "new template" and returned as "template
// create ..."; an execution failure as "template execute ...".
Result<std::string> parseXvdManifest(std::string_view text, const log::Logger& log);

// The services a manifest declares, sorted by name, "app" always among them.
std::vector<model::Service> buildServicesFromManifest(const model::AppManifest& m, std::string_view suffix,
                                                      const log::Logger& log);

// The service name and TCP port that a route "path=url" targets, when its
// URL's host is a service of appid.
std::optional<std::pair<std::string, model::PortItem>> parseRoutePort(std::string_view route, std::string_view appid,
                                                                      std::string_view suffix);

// Gives a manifest that names no application id the given one.
void fillManifestAppID(model::AppManifest& m, std::string_view appid);

}  // namespace pf::pkginfo
