// Outgoing gRPC call metadata. Every caller attaches metadata through here:
// gRPC C++ aborts the whole process when a call carries a key with an
// upper-case letter (or a text value with a byte a header cannot hold), and
// the platform's key names are upper case ("X_JVKAPI_UID").
#pragma once

#include <grpcpp/client_context.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pf::sdk {

// The key as it goes on the wire: ASCII letters lowered.
std::string MetadataKey(std::string_view key);

// Adds one entry under MetadataKey(key). Refuses, without touching ctx, a key
// that is still not a legal header name (empty, or a byte outside a-z 0-9 - _ .)
// and, unless the key ends in "-bin", a value with a byte outside printable ASCII.
Status AddMetadata(grpc::ClientContext& ctx, std::string_view key, std::string_view value);

}  // namespace pf::sdk
