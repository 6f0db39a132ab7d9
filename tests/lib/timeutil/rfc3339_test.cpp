// The RFC 3339 reader against the texts of RFC 3339 itself: its examples
// (section 5.8) and its grammar (section 5.6), with the calendar rules of
// section 5.7.
#include <gtest/gtest.h>

#include <string>

#include "lib/timeutil/timeutil.h"

namespace rfc3339_test {
namespace {

using lib::timeutil::ParseRFC3339;

TEST(Rfc3339, ExamplesOfTheRfcReadAsTheirInstant) {
  struct Case {
    const char* text;
    const char* utc;
  };
  const Case cases[] = {
      {"1985-04-12T23:20:50.52Z", "1985-04-12T23:20:50.52Z"},
      {"1996-12-19T16:39:57-08:00", "1996-12-20T00:39:57Z"},
      {"1937-01-01T12:00:27.87+00:20", "1937-01-01T11:40:27.87Z"},
      // "-00:00": the local offset is unknown; the instant is UTC's.
      {"1996-12-20T00:39:57-00:00", "1996-12-20T00:39:57Z"},
  };
  for (const Case& c : cases) {
    const auto [t, err] = ParseRFC3339(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(t.RFC3339(), c.utc) << c.text;
  }
}

TEST(Rfc3339, GrammarAndCalendar) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      // time-secfrac: one digit or more.
      {"2025-06-18T17:54:36.1Z", true},
      {"2025-06-18T17:54:36.123456789Z", true},
      {"2025-06-18T17:54:36.Z", false},
      // date-fullyear 4DIGIT, date-month 2DIGIT, date-mday 2DIGIT.
      {"25-06-18T17:54:36Z", false},
      {"02025-06-18T17:54:36Z", false},
      {"2025-6-18T17:54:36Z", false},
      {"2025-06-8T17:54:36Z", false},
      // Days per month and leap years (section 5.7, appendix C).
      {"2000-02-29T00:00:00Z", true},
      {"2024-02-29T00:00:00Z", true},
      {"1900-02-29T00:00:00Z", false},
      {"2100-02-29T00:00:00Z", false},
      {"2025-04-31T00:00:00Z", false},
      {"2025-12-31T00:00:00Z", true},
      {"2025-00-10T00:00:00Z", false},
      {"2025-06-00T00:00:00Z", false},
      // time-hour 00-23, time-minute 00-59.
      {"2025-06-18T23:59:59Z", true},
      {"2025-06-18T24:00:00Z", false},
      {"2025-06-18T12:60:00Z", false},
      // time-numoffset: ("+" / "-") time-hour ":" time-minute.
      {"2025-06-18T17:54:36+23:59", true},
      {"2025-06-18T17:54:36-23:59", true},
      {"2025-06-18T17:54:36+24:00", false},
      {"2025-06-18T17:54:36+12:60", false},
      {"2025-06-18T17:54:36+0200", false},
      {"2025-06-18T17:54:36+02", false},
      // time-offset is required.
      {"2025-06-18T17:54:36", false},
      {"2025-06-18T17:54:36.5", false},
      // Nothing after the offset.
      {"2025-06-18T17:54:36Z ", false},
      {" 2025-06-18T17:54:36Z", false},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseRFC3339(c.text);
    EXPECT_EQ(parsed.ok(), c.valid) << c.text << ": " << parsed.error().Message();
  }
}

// Lower-case "t" and "z" (section 5.6, NOTE) and a leap second (second 60,
// section 5.7): a leap second is the last instant of its minute, so that
// the second after it still reads as later.
TEST(Rfc3339, LowerCaseAndLeapSeconds) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  const Case cases[] = {
      {"2025-06-18t17:54:36Z", "2025-06-18T17:54:36Z"},
      {"2025-06-18T17:54:36.25z", "2025-06-18T17:54:36.25Z"},
      {"2025-06-18t17:54:36z", "2025-06-18T17:54:36Z"},
      {"1990-12-31T23:59:60Z", "1990-12-31T23:59:59.999999999Z"},
      {"1990-12-31T15:59:60-08:00", "1990-12-31T23:59:59.999999999Z"},
      {"1990-12-31T23:59:60.5Z", "1990-12-31T23:59:59.999999999Z"},
      {"1990-12-31T23:59:61Z", nullptr},
      {"2025-06-18x17:54:36Z", nullptr},
      {"2025-06-18T17:54:36y", nullptr},
  };
  for (const Case& c : cases) {
    const auto [t, err] = ParseRFC3339(c.text);
    if (c.utc == nullptr) {
      EXPECT_TRUE(err) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(t.RFC3339(), c.utc) << c.text;
  }
  const auto leap = ParseRFC3339("2016-12-31T23:59:60Z").value();
  EXPECT_LT(ParseRFC3339("2016-12-31T23:59:59.9Z").value(), leap);
  EXPECT_LT(leap, ParseRFC3339("2017-01-01T00:00:00Z").value());
}

}  // namespace
}  // namespace rfc3339_test
