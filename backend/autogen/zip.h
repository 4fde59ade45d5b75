// Zip archives built in memory, as a streaming writer lays them out: each
// entry deflated (raw deflate) behind a local header that carries no CRC or
// sizes, followed by a data descriptor with them (flag bit 3), then the
// central directory and its end record. Entries keep the order they were
// added, with time and date 0, no extra fields and no file-mode attributes.
// There is no ZIP64: an archive that would pass 4 GiB, or 65535 entries,
// is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pf::autogen {

class ZipWriter {
 public:
  // Deflates data and appends the entry.
  Status Add(std::string_view name, std::string_view data);
  // The archive; the writer is spent afterwards.
  Result<std::string> Finish();

 private:
  struct Central {
    std::string name;
    uint32_t crc, csize, usize, offset;
  };
  std::string out_;
  std::vector<Central> central_;
  bool failed_ = false;
};

struct ZipEntry {
  std::string_view name;
  std::string_view data;
};

// The entries in the order given.
Result<std::string> WriteZip(const std::vector<ZipEntry>& entries);

// The forward-proxy package: "manifest.yml", then "icon.png" unless icon is
// empty.
Result<std::string> buildForwardXVD(std::string_view manifest, std::string_view icon);

}  // namespace pf::autogen
