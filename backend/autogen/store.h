// The folder that holds generated packages while the platform fetches them,
// the download token that names each file, and the sweep of old files.
//
// The folder sits at a fixed path in a shared place, so it is trusted only
// when it is a real directory (not a link) owned by this process's user and
// writable by nobody else; every file operation goes through a descriptor
// of the checked folder, and package files are created anew (never over an
// existing name or through a link) with mode 0600.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace pf::autogen {

inline constexpr std::chrono::hours kPackageMaxAge{3};

// 18 random bytes in unpadded URL-safe base64: 24 characters.
Result<std::string> makeAutogenXVDToken();
// 16 or more characters of A-Z, a-z, 0-9, "-" and "_".
bool IsValidToken(std::string_view token);

struct PackageStoreSettings {
  std::string dir = "/tmp/portferry-autogen-xvd";
};

// A package file opened for reading, with what a download answers from.
struct StoredPackage {
  UniqueFd fd;
  std::string name;  // token + ".xvd"
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

class PackageStore {
 public:
  explicit PackageStore(PackageStoreSettings s = {}) : s_(std::move(s)) {}

  const std::string& Dir() const { return s_.dir; }
  // The file name of a token's package, and its full path.
  static std::string FileName(std::string_view token) { return std::string(token) + ".xvd"; }
  std::string PathOf(std::string_view token) const { return s_.dir + "/" + FileName(token); }

  // Removes the ".xvd" files (not directories) last modified more than
  // maxAge ago; failures on single entries are skipped. A missing folder is
  // no error; one that cannot be listed or is not trusted is.
  Status cleanupAutogenXVDFiles(std::chrono::system_clock::duration maxAge) const;

  // Creates the folder (mode 0755, with its parents) when missing and checks
  // that it can be trusted; the error says why not.
  Status Prepare() const;
  // Writes a new package file for token; fails when the name exists.
  Status Write(std::string_view token, std::string_view bytes) const;
  // Opens token's package for a download. NotFound when there is none, it
  // is not a regular file, or the folder is missing or not trusted.
  Result<StoredPackage> Open(std::string_view token) const;
  // Removes token's package; a missing file is no error.
  Status Remove(std::string_view token) const;

 private:
  Result<UniqueFd> OpenDir() const;
  PackageStoreSettings s_;
};

}  // namespace pf::autogen
