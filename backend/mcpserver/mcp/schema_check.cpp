/*
 * Walks a JSON value and its schema side by side and stops at the first mismatch. Check does the
 * walk and calls itself for members and list items, extending a path such as "key.port" that Where
 * puts into the error text. InCheckedSubset walks a schema alone, to tell whether it stays within
 * the keywords handled here. SortedKeys is independent of both and rebuilds a value with its keys
 * in order.
 */
#include "backend/mcpserver/mcp/schema_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/quote.h"

namespace pf::mcp {

namespace {

// A type name not listed here matches no value, so the check fails rather than passes.
bool IsA(const Json& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    // A number without a fraction is an integer, however it is written.
    if (v.is_number_float()) {
      double d = v.get<double>();
      // 3.0 passes and 3.5 does not. Infinity equals its own floor, so it has to be ruled out
      // separately.
      return std::isfinite(d) && std::floor(d) == d;
    }
  }
  return false;
}

std::string Where(const std::string& path) { return path.empty() ? std::string() : "member " + GoQuote(path) + ": "; }

std::string Member(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// long double holds every int64, uint64 and double exactly.
long double Number(const Json& v) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and reading
  // one above the int64 range as int64_t would turn it negative.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Each block below applies only to its own kind of value, so a null that the type list admits
// skips the object, array and number rules.
Status Check(const Json& schema, const Json& v, const std::string& path) {
  if (auto t = schema.find("type"); t != schema.end()) {
    std::vector<std::string> types;
    if (t->is_array()) {
      for (const auto& x : *t) types.push_back(x.get<std::string>());
    } else {
      types.push_back(t->get<std::string>());
    }
    // One matching name is enough: ["null","array"] takes null as well as a list.
    bool ok = std::any_of(types.begin(), types.end(), [&](const std::string& x) { return IsA(v, x); });
    if (!ok) {
      std::string want;
      for (size_t i = 0; i < types.size(); ++i) want += (i ? " or " : "") + types[i];
      return Fail(
          fmt::format("{}type: want {}, got {}", Where(path), want, json::TypeName(v, json::TypeNames::Schema)));
    }
  }

  if (v.is_object()) {
    auto props = schema.find("properties");
    auto extra = schema.find("additionalProperties");
    // Only an explicit false closes the object. With no "properties" in the schema, a closed
    // object refuses every member.
    if (extra != schema.end() && extra->is_boolean() && !extra->get<bool>()) {
      for (auto it = v.begin(); it != v.end(); ++it)
        if (props == schema.end() || !props->contains(it.key()))
          return Fail(fmt::format("{}additionalProperties: not allowed", Where(Member(path, it.key()))));
    }
    // This tests presence alone. A required member that is present but null gets past here and is
    // judged by its own type below.
    if (auto req = schema.find("required"); req != schema.end()) {
      for (const auto& k : *req)
        if (!v.contains(k.get<std::string>()))
          return Fail(fmt::format("{}required: missing", Where(Member(path, k.get<std::string>()))));
    }
    // The walk follows the schema's properties, not the value's, so with several bad members the
    // first in schema order is reported. An absent member is skipped, as the required ones were
    // checked above.
    if (props != schema.end()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        auto m = v.find(it.key());
        if (m == v.end()) continue;
        if (auto st = Check(it.value(), *m, Member(path, it.key())); !st) return st;
      }
    }
  }

  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      // Items are named by index from zero, so the third entry of "ports" is reported as
      // "ports[2]".
      for (size_t i = 0; i < v.size(); ++i)
        if (auto st = Check(*items, v[i], path + "[" + std::to_string(i) + "]"); !st) return st;
    }
  }

  if (v.is_number()) {
    // The bound is inclusive: 0 passes a minimum of 0, and -1 fails. Converting both sides first
    // avoids comparing signed with unsigned.
    if (auto min = schema.find("minimum"); min != schema.end() && Number(v) < Number(*min))
      return Fail(fmt::format("{}minimum: {} is less than {}", Where(path), json::Dump(v), json::Dump(*min)));
  }
  return {};
}

}  // namespace

Status CheckSchema(const Json& schema, const Json& value) { return Check(schema, value, ""); }

// Nested schemas under "properties" and "items" must pass too. A keyword Check does not know would
// be ignored there without an error, so here it makes the answer false.
bool InCheckedSubset(const Json& schema) {
  if (!schema.is_object()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "type") {
      if (v.is_string()) continue;
      if (!v.is_array() || v.empty()) return false;
      for (const auto& t : v)
        if (!t.is_string()) return false;
    } else if (k == "properties") {
      if (!v.is_object()) return false;
      for (const auto& p : v)
        if (!InCheckedSubset(p)) return false;
    } else if (k == "required") {
      if (!v.is_array()) return false;
      for (const auto& r : v)
        if (!r.is_string()) return false;
    } else if (k == "additionalProperties") {
      // True is refused as well, although Check would treat it like an absent keyword.
      if (!v.is_boolean() || v.get<bool>()) return false;
    } else if (k == "items") {
      if (!InCheckedSubset(v)) return false;
    } else if (k == "minimum") {
      if (!v.is_number()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Array elements keep their order; just the objects inside them are rebuilt.
Json SortedKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  // Pointers to the keys held in v are sorted instead of copies, which works because v does not
  // change meanwhile. Keys "b", "a", "B" come out as "B", "a", "b".
  std::vector<const std::string*> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
  // std::string compares bytes as unsigned char: plain byte order.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const auto* k : keys) out[*k] = SortedKeys(v.at(*k));
  return out;
}

}  // namespace pf::mcp
