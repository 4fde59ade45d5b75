// The manifest of the forward-proxy package and its pieces.
#pragma once

#include <string>
#include <string_view>

#include "backend/autogen/yaml.h"
#include "base/error.h"

namespace pf::autogen {

// The inject script that proxies every request to upstream through the
// host's network: four lines, no line end after the last; the upstream is a
// double-quoted literal (GoQuote).
std::string ForwardInjectScript(std::string_view upstream);

// The manifest as a tree, and as YAML. name and upstream are taken as
// given (the caller trims them).
YamlNode ForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                         std::string_view packageId, bool skipAuth);
Result<std::string> buildForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                                         std::string_view packageId, bool skipAuth);

}  // namespace pf::autogen
