// A wall-clock instant to the nanosecond with the zone offset it was read in,
// and the RFC 3339 text forms the rule file, the API and the logs use.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pf {

class Time {
 public:
  // The zero time: midnight, 1 January of year 1, UTC. It is far outside
  // 64-bit nanoseconds since 1970, so seconds and nanoseconds are kept apart.
  Time() = default;

  // The local clock in the process's local time zone.
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec = 0);
  static Time FromUnixNano(int64_t ns, int32_t offset_sec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSec() const { return off_; }
  // Same instant seen in another zone offset / in the process's local zone.
  Time In(int32_t offset_sec) const;
  Time Local() const;

  // "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros.
  std::string Rfc3339Nano() const;
  // The log line form "2006-01-02T15:04:05.000Z0700".
  std::string LogForm() const;
  // The database column form "2006-01-02 15:04:05.999999999-07:00".
  std::string DbForm() const;
  // Any layout made of %Y %m %d %H %M %S %f (9 digits) %z (+0700) verbatim.
  std::string Format(std::string_view layout) const;

  // RFC 3339, fraction optional; "0001-01-01T00:00:00Z" reads as the zero time.
  static Result<Time> ParseRfc3339(std::string_view s);
  // The database form above; also accepts the RFC 3339 'T' separator and "Z".
  static Result<Time> ParseDb(std::string_view s);

  // Instants compare regardless of offset.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Offset is kept too.
  bool Identical(const Time& o) const { return *this == o && off_ == o.off_; }

  std::chrono::nanoseconds Sub(const Time& o) const {
    return std::chrono::seconds(sec_ - o.sec_) + std::chrono::nanoseconds(nsec_ - o.nsec_);
  }
  Time Add(std::chrono::nanoseconds d) const;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;                           // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;                                 // [0, 1e9)
  int32_t off_ = 0;                                  // zone offset east of UTC, seconds
};

}  // namespace pf
