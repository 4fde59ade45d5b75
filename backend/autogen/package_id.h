// Names and checks of generated packages: the package id, the subdomain
// and package-id patterns, and the forward upstream rule.
#pragma once

#include <string>
#include <string_view>

namespace pf::autogen {

inline constexpr std::string_view kAutogenPackagePrefix = "autogen.forward.h";

// "autogen.forward.h" and the first 12 lower-case hex digits of the SHA-256
// of the trimmed name, one zero byte and the icon's PNG bytes (the default
// icon's when icon is empty).
std::string makeAutogenPackageID(std::string_view name, std::string_view icon);

// 1 to 63 of a-z, 0-9 and "-", neither first nor last a "-".
bool IsValidSubdomain(std::string_view s);
// Dot- or dash-separated runs of a-z and 0-9.
bool IsValidPackageID(std::string_view s);

// True for an absolute request URI with the scheme http or https (any case)
// and a host, read the way an HTTP server reads a request target: no
// control bytes, a valid user part, host and port, and valid escapes.
bool isValidForwardUpstream(std::string_view s);

}  // namespace pf::autogen
