// Pieces of the relay-tool package: the target rule, the assets kept in the
// "zephyn-assets" folder beside this service's executable, and the content
// archive built from the relay program and its docs. What reads files
// blocks; callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pf::zephynpkg {

// The port the relay program listens on inside its application.
inline constexpr int kZephynListenPort = 33;

// Labels of ASCII letters, digits and "-" joined by ".", each 1 to 63 long
// and neither beginning nor ending with "-".
bool isValidZephynHostname(std::string_view s);
// A host name, an IPv4 address or an IPv6 address (with an embedded IPv4
// tail or a zone of 1 to 15 letters, digits, "_", "." and "-"), without a
// port, brackets, scheme, path or user part, 1 to 255 bytes.
bool isValidZephynTarget(std::string_view s);

// "zephyn to <target>": the manifest's name, the install title and the
// name sent to the store.
std::string ZephynAppName(std::string_view target);

struct zephynDocsFile {
  std::string Path;  // relative to the docs folder, "/" between parts
  std::string Body;
  uint32_t Mode = 0;  // permission bits
};

// The directory of the running executable, symbolic links resolved (the
// path as the system gives it when they cannot be).
Result<std::string> resolveAssetBaseDir();
// "<base>/zephyn-assets".
std::string ZephynAssetsDir(std::string_view base);

Result<std::string> loadZephynIconPNGFromAssets(const std::string& assetsDir);
// The relay program, "zephyn", read whole.
Result<std::string> loadZephynProgramFromAssets(const std::string& assetsDir);
// Every file below docsDir (directories themselves are not entries),
// sorted by Path.
Result<std::vector<zephynDocsFile>> loadZephynDocsFiles(const std::string& docsDir);

// "docs" and the folders of the docs files (fewer "/" first, then by
// bytes), "zephyn" (0755), then the docs files by path (0644 when their
// mode is 0).
Result<std::string> buildZephynContentTar(std::string_view program, const std::vector<zephynDocsFile>& docs);

}  // namespace pf::zephynpkg
