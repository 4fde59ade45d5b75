// Rows of the service's database and the small records that go with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace pf::model {

// The header of every stored row. In JSON: "id", "CreatedAt", "UpdatedAt",
// "DeletedAt" (null while the row is live).
struct Model {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // soft-deletion mark

  friend bool operator==(const Model&, const Model&) = default;
};

inline constexpr std::string_view kSTypePassword = "DIRECT_PSWD";
inline constexpr std::string_view kSTypePrivateKey = "PRIVATE_KEY";

// One stored SSH server on which rules can listen. Value is the credential
// (password or private key text): it is never logged and never part of a
// list, so there is deliberately no JSON writer that includes it.
struct SSHItem {
  model::Model Model;
  std::string UserID;
  std::string User;
  std::string Value;
  std::string SType;
  std::string ServerIP;
  uint64_t ServerPort = 0;

  friend bool operator==(const SSHItem&, const SSHItem&) = default;
};

// One user's sort order of the rule list; one row per user.
struct ForwardListPreference {
  model::Model Model;
  std::string UserID;
  std::string SortField;
  std::string SortOrder;

  // Brings SortField and SortOrder into their accepted forms.
  void Normalize();

  friend bool operator==(const ForwardListPreference&, const ForwardListPreference&) = default;
};

// One export choice offered to the user interface.
struct TargetNetTypeOption {
  std::string Value;
  std::string Label;

  friend bool operator==(const TargetNetTypeOption&, const TargetNetTypeOption&) = default;
};

// Lower-cased and trimmed; "name", "target" and "comment" stay, anything
// else becomes "created_at".
std::string NormalizeForwardSortField(std::string_view value);
// Lower-cased and trimmed; "asc" stays, anything else becomes "desc".
std::string NormalizeForwardSortOrder(std::string_view value);
// Normalize() on a pointer that may be null: nothing to do then.
void Normalize(ForwardListPreference* p);
// The answer for a user with no stored preference: "created_at", "desc", zero header.
ForwardListPreference DefaultForwardListPreference(std::string_view user_id);

// The row header's four keys added to obj, in order.
void AppendModelJson(const Model& m, Json& obj);

// The list form of a stored server: every key, "value" always empty. This
// is the only JSON writer of SSHItem.
Json ToListJson(const SSHItem& s);
// An array, empty (never null) for no items.
Json ToListJson(const std::vector<SSHItem>& items);
// Log fields of a stored server; the credential is not among them.
log::Fields LogFields(const SSHItem& s);

Json ToJson(const ForwardListPreference& p);
Json ToJson(const TargetNetTypeOption& o);
Json ToJson(const std::vector<TargetNetTypeOption>& options);

// Readers: keys match without regard to letter case, unknown keys are
// ignored, a value of the wrong type fails.
Status FromJson(const Json& v, Model& m);
Status FromJson(const Json& v, SSHItem& s);
Status FromJson(const Json& v, ForwardListPreference& p);
Status FromJson(const Json& v, TargetNetTypeOption& o);

}  // namespace pf::model
