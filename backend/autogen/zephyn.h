// The relay-tool package: its manifest and the package file, built from the
// assets beside this service's executable (reading them blocks).
#pragma once

#include <string>
#include <string_view>

#include "backend/autogen/yaml.h"
#include "backend/zephynpkg/zephyn.h"
#include "base/error.h"

namespace pf::autogen {

YamlNode ZephynManifest(std::string_view packageId, std::string_view subdomain, std::string_view target);
Result<std::string> buildZephynManifest(std::string_view packageId, std::string_view subdomain,
                                        std::string_view target);

// "manifest.yml", "content.tar" and "icon.png", read from assetsDir in the
// order program, icon, docs.
Result<std::string> buildZephynXVDFromAssets(const std::string& assetsDir, std::string_view manifest);

}  // namespace pf::autogen
