#include "lib/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using lib::timeutil::Civil;
using lib::timeutil::ParseRFC3339;
using lib::timeutil::Time;

TEST(Time, ZeroIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  const Civil c = zero.ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
}

TEST(Time, FormatsTrimTheFraction) {
  struct Case {
    std::int64_t nanos;
    const char* rfc3339;
    const char* string;
    std::int64_t unix;  // whole seconds, rounded down
    std::int32_t nanosecond;
  };
  const Case cases[] = {
      {1750269276250000000, "2025-06-18T17:54:36.25Z", "2025-06-18 17:54:36.25 +0000 UTC", 1750269276, 250000000},
      {1750269276000000000, "2025-06-18T17:54:36Z", "2025-06-18 17:54:36 +0000 UTC", 1750269276, 0},
      {1750269276000000001, "2025-06-18T17:54:36.000000001Z", "2025-06-18 17:54:36.000000001 +0000 UTC",
       1750269276, 1},
      {0, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000 UTC", 0, 0},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31 23:59:59.999999999 +0000 UTC", -1, 999999999},
  };
  for (const Case& c : cases) {
    const Time t = Time::FromUnixNanos(c.nanos);
    EXPECT_EQ(t.RFC3339(), c.rfc3339);
    EXPECT_EQ(t.String(), c.string);
    EXPECT_EQ(t.UnixNanos(), c.nanos);
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanosecond(), c.nanosecond);
  }
  EXPECT_EQ(Time().Unix(), -62135596800);
}

TEST(Time, ParsesRfc3339WithAnyOffset) {
  struct Case {
    const char* text;
    const char* utc;
  };
  const Case cases[] = {
      {"2025-06-18T17:54:36Z", "2025-06-18T17:54:36Z"},
      {"2025-06-18T17:54:36.250Z", "2025-06-18T17:54:36.25Z"},
      {"2025-06-18T19:54:36.1+02:00", "2025-06-18T17:54:36.1Z"},
      {"2025-06-18T00:30:00-01:00", "2025-06-18T01:30:00Z"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00.123456789123Z", "2024-02-29T12:00:00.123456789Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const auto [t, error] = ParseRFC3339(c.text);
    ASSERT_FALSE(error) << c.text;
    EXPECT_EQ(t.RFC3339(), c.utc) << c.text;
  }
  for (const char* bad : {"", "2025-06-18", "2025-06-18 17:54:36Z", "2025-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2025-06-18T24:00:00Z", "2025-06-18T17:54:36",
                          "2025-06-18T17:54:36.Z", "2025-06-18T17:54:36Zjunk", "2025-06-18T17:54:36+0200"}) {
    const lib::errors::Error error = ParseRFC3339(bad).error();
    EXPECT_TRUE(error) << bad;
    EXPECT_FALSE(error.Message().empty()) << bad;
  }
}

TEST(Time, DifferenceSaturatesAtTheInt64Range) {
  const Time now = Time::FromUnixNanos(1750269276250000000);
  const Time zero;
  EXPECT_EQ(now.Sub(zero).count(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(zero.Sub(now).count(), std::numeric_limits<std::int64_t>::min());
  const auto minutes17 = lib::timeutil::Minute * 17;
  EXPECT_EQ(now.Add(minutes17).Sub(now), minutes17);
  EXPECT_EQ(now.Sub(now.Add(minutes17)), -minutes17);
  // Just inside the range stays exact.
  const Time edge = Time::FromUnixNanos(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(edge.Sub(Time::FromUnixNanos(0)).count(), std::numeric_limits<std::int64_t>::max());
  const Time low = Time::FromUnixNanos(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(low.Sub(Time::FromUnixNanos(0)).count(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(low.Sub(Time::FromUnixNanos(1)).count(), std::numeric_limits<std::int64_t>::min());
}

TEST(Time, CivilRoundTripAcrossCenturies) {
  for (std::int64_t year : {1, 4, 100, 400, 1600, 1900, 1969, 1970, 2000, 2024, 2100, 9999}) {
    const Civil c{year, 2, 28, 23, 59, 58, 7};
    const Civil back = Time::FromCivil(c).ToCivil();
    EXPECT_EQ(back.year, year);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 28);
    EXPECT_EQ(back.second, 58);
    EXPECT_EQ(back.nanosecond, 7);
  }
}

}  // namespace
