// A value with a presence flag, so a field never given differs from one given
// as false or as the empty text. In JSON, absent is null and null is absent.
#pragma once

#include <utility>

#include "base/json.h"

namespace pf::kits {

template <class T>
struct Optional {
  bool Exists = false;
  T Value{};

  static Optional Some(T v) { return Optional{true, std::move(v)}; }
  static Optional None() { return Optional{}; }

  friend bool operator==(const Optional&, const Optional&) = default;
};

template <class T>
Json ToJson(const Optional<T>& o) {
  return o.Exists ? Json(o.Value) : Json(nullptr);
}

// null makes o absent; a value of the wrong type fails and leaves o as it was.
template <class T>
Status FromJson(const Json& v, Optional<T>& o, std::string_view field) {
  if (v.is_null()) {
    o = Optional<T>::None();
    return {};
  }
  T value{};
  if (auto st = json::Read(v, value, field); !st) return st;
  o = Optional<T>::Some(std::move(value));
  return {};
}

}  // namespace pf::kits
