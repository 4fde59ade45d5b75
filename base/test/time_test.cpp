/*
 * Checks that the texts Time writes and the texts it reads agree: instants built from Unix seconds
 * are formatted, compared with fixed strings and parsed back to the same instant and offset. Other
 * cases cover malformed input, the zero time and the local clock. The expected strings hold in any
 * machine time zone, because each offset is given explicitly or is zero.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace pf {

TEST(Time, ZeroTimeWritesAndReadsBack) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Rfc3339Nano(), "0001-01-01T00:00:00Z");
  auto back = Time::ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());
}

TEST(Time, Rfc3339Forms) {
  struct Case {
    int64_t sec;
    int32_t nsec, off;
    const char* text;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 500000000, 0, "2023-11-14T22:13:20.5Z"},
      {1700000000, 123456789, 8 * 3600, "2023-11-15T06:13:20.123456789+08:00"},
      {1700000000, 1000, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20.000001-05:30"},
      {-1, 0, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec, c.off);
    EXPECT_EQ(t.Rfc3339Nano(), c.text);
    auto p = Time::ParseRfc3339(c.text);
    ASSERT_TRUE(p) << c.text;
    // Identical compares the offset too, which == ignores, so a +08:00 text may not come back as
    // the same instant in UTC.
    EXPECT_TRUE(p->Identical(t)) << c.text;
  }
}

TEST(Time, ParseRejectsMalformed) {
  for (const char* s :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0800", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(Time::ParseRfc3339(s)) << s;
  }
}

TEST(Time, LogAndDbForms) {
  Time t = Time::FromUnix(1700000000, 123456789, 8 * 3600);
  EXPECT_EQ(t.LogForm(), "2023-11-15T06:13:20.123+0800");
  EXPECT_EQ(Time::FromUnix(1700000000, 0, 0).LogForm(), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(t.DbForm(), "2023-11-15 06:13:20.123456789+08:00");
  // A zero offset is spelled out here, where the other two forms write Z.
  EXPECT_EQ(Time::FromUnix(0, 0, 0).DbForm(), "1970-01-01 00:00:00+00:00");
  auto p = Time::ParseDb("2023-11-15 06:13:20.123456789+08:00");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Identical(t));
}

TEST(Time, NowHasLocalOffsetAndNanoseconds) {
  Time a = Time::Now();
  Time b = Time::Now();
  EXPECT_LE(a, b);
  EXPECT_FALSE(a.IsZero());
  // Now took its offset from the zone rules for its own second, so Local must find the same one.
  EXPECT_EQ(a.OffsetSec(), a.Local().OffsetSec());
}

}  // namespace pf
