// Throw-away certificates for the platform stand-ins, made with the openssl
// tool when a test runs: nothing of this is committed.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace pf::fakes {

// A directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The box CA with a gateway and an application certificate below it, and a
// second, unrelated CA with a gateway certificate of its own. Leaf names are
// no host names, so a client that matched names would fail.
struct TestPki {
  std::string boxCa, boxCaKey;
  std::string otherCa, otherCaKey;
  std::string gatewayCert, gatewayKey;            // signed by the box CA
  std::string wrongGatewayCert, wrongGatewayKey;  // signed by the other CA
  std::string appCert, appKey;                    // signed by the box CA; CN "test-app"
  std::string storeCert, storeKey;                // signed by the box CA; for 127.0.0.1 and localhost
  std::string strayKey;                           // belongs to no certificate
  std::string bothCas;                            // the other CA, then the box CA
  std::string notPem;                             // readable text, no certificate

  // Writes everything into dir.
  static Result<TestPki> Make(const std::filesystem::path& dir);
};

// Runs a shell command line; its output is discarded unless it fails, when
// it becomes part of the error.
Status RunCommand(const std::string& cmdline);

}  // namespace pf::fakes
