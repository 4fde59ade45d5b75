// Checks a JSON value against a schema of the subset that record
// descriptions derive: "type" (one name or a list), "properties",
// "required", "additionalProperties" false, "items" and "minimum".
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace pf::mcp {

// Fails with the first rule the value breaks, naming the member and the
// rule: `member "key.port": minimum: -1 is less than 0`.
Status CheckSchema(const Json& schema, const Json& value);

// True when the schema uses only the keywords above (tests guard the
// derivation with it).
bool InCheckedSubset(const Json& schema);

// A copy with the members of every object in ascending byte order of keys.
Json SortedKeys(const Json& v);

}  // namespace pf::mcp
