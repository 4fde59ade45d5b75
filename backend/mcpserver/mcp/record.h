// Records described once, and everything derived from that one description:
// the JSON Schema a tool publishes, the decoder of its arguments and the
// encoder of its output.
//
// A record is a plain struct followed by PF_MCP_RECORD, which names each
// member with its JSON key and whether it may be left out:
//
//   struct KeyInput { std::string Protocol; uint64_t Port = 0; };
//   PF_MCP_RECORD(KeyInput, (Protocol, "protocol", required), (Port, "port", optional))
//
// The macro goes in the record's own namespace; a record of another module
// is described from outside it the same way (namespace pf::model { ... }). Member types: std::string,
// bool, integers, described records, std::vector<T> (a list: null is
// accepted and decodes as empty), std::optional<std::vector<T>> (a list
// that is written as null when absent) and std::optional<T> (a value held by
// reference: null or absent is nullopt). Another type joins by a
// specialization of Codec<T>.
//
// Schemas: an object with "properties" in member order, "required" with the
// required members' keys, "additionalProperties" false; "string", "boolean",
// "integer" (with "minimum" 0 when unsigned); ["null","array"] with "items"
// for lists; "null" put in front of the type of a value held by reference.
//
// Encoding writes members in order and leaves out an optional member that
// is empty (false, 0, "", no list or an empty one, nullopt). Decoding expects
// arguments that passed the schema and reports what does not fit a member
// (a number too large for it) in the JSON decoder's words.
#pragma once

#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pf::mcp {

enum class Presence { required, optional };

struct MemberTag {
  std::string_view key;
  Presence presence;
};

template <class T, class Enable = void>
struct Codec;

// The JSON Schema, encoder and decoder of a type that has a Codec.
template <class T>
Json SchemaOf() {
  return Codec<T>::Schema();
}
template <class T>
Json Encode(const T& v) {
  return Codec<T>::Encode(v);
}
// `where` names the value in errors ("key.port"); empty for the whole document.
template <class T>
Status Decode(const Json& j, T& out, std::string_view where = {}) {
  return Codec<T>::Decode(j, out, where);
}

namespace detail {

inline std::string Join(std::string_view where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return std::string(where) + "." + std::string(key);
}

template <class T>
concept Described = requires(const T* p) {
  {pf_mcp_members(p)};
}
&&boost::describe::has_describe_members<T>::value;

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

}  // namespace detail

template <>
struct Codec<std::string> {
  static Json Schema() { return Json{{"type", "string"}}; }
  static Json Encode(const std::string& v) { return v; }
  static Status Decode(const Json& j, std::string& out, std::string_view where) { return json::Read(j, out, where); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Json Schema() { return Json{{"type", "boolean"}}; }
  static Json Encode(bool v) { return v; }
  static Status Decode(const Json& j, bool& out, std::string_view where) { return json::Read(j, out, where); }
  static bool Empty(bool v) { return !v; }
};

template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
  static Json Schema() {
    if constexpr (std::is_unsigned_v<I>)
      return Json{{"type", "integer"}, {"minimum", 0}};
    else
      return Json{{"type", "integer"}};
  }
  static Json Encode(I v) { return v; }
  static Status Decode(const Json& j, I& out, std::string_view where) {
    if (j.is_null()) return {};
    if constexpr (std::is_unsigned_v<I>) {
      uint64_t v = 0;
      if (auto st = json::Read(j, v, where); !st || v > std::numeric_limits<I>::max())
        return Fail(json::TypeError(j, where, TypeName()));
      out = static_cast<I>(v);
    } else {
      int64_t v = 0;
      if (auto st = json::Read(j, v, where);
          !st || v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
        return Fail(json::TypeError(j, where, TypeName()));
      out = static_cast<I>(v);
    }
    return {};
  }
  static bool Empty(I v) { return v == 0; }

 private:
  static std::string TypeName() { return (std::is_unsigned_v<I> ? "uint" : "int") + std::to_string(8 * sizeof(I)); }
};

// A list; null reads as empty, and an empty list is written as [].
template <class E>
struct Codec<std::vector<E>> {
  static Json Schema() {
    Json s{{"type", Json::array({"null", "array"})}};
    s["items"] = Codec<E>::Schema();
    return s;
  }
  static Json Encode(const std::vector<E>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Codec<E>::Encode(e));
    return out;
  }
  static Status Decode(const Json& j, std::vector<E>& out, std::string_view where) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return Fail(json::TypeError(j, where, "array"));
    std::vector<E> items(j.size());
    for (size_t i = 0; i < j.size(); ++i)
      if (auto st = Codec<E>::Decode(j[i], items[i], std::string(where) + "[" + std::to_string(i) + "]"); !st)
        return st;
    out = std::move(items);
    return {};
  }
  static bool Empty(const std::vector<E>& v) { return v.empty(); }
};

