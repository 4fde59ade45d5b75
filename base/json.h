// The project's one JSON value type, reader helpers and writer.
//
// Reading follows the rules every record of ours shares: keys match fields
// without regard to letter case (an exact match wins), unknown keys are
// ignored, null leaves a field as it was, and a value of the wrong type fails
// the whole document. Writing keeps member order, escapes <, >, & (and U+2028,
// U+2029) so a body can never be read as markup, and replaces invalid UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pf {

using Json = nlohmann::ordered_json;

namespace json {

// How deep documents from outside may nest.
inline constexpr int kMaxDepth = 64;

// A whole document; anything but white space after the value is an error.
// Every failure is an error, never an exception: malformed text, nesting
// deeper than max_depth, numbers out of range.
Result<Json> Parse(std::string_view text, int max_depth = kMaxDepth);
// The first value of text; what follows it is ignored.
Result<Json> ParseFirst(std::string_view text, int max_depth = kMaxDepth);
// Whether arrays and objects nest deeper than max anywhere in text.
bool TooDeep(std::string_view text, int max);

// Compact unless indent >= 0 (then that many spaces per level, Go-style).
std::string Dump(const Json& v, int indent = -1);

// Case-insensitive comparison of ASCII keys.
bool KeyEquals(std::string_view a, std::string_view b);

// Who names a JSON value's type: decode errors ("bool"; every number is
// "number") or JSON Schema ("boolean"; a number stored as an integer is
// "integer").
enum class TypeNames { Decoder, Schema };

// The name of a JSON value's type.
std::string_view TypeName(const Json& v, TypeNames names = TypeNames::Decoder);

// "json: cannot unmarshal <type> into field <field> of type <want>"
Error TypeError(const Json& v, std::string_view field, std::string_view want);

// Typed reads of one value into out; null leaves out unchanged.
Status Read(const Json& v, bool& out, std::string_view field);
Status Read(const Json& v, std::string& out, std::string_view field);
Status Read(const Json& v, uint64_t& out, std::string_view field);
Status Read(const Json& v, int64_t& out, std::string_view field);
Status Read(const Json& v, int32_t& out, std::string_view field);
Status Read(const Json& v, Time& out, std::string_view field);

// A list: null leaves it as it was (callers track "no list" themselves).
template <class T>
Status Read(const Json& v, std::vector<T>& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(v, field, "array"));
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    if (auto st = Read(v[i], items[i], field); !st) return st;
  out = std::move(items);
  return {};
}

// Decodes an object member by member, in document order: each member whose
// key matches one of keys (exact match first, then ignoring case) is passed
// to read with the key's index; other members are skipped. null is a no-op;
// any other non-object fails with type_name in the error.
Status ReadObject(const Json& v, std::string_view type_name, std::initializer_list<std::string_view> keys,
                  const std::function<Status(size_t index, const Json& value)>& read);

}  // namespace json
}  // namespace pf
