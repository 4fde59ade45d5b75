/*
 * Lowering, the key check and the value check run in that order, and the gRPC call comes last, so
 * an early return leaves the context unchanged.
 */
#include "sdk/metadata.h"

#include <fmt/format.h>

namespace pf::sdk {

std::string MetadataKey(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Status AddMetadata(grpc::ClientContext& ctx, std::string_view key, std::string_view value) {
  std::string k = MetadataKey(key);
  if (k.empty()) return Fail("grpc metadata: empty key");
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return Fail(fmt::format("grpc metadata: invalid key {:?}", std::string(key)));
  }
  if (!k.ends_with("-bin")) {
    // A byte from 0x80 up fails either way: negative if char is signed, above 0x7e if not.
    for (char c : value)
      if (c < 0x20 || c > 0x7e) return Fail(fmt::format("grpc metadata: invalid value for key {:?}", k));
  }
  ctx.AddMetadata(k, std::string(value));
  return {};
}

}  // namespace pf::sdk
