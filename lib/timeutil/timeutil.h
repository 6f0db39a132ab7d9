// UTC time that reaches back to year 1 (the zero date), RFC 3339 parsing and
// formatting, Go's String() form, and differences that saturate at the int64
// nanosecond range.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace lib::timeutil {

using Duration = std::chrono::nanoseconds;

constexpr Duration Nanosecond{1};
constexpr Duration Microsecond{1000};
constexpr Duration Millisecond{1000000};
constexpr Duration Second{1000000000};
constexpr Duration Minute = 60 * Second;
constexpr Duration Hour = 60 * Minute;

// A calendar date and time of day in UTC.
struct Civil {
  std::int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

// Appends "YYYY<dateSep>MM<dateSep>DD<middle>hh<timeSep>mm<timeSep>ss" of
// `c`, each field zero-padded (the fraction is the caller's).
void AppendCivil(std::string& out, const Civil& c, char dateSep, char middle, char timeSep);

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  static Time FromUnixNanos(std::int64_t nanos);
  static Time FromCivil(const Civil& civil);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  Civil ToCivil() const;
  // Nanoseconds since 1970, saturated at the int64 range.
  std::int64_t UnixNanos() const;
  // Whole seconds since 1970 (negative before it), and the nanoseconds
  // within that second, [0, 1e9).
  std::int64_t Unix() const { return seconds_ - kUnixEpochSeconds; }
  std::int32_t Nanosecond() const { return nanos_; }

  // The time `d` later (earlier when negative).
  Time Add(Duration d) const;
  // this - other, saturated at the int64 nanosecond range.
  Duration Sub(const Time& other) const;

  // RFC 3339 in UTC: "2025-06-18T17:54:36.25Z" (fraction only as far as its
  // last non-zero digit, at most nine digits).
  std::string RFC3339() const;
  // Go's String() form: "2025-06-18 17:54:36.25 +0000 UTC".
  std::string String() const;

  auto operator<=>(const Time&) const = default;

 private:
  // 1970-01-01T00:00:00Z in seconds since 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kUnixEpochSeconds = 62135596800;
  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;    // [0, 1e9)
};

// Parses RFC 3339 ("2006-01-02T15:04:05Z", optional fraction of up to nine
// or more digits, "Z" or a "+hh:mm"/"-hh:mm" offset; "t" and "z" in lower
// case too). A leap second (second 60) reads as the last instant of its
// minute, hh:mm:59.999999999. On failure an error that describes what is
// wrong.
errors::Result<Time> ParseRFC3339(std::string_view text);

// The current time from the process clock (platform/clock.h).
Time Now();
// Sleeps on the process clock.
void Sleep(Duration d);
// Whether a wait that began at `first` is over by the process clock: `length`
// has passed, or the clock was set back before `first` (a wait measured on
// the clock ends then too, rather than last as long as the step).
bool WaitOver(const Time& first, Duration length);

}  // namespace lib::timeutil