// A list that may be absent, written as null then.
template <class E>
struct Codec<std::optional<std::vector<E>>> {
  static Json Schema() { return Codec<std::vector<E>>::Schema(); }
  static Json Encode(const std::optional<std::vector<E>>& v) {
    return v ? Codec<std::vector<E>>::Encode(*v) : Json(nullptr);
  }
  static Status Decode(const Json& j, std::optional<std::vector<E>>& out, std::string_view where) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    std::vector<E> items;
    if (auto st = Codec<std::vector<E>>::Decode(j, items, where); !st) return st;
    out = std::move(items);
    return {};
  }
  static bool Empty(const std::optional<std::vector<E>>& v) { return !v || v->empty(); }
};

// A value held by reference: null and absence are both nullopt.
template <class T>
requires(!detail::IsVector<T>::value) struct Codec<std::optional<T>> {
  static Json Schema() {
    Json s = Codec<T>::Schema();
    Json types = Json::array({"null"});
    const Json& t = s["type"];
    if (t.is_array()) {
      for (const auto& x : t)
        if (x != "null") types.push_back(x);
    } else {
      types.push_back(t);
    }
    s["type"] = std::move(types);
    return s;
  }
  static Json Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Json(nullptr); }
  static Status Decode(const Json& j, std::optional<T>& out, std::string_view where) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    T v{};
    if (auto st = Codec<T>::Decode(j, v, where); !st) return st;
    out = std::move(v);
    return {};
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

// A described record.
template <detail::Described T>
struct Codec<T> {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  static constexpr auto kTags = pf_mcp_members(static_cast<const T*>(nullptr));
  static_assert(kTags.size() == boost::mp11::mp_size<Members>::value);

  static Json Schema() {
    Json s{{"type", "object"}};
    Json props = Json::object();
    Json required = Json::array();
    ForEach([&](auto d, const MemberTag& tag) {
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
      props[std::string(tag.key)] = Codec<M>::Schema();
      if (tag.presence == Presence::required) required.push_back(std::string(tag.key));
    });
    if (!props.empty()) s["properties"] = std::move(props);
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
  }

  static Json Encode(const T& v) {
    Json out = Json::object();
    ForEach([&](auto d, const MemberTag& tag) {
      using M = std::remove_cvref_t<decltype(v.*d.pointer)>;
      const M& m = v.*d.pointer;
      if (tag.presence == Presence::optional && Codec<M>::Empty(m)) return;
      out[std::string(tag.key)] = Codec<M>::Encode(m);
    });
    return out;
  }

  static Status Decode(const Json& j, T& out, std::string_view where) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail(json::TypeError(j, where, "object"));
    Status st;
    ForEach([&](auto d, const MemberTag& tag) {
      if (!st) return;
      auto it = j.find(tag.key);
      if (it == j.end()) return;
      st = Codec<std::remove_cvref_t<decltype(out.*d.pointer)>>::Decode(*it, out.*d.pointer,
                                                                        detail::Join(where, tag.key));
    });
    return st;
  }

  static bool Empty(const T&) { return false; }

 private:
  template <class F>
  static void ForEach(F&& f) {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kTags.size()>>(
        [&](auto i) { f(boost::mp11::mp_at_c<Members, decltype(i)::value>{}, kTags[decltype(i)::value]); });
  }
};

}  // namespace pf::mcp

#define PF_MCP_MEMBER_NAME_(r, data, i, m) BOOST_PP_COMMA_IF(i) BOOST_PP_TUPLE_ELEM(3, 0, m)
#define PF_MCP_MEMBER_TAG_(r, data, i, m)                                           \
  BOOST_PP_COMMA_IF(i)::pf::mcp::MemberTag {                                        \
    BOOST_PP_TUPLE_ELEM(3, 1, m), ::pf::mcp::Presence::BOOST_PP_TUPLE_ELEM(3, 2, m) \
  }

// PF_MCP_RECORD(Type, (Member, "json_key", required|optional), ...)
#define PF_MCP_RECORD(T, ...)                                                                                     \
  BOOST_DESCRIBE_STRUCT(T, (),                                                                                    \
                        (BOOST_PP_SEQ_FOR_EACH_I(PF_MCP_MEMBER_NAME_, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)))) \
  [[maybe_unused]] constexpr auto pf_mcp_members(const T*) {                                                      \
    return std::array{BOOST_PP_SEQ_FOR_EACH_I(PF_MCP_MEMBER_TAG_, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))};     \
  }

// A record without members (a tool that takes no arguments).
#define PF_MCP_EMPTY_RECORD(T)     \
  BOOST_DESCRIBE_STRUCT(T, (), ()) \
  [[maybe_unused]] constexpr auto pf_mcp_members(const T*) { return std::array<::pf::mcp::MemberTag, 0>{}; }
