/*
 * Converts between Unix seconds and calendar fields, and writes and parses the time texts built on
 * them. A Time holds UTC seconds, nanoseconds and an offset: the writers add the offset before
 * splitting the seconds into fields, and ParseWith subtracts it after joining them. FromUnix
 * brings nanoseconds into range, and the other factories, Add and the parsers all end there. The
 * calendar arithmetic works in 400-year eras of 146097 days, with years that start in March.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>

namespace pf {

namespace {

// Days since 1970-01-01 from a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here: 1 March gives 0 and 29 February gives 337 + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. That date has era 4 and doe 135080, and 4 * 146097 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d, hh, mm, ss;
};

Civil CivilFromSec(int64_t s) {
  // Division rounds down so that rem stays within 0 to 86399. For s = -1, days is -1 and rem is
  // 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March start: January and February belong to the next calendar year.
  return Civil{y + (m <= 2),
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

// The offset depends on the instant, since a zone can change its offset during the year. UTC is
// used when the conversion fails.
int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Hours and minutes only: -19800 gives -05:30. The sign is split off first so that the divisions
// work on a positive number.
std::string Offset(int32_t off, bool colon, bool z) {
  if (off == 0 && z) return "Z";
  char sign = off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

std::string Fraction(int32_t nsec) {
  if (nsec == 0) return "";
  // Padding to nine digits keeps the leading zeros: 1000 becomes 000001000 and, once the trailing
  // zeros go, .000001.
  std::string f = fmt::format("{:09}", nsec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

std::string Date(const Civil& c, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.y, c.m, c.d, sep, c.hh, c.mm, c.ss);
}

// Parses "YYYY-MM-DD?HH:MM:SS[.fff]" followed by a zone; sep_ok says which
// separators are allowed between date and time.
Result<Time> ParseWith(std::string_view s, std::string_view seps, bool colon_zone_only, std::string_view what) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\" as {}: cannot parse", s, what)); };
  // Reads exactly n digits at pos, and returns false instead of reading past the end.
  auto num = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test must come before the direct indexing of s; num checks its own bounds.
  if (!num(0, 4, y) || s.size() < 19 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      seps.find(s[10]) == std::string_view::npos || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the value is cut and not rounded.
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: .5 is read as 5 and becomes 500000000.
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!num(pos + 1, 2, oh)) return bad();
    size_t mpos = pos + 3;
    if (mpos < s.size() && s[mpos] == ':') {
      ++mpos;
    } else if (colon_zone_only) {
      return bad();
    }
    if (!num(mpos, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    off = static_cast<int32_t>(sign * (oh * 3600 + om * 60));
    pos = mpos + 2;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static const unsigned mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes mdays. February allows 29 here, and the leap-year test
  // below settles it. A seconds value of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return Fail(fmt::format("parsing time \"{}\": value out of range", s));
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return Fail(fmt::format("parsing time \"{}\": day out of range", s));
  // The fields are local to the offset, so subtracting it gives UTC: 06:13:20+08:00 becomes
  // 22:13:20 on the day before.
  int64_t sec =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - off;
  return Time::FromUnix(sec, static_cast<int32_t>(nsec), off);
}

}  // namespace

// Accepts nanoseconds outside one second, negative ones too, and carries them into sec: (0, -1)
// becomes second -1 with 999999999 ns. Comparison relies on this single form for each instant.
Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Time t;
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.off_ = offset_sec;
  return t;
}

Time Time::FromUnixNano(int64_t ns, int32_t offset_sec) {
  int64_t sec = ns / 1000000000, n = ns % 1000000000;
  return FromUnix(sec, static_cast<int32_t>(n), offset_sec);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t = FromUnixNano(ns);
  return t.In(LocalOffset(t.sec_));
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.off_ = offset_sec;
  return t;
}

// The zero time stays at offset 0, so it still prints as 0001-01-01T00:00:00Z in every local zone.
Time Time::Local() const { return In(IsZero() ? 0 : LocalOffset(sec_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  // The nanosecond sum lies between -1e9 and 2e9, which fits int32_t; FromUnix does the carry.
  return FromUnix(sec_ + ns / 1000000000, static_cast<int32_t>(nsec_ + ns % 1000000000), off_);
}

std::string Time::Rfc3339Nano() const {
  Civil c = CivilFromSec(sec_ + off_);
  return Date(c, 'T') + Fraction(nsec_) + Offset(off_, true, true);
}

std::string Time::LogForm() const {
  Civil c = CivilFromSec(sec_ + off_);
  // Milliseconds are cut, not rounded, so 999999999 ns prints as .999 and never spills into the
  // next second.
  return Date(c, 'T') + fmt::format(".{:03}", nsec_ / 1000000) + Offset(off_, false, true);
}

std::string Time::DbForm() const {
  Civil c = CivilFromSec(sec_ + off_);
  return Date(c, ' ') + Fraction(nsec_) + Offset(off_, true, false);
}

std::string Time::Format(std::string_view layout) const {
  Civil c = CivilFromSec(sec_ + off_);
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A % at the very end has no letter after it and is copied as it stands.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        out += fmt::format("{:04}", c.y);
        break;
      case 'm':
        out += fmt::format("{:02}", c.m);
        break;
      case 'd':
        out += fmt::format("{:02}", c.d);
        break;
      case 'H':
        out += fmt::format("{:02}", c.hh);
        break;
      case 'M':
        out += fmt::format("{:02}", c.mm);
        break;
      case 'S':
        out += fmt::format("{:02}", c.ss);
        break;
      case 'f':
        out += fmt::format("{:09}", nsec_);
        break;
      case 'z':
        out += Offset(off_, false, false);
        break;
      // Unknown letters keep their %, so %% comes out as two signs.
      default:
        out += '%';
        out += layout[i];
    }
  }
  return out;
}

Result<Time> Time::ParseRfc3339(std::string_view s) {
  return ParseWith(s, "Tt", true, "\"2006-01-02T15:04:05Z07:00\"");
}

Result<Time> Time::ParseDb(std::string_view s) {
  // Unlike ParseRfc3339, this takes a space as separator and a zone without a colon, such as
  // +0800.
  return ParseWith(s, " Tt", false, "\"2006-01-02 15:04:05.999999999-07:00\"");
}

}  // namespace pf
