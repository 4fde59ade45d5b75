// Protection of stored SSH credentials: AES-256-GCM under a 32-byte key kept
// in a file of its own (mode 0600), never in the database.
//
// A protected value is "pfsec1:" followed by base64 of nonce (12 bytes),
// ciphertext and tag (16 bytes); the prefix is also the associated data, so
// a value cannot be moved to another format version. Anything without the
// prefix is a clear-text value from before protection existed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pf::ssher {

inline constexpr std::string_view kSealedPrefix = "pfsec1:";

bool IsSealed(std::string_view stored);

// Encrypts clear under the key in key_file. A missing key file is created
// with a new random key, unless sealed_rows_exist says that values sealed
// under the lost key are still stored: then it fails, so those rows stay
// recoverable once the file is put back.
Result<std::string> Seal(std::string_view clear, const std::string& key_file,
                         const std::function<Result<bool>()>& sealed_rows_exist);

// The clear value of a stored one; clear-text values come back unchanged.
Result<std::string> Unseal(std::string_view stored, const std::string& key_file);

}  // namespace pf::ssher
