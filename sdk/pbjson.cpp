/*
 * Walks a message by reflection and builds a JSON value from it. MessageToJson decides which
 * fields appear and passes their values to Scalar, which calls MessageToJson again for a nested
 * message, so the recursion goes as deep as the data. Map fields take a side path that turns keys
 * into text and sorts the entries before they are stored.
 */
#include "sdk/pbjson.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace pf::sdk {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Standard alphabet with padding: the form a general-purpose encoder gives
// byte strings.
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t step stops a negative char from spreading its sign bits over n, which would push
    // n >> 18 past the end of the alphabet.
    uint32_t n = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain. For 00 ff, n is 0x00ff00, the indexes are 0, 15 and 60, and the
  // result is "AP8=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A float widened as is prints its binary noise (0.1f as 0.10000000149011612);
// going through its shortest decimal form keeps the digits the value was
// written with.
double WidenFloat(float f) {
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same float. It
  // writes no terminator, so one is added before strtod reads the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return f;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

// A negative index reads a singular field, any other an element of a repeated one. The caller must
// match this to the field, because reflection treats the wrong kind of getter as a fatal error.
Json Scalar(const Message& msg, const Reflection& r, const FieldDescriptor* f, int index) {
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r.GetRepeatedInt32(msg, f, index) : r.GetInt32(msg, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r.GetRepeatedInt64(msg, f, index) : r.GetInt64(msg, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r.GetRepeatedUInt32(msg, f, index) : r.GetUInt32(msg, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r.GetRepeatedUInt64(msg, f, index) : r.GetUInt64(msg, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r.GetRepeatedDouble(msg, f, index) : r.GetDouble(msg, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return WidenFloat(rep ? r.GetRepeatedFloat(msg, f, index) : r.GetFloat(msg, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r.GetRepeatedBool(msg, f, index) : r.GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      // Open enumerations: the number, named by the schema or not.
      return rep ? r.GetRepeatedEnumValue(msg, f, index) : r.GetEnumValue(msg, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r.GetRepeatedString(msg, f, index) : r.GetString(msg, f);
      // Text and bytes share one C++ type, so the schema type has to tell them apart.
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Base64(s);
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageToJson(rep ? r.GetRepeatedMessage(msg, f, index) : r.GetMessage(msg, f));
  }
  return nullptr;
}

// JSON member names are strings, so an integer key such as 10 becomes "10". String keys skip
// dump(), which would add quotes.
std::string MapKeyText(const Message& entry, const FieldDescriptor* key) {
  const Reflection& r = *entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r.GetString(entry, key);
    case FieldDescriptor::CPPTYPE_BOOL:
      return r.GetBool(entry, key) ? "true" : "false";
    default:
      return Scalar(entry, r, key, -1).dump();
  }
}

Json Map(const Message& msg, const Reflection& r, const FieldDescriptor* f) {
  const auto* key = f->message_type()->map_key();
  const auto* value = f->message_type()->map_value();
  std::vector<std::pair<std::string, Json>> items;
  const int n = r.FieldSize(msg, f);
  items.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Message& entry = r.GetRepeatedMessage(msg, f, i);
    // HasField is not asked here, so an entry whose value is zero is still written, such as 9
    // mapped to false.
    items.emplace_back(MapKeyText(entry, key), Scalar(entry, *entry.GetReflection(), value, -1));
  }
  // Map iteration order is not fixed, so sorting makes the output repeatable. The order is by
  // text: "-1", "10", "9".
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : items) out[k] = std::move(v);
  return out;
}

}  // namespace

Json MessageToJson(const Message& msg) {
  const auto* d = msg.GetDescriptor();
  const Reflection& r = *msg.GetReflection();
  Json out = Json::object();
  // field(i) follows declaration order; Reflection::ListFields would give number order. Unknown
  // fields have no descriptor here and so are skipped.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // A map field also counts as repeated, so this test must come first or maps would become lists
    // of entries.
    if (f->is_map()) {
      if (r.FieldSize(msg, f) > 0) out[f->name()] = Map(msg, r, f);
    } else if (f->is_repeated()) {
      const int n = r.FieldSize(msg, f);
      if (n == 0) continue;
      Json list = Json::array();
      for (int j = 0; j < n; ++j) list.push_back(Scalar(msg, r, f, j));
      out[f->name()] = std::move(list);
    } else if (r.HasField(msg, f)) {
      // For a field without presence HasField means "not at its zero value";
      // for optional, one-of and message fields it means "set".
      out[f->name()] = Scalar(msg, r, f, -1);
    }
  }
  return out;
}

}  // namespace pf::sdk
