// The rule file's layouts and the file operations behind SaveForwardsToFile
// and LoadForwardsFromFile (see service.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/forward/forwarder.h"
#include "backend/model/forward_item.h"
#include "base/error.h"
#include "base/log.h"

namespace pf::forward {

inline constexpr std::string_view kReasonV1 = "v1-migration";
inline constexpr std::string_view kReasonV2 = "v2-migration";
inline constexpr std::string_view kReasonV3 = "v3-timestamp-migration";
// A file that could not be loaded, kept before the first save replaces it.
inline constexpr std::string_view kReasonLoadFailure = "load-failure";

struct CompatLoadResult {
  std::vector<model::ForwardItem> items;  // file order
  std::string backupReason;               // empty: no backup
  bool needsRewrite = false;
  // Records of a current-layout file that did not decode, as they stood.
  std::vector<Json> undecodable;
};

// Decodes rule file content: blank is no rules; then the current layout, the
// second legacy layout and the first. Legacy layouts listen on the first
// host interface, asked of defaultInterfaceName only when needed. A current
// layout array in which some records do not decode loads the others, and
// keeps those in undecodable.
Result<CompatLoadResult> DecodeCompatibleForwardItems(std::string_view content,
                                                      const std::function<Result<std::string>()>& defaultInterfaceName);
// Reads the file first; a missing file is no rules. Only a regular file is
// read: anything else at path fails without blocking.
Result<CompatLoadResult> DecodeCompatibleForwardItemsFile(
    const std::filesystem::path& path, const std::function<Result<std::string>()>& defaultInterfaceName);

// The first name hostInterfaceNames gives, or "get interfaces failed: %w" /
// "no available interface".
Result<std::string> CurrentDefaultInterfaceName(const Deps::InterfaceNames& hostInterfaceNames);

// Fills missing times and drops unknown runtime states; true when anything
// changed.
bool NormalizeForwardItems(std::vector<model::ForwardItem>& items);

// "host:port" of the first legacy layout.
Result<std::pair<std::string, uint64_t>> SplitLegacyTarget(std::string_view target);

// The compact array and a line feed; raw records follow the items as they are.
std::string EncodeForwardItems(const std::vector<model::ForwardItem>& items, const std::vector<Json>& raw = {});

// Removes the temporary files that writers interrupted before their rename
// left beside path. Only at start, when no writer runs.
void RemoveStaleTempFiles(const std::filesystem::path& path, const log::Logger& logger);

// Replaces path with content whole or not at all: a new file in the same
// folder (0666 less the umask), written with write, flushed, renamed over
// path, folder flushed.
Status WriteRuleFileAtomic(const std::filesystem::path& path, std::string_view content, const log::Logger& logger,
                           const Deps::FileWrite& write);

// Copies a non-empty rule file to dir/forward-<local time>-<reason>.json,
// never replacing an existing file. A missing or empty file is no error. A
// copy that fails is removed: no partial or empty backup is left.
Status BackupForwardConfig(const std::filesystem::path& ruleFile, const std::filesystem::path& dir,
                           std::string_view reason, const log::Logger& logger);

}  // namespace pf::forward
