// The store service's build request for a new application's mobile
// package: one multipart POST over HTTPS with default certificate
// checks, bounded in time as a whole.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pf::autogen {

struct StoreSettings {
  // "https://host[:port]": where the store service answers. Empty: every
  // request fails with "store host not configured".
  std::string baseUrl;
  // A CA file to verify the store with in place of the system's (tests).
  std::string caFile;
  std::chrono::milliseconds timeout{20000};
};

inline constexpr std::string_view kStoreTriggerPath = "/api/trigger_latest_for_app";

struct MultipartBody {
  std::string body;
  std::string contentType;  // with its boundary
};

// app_id; app_name_map ({"en": name, "zh": name}) unless the trimmed name is
// empty; app_icon ("icon.png", application/octet-stream) unless the icon is
// empty; in that order, behind a random boundary.
Result<MultipartBody> buildAPKBuildTriggerMultipartBody(std::string_view appId, std::string_view name,
                                                        std::string_view icon);

// Blocks for up to settings.timeout. No error for a 2xx answer; otherwise
// "status %d: %s" with at most 1024 bytes of the answer, or the transport's
// failure (Timeout kind when the time ran out).
Status triggerAndroidAPKBuild(const StoreSettings& settings, std::string_view appId, std::string_view name,
                              std::string_view icon);

}  // namespace pf::autogen
