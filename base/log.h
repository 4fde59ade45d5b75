// The process-wide structured logger and its named children.
//
// One line per entry, parts joined by tabs: local time with milliseconds and
// zone, coloured level, logger name, caller (last folder/file:line), message,
// and, when there are any, the fields as one JSON object.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pf::log {

enum class Level { Debug, Info, Warn, Error, Fatal };

// One key with a typed value, rendered when the field is made.
struct Field {
  std::string key;
  Json value;
};
using Fields = std::vector<Field>;

inline Field F(std::string key, std::string_view v) { return {std::move(key), Json(std::string(v))}; }
inline Field F(std::string key, const char* v) { return {std::move(key), Json(std::string(v))}; }
inline Field F(std::string key, const std::string& v) { return {std::move(key), Json(v)}; }
inline Field F(std::string key, bool v) { return {std::move(key), Json(v)}; }
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field F(std::string key, I v) {
  return {std::move(key), Json(v)};
}
template <class R, class P>
Field F(std::string key, std::chrono::duration<R, P> d) {
  return {std::move(key), Json(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())};
}
inline Field F(std::string key, const Time& t) { return {std::move(key), Json(t.Local().LogForm())}; }
inline Field F(std::string key, const Error& e) { return {std::move(key), Json(e.Text())}; }
inline Field Err(const Error& e) { return F("error", e); }
// Any value in its JSON form.
inline Field Any(std::string key, Json v) { return {std::move(key), std::move(v)}; }

// Values from outside (bodies, names, records read from files) are cut to
// this many bytes in log lines.
inline constexpr size_t kOutsideLimit = 1024;
// text cut to kOutsideLimit bytes, its full length noted when cut.
std::string Cut(std::string_view text);
inline Field Outside(std::string key, std::string_view v) { return {std::move(key), Json(Cut(v))}; }

// Joins lists of fields in order.
Fields Append(std::initializer_list<Fields> lists);

// The arguments in their plain text forms joined by single spaces.
template <class... A>
std::string Join(const A&... a) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += fmt::format("{}", a)), ...);
  return out;
}

// A format string that remembers where it was written.
template <class... A>
struct FmtLoc {
  fmt::format_string<A...> fmt;
  std::source_location loc;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FmtLoc(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  bool Enabled(Level l) const;

  using Loc = std::source_location;
  void Debug(std::string_view msg, const Fields& f = {}, Loc loc = Loc::current()) const {
    Write(Level::Debug, msg, f, loc);
  }
  void Info(std::string_view msg, const Fields& f = {}, Loc loc = Loc::current()) const {
    Write(Level::Info, msg, f, loc);
  }
  void Warn(std::string_view msg, const Fields& f = {}, Loc loc = Loc::current()) const {
    Write(Level::Warn, msg, f, loc);
  }
  void Error(std::string_view msg, const Fields& f = {}, Loc loc = Loc::current()) const {
    Write(Level::Error, msg, f, loc);
  }
  // Writes the whole line, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, const Fields& f = {}, Loc loc = Loc::current()) const;

  template <class... A>
  void Infof(FmtLoc<std::type_identity_t<A>...> f, A&&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
  }
  template <class... A>
  void Errorf(FmtLoc<std::type_identity_t<A>...> f, A&&... a) const {
    Write(Level::Error, fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
  }

  void Write(Level l, std::string_view msg, const Fields& f, Loc loc) const;

 private:
  std::string name_;
};

using LoggerPtr = std::shared_ptr<const Logger>;

// The child of the process logger named module. The first call builds the
// process logger; its level is debug when DEBUG is exactly "1", else info.
LoggerPtr GetLogger(std::string_view module);

// The level the environment selects.
Level EnvLevel();

// Tests: send lines elsewhere (nullptr restores standard output) and change
// the process level.
void SetOutputForTest(std::function<void(std::string_view line)> out);
void SetLevelForTest(Level l);

// The line layout, exposed for tests.
std::string FormatLine(const Time& t, Level l, std::string_view name, std::string_view caller, std::string_view msg,
                       const Fields& f);
// "folder/file.cpp:123" from a full path.
std::string ShortCaller(std::string_view file, unsigned line);

}  // namespace pf::log
