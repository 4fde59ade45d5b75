/*
 * Turns text into Json values and back, and decodes those values into typed fields. Parse and
 * ParseFirst both end in ParseImpl, which checks the nesting before the library parses and turns
 * exceptions into errors. Decoding goes from ReadObject, which matches member names to key
 * indexes, through its callback to the Read overloads; the first failure travels back up as the
 * Status. Dump writes a value out with extra escapes.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <limits>

namespace pf::json {

// Counts brackets outside strings without checking that they pair up, which is left to the parser.
// With max 1, "[[" is too deep at its second bracket, while "[][]" is not, since depth falls back
// to 0 between the two.
bool TooDeep(std::string_view text, int max) {
  int depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_str = false;
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

namespace {
Result<Json> ParseImpl(std::string_view text, int max_depth) {
  // Checked before parsing: a deep document costs memory in proportion to
  // its depth before the parser could refuse it.
  if (TooDeep(text, max_depth)) return Fail(Error(fmt::format("json: nesting deeper than {}", max_depth)));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Parse errors, and numbers past the range of a double, which the
    // library reports as out_of_range.
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> keep the tail.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return Fail(Error("json: " + what));
  } catch (const std::exception& e) {
    // Covers what is not a library exception, such as std::bad_alloc, so that no standard
    // exception leaves the function.
    return Fail(Error(std::string("json: ") + e.what()));
  }
}
}  // namespace

Result<Json> Parse(std::string_view text, int max_depth) { return ParseImpl(text, max_depth); }

// Finds where the first value ends and hands only that stretch to ParseImpl. For {"a":1} followed
// by other text, depth returns to 0 at index 6 and end becomes 7. The scan only looks for the end;
// whether the stretch is valid JSON is decided by the parser.
Result<Json> ParseFirst(std::string_view text, int max_depth) {
  // nlohmann has no "first value" mode; cut at the end of the first value.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Empty or blank text goes to the parser for its error, since there is no text[i] to look at
  // below.
  if (i == text.size()) return ParseImpl(text, max_depth);
  size_t end = i;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_str = false;
    for (end = i; end < text.size(); ++end) {
      char ch = text[end];
      if (in_str) {
        if (ch == '\\')
          ++end;
        else if (ch == '"')
          in_str = false;
        continue;
      }
      if (ch == '"')
        in_str = true;
      else if (ch == '{' || ch == '[')
        ++depth;
      else if (ch == '}' || ch == ']') {
        // Either closing bracket lowers the depth, whichever kind was opened; a mismatch such as
        // "[}" is cut here and then refused by the parser.
        if (--depth == 0) {
          ++end;
          break;
        }
      }
    }
  } else if (c == '"') {
    for (end = i + 1; end < text.size(); ++end) {
      if (text[end] == '\\')
        ++end;
      else if (text[end] == '"') {
        ++end;
        break;
      }
    }
  } else {
    // A number or literal runs up to white space or one of the listed marks: "12,34" gives "12".
    // If text starts with a mark such as ",", the stretch is empty and parsing fails.
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r' &&
           text[end] != '{' && text[end] != '[' && text[end] != '"' && text[end] != ',' && text[end] != ']' &&
           text[end] != '}')
      ++end;
  }
  // An escape skipped at the very end of text can leave end one past its size.
  if (end > text.size()) end = text.size();
  return ParseImpl(text.substr(0, end), max_depth);
}

std::string Dump(const Json& v, int indent) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the library's default would throw.
  // Other non-ASCII text stays as UTF-8 bytes, which is why the scan below looks for byte
  // sequences.
  std::string s = v.dump(indent, ' ', false, Json::error_handler_t::replace);
  // These characters can only occur inside strings in the output, so a plain
  // scan is safe.
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0xE2:
        // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters that start with
        // E2, such as the euro sign (E2 82 AC), are copied unchanged.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // The loop's own step passes the third byte.
          i += 2;
          break;
        }
        out += s[i];
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

// Folds only A to Z, independent of the locale; other bytes, including those of non-ASCII letters,
// must be equal.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TypeName(const Json& v, TypeNames names) {
  bool schema = names == TypeNames::Schema;
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return schema ? "boolean" : "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return schema ? "integer" : "number";
    default:
      // Reached for the library's binary and discarded types, which have no JSON name.
      return "value";
  }
}

Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  std::string lit;
  // Numbers are quoted in the message, as in "cannot unmarshal number 1.5 into field n of type
  // int64"; strings and other values are not.
  if (v.is_number()) lit = " " + v.dump();
  return Error(fmt::format("json: cannot unmarshal {}{} into field {} of type {}", TypeName(v), lit, field, want));
}

Status Read(const Json& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(v, field, "bool"));
  out = v.get<bool>();
  return {};
}

Status Read(const Json& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

Status Read(const Json& v, uint64_t& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  // The parser stores non-negative integers as unsigned, but a Json built in code may hold them as
  // signed. Negative numbers and floats, even 1.0, fall through to the error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return Fail(TypeError(v, field, "uint64"));
}

Status Read(const Json& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return {};
  // is_number_integer is also true for unsigned values, so these are excluded here and get their
  // range check below. 9223372036854775808, one past the largest int64_t, is refused instead of
  // turning negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Fail(TypeError(v, field, "int64"));
}

Status Read(const Json& v, int32_t& out, std::string_view field) {
  // Starts from out so that null, which leaves x alone, also leaves out as it was.
  int64_t x = out;
  // The error is built anew so that it names int32, not the int64 of the inner read.
  if (auto st = Read(v, x, field); !st) return Fail(TypeError(v, field, "int32"));
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max())
    return Fail(TypeError(v, field, "int32"));
  out = static_cast<int32_t>(x);
  return {};
}

Status Read(const Json& v, Time& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, field, "Time"));
  auto t = Time::ParseRfc3339(v.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

// Members read before a failure keep their effect, because read has already run for them. Two
// members that differ only in case can reach the same index, and both are passed on in document
// order.
Status ReadObject(const Json& v, std::string_view type_name, std::initializer_list<std::string_view> keys,
                  const std::function<Status(size_t index, const Json& value)>& read) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return Fail(Error(fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(v), type_name)));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    // keys.size() stands for "no match".
    size_t found = keys.size();
    size_t i = 0;
    for (auto key : keys) {
      if (key == k) {
        found = i;
        break;
      }
      ++i;
    }
    // A second pass, so that an exact match wins wherever it stands: with keys "Name" and "name",
    // the member "name" gets index 1, though ignoring case would stop at 0.
    if (found == keys.size()) {
      i = 0;
      for (auto key : keys) {
        if (KeyEquals(key, k)) {
          found = i;
          break;
        }
        ++i;
      }
    }
    if (found == keys.size()) continue;
    if (auto st = read(found, it.value()); !st) return st;
  }
  return {};
}

}  // namespace pf::json
