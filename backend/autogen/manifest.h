// The manifest of the forward-proxy package and its pieces.
#pragma once

#include <string>
#include <string_view>

#include "backend/autogen/yaml.h"
#include "base/error.h"

namespace pf::autogen {

// s between double quotes, with '"' and '\' escaped by a backslash and
// control and other non-printable characters as escape sequences (\n, \t,
// \xHH, \uHHHH); printable non-ASCII characters stay as they are.
std::string QuoteString(std::string_view s);

// The inject script that proxies every request to upstream through the
// host's network: four lines, no line end after the last.
std::string ForwardInjectScript(std::string_view upstream);

// The manifest as a tree, and as YAML. name and upstream are taken as
// given (the caller trims them).
YamlNode ForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                         std::string_view packageId, bool skipAuth);
Result<std::string> buildForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                                         std::string_view packageId, bool skipAuth);

}  // namespace pf::autogen
