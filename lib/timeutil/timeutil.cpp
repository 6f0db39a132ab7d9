#include "lib/timeutil/timeutil.h"

#include <limits>

#include "lib/fmt/fmt.h"
#include "platform/clock.h"
#include "platform/compiler.h"

namespace lib::timeutil {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. 1970-01-01 becomes year 1969: era 4, year of era 369, day of year 306, day of era
  // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  // Integer division truncates toward zero, so a negative count is lowered by 146096 first to
  // round down. That keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365: for 1970-01-01, (135080 - 92 + 3 - 0) / 365
  // gives year 369 of the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table unchecked and must be 1 to 12, so the month has to be tested before this
// is called.
int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// ".25" for 250000000 ns: the fraction up to its last non-zero digit.
void AppendFraction(std::string& out, int nanos) {
  if (nanos == 0) return;
  std::string digits = std::to_string(nanos);
  // The leading zeros carry the scale: 5000 becomes 000005000 and then .000005. `nanos` must be
  // below 1e9, or the unsigned subtraction wraps.
  digits.insert(0, 9 - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

void AppendDateTime(std::string& out, const Civil& c, char sep) {
  AppendCivil(out, c, '-', sep, ':');
  AppendFraction(out, c.nanosecond);
}

// Accepts exactly `count` decimal digits, without sign or blank. Use `value` only after true: it
// is untouched when the text is too short and partly built when a non-digit turns up.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

errors::Error Fail(std::string_view text, const char* why) {
  return errors::New("parsing time \"" + std::string(text) + "\" as RFC 3339: " + why);
}

}  // namespace

void AppendCivil(std::string& out, const Civil& c, char dateSep, char middle, char timeSep) {
  lib::fmt::AppendZeroPadded(out, c.year, 4);
  out += dateSep;
  lib::fmt::AppendZeroPadded(out, c.month, 2);
  out += dateSep;
  lib::fmt::AppendZeroPadded(out, c.day, 2);
  out += middle;
  lib::fmt::AppendZeroPadded(out, c.hour, 2);
  out += timeSep;
  lib::fmt::AppendZeroPadded(out, c.minute, 2);
  out += timeSep;
  lib::fmt::AppendZeroPadded(out, c.second, 2);
}

Time Time::FromUnixNanos(std::int64_t nanos) {
  Time t;
  std::int64_t secs = nanos / kNanosPerSecond;
  std::int64_t rem = nanos % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  t.seconds_ = secs + kUnixEpochSeconds;
  t.nanos_ = static_cast<std::int32_t>(rem);
  return t;
}

Time Time::FromCivil(const Civil& c) {
  static_assert(kUnixEpochSeconds == -DaysFromCivil(1, 1, 1) * kSecondsPerDay);
  Time t;
  t.seconds_ = (DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600LL +
                c.minute * 60LL + c.second) +
               kUnixEpochSeconds;
  t.nanos_ = c.nanosecond;
  return t;
}

Civil Time::ToCivil() const {
  Civil c;
  const std::int64_t unix_secs = seconds_ - kUnixEpochSeconds;
  std::int64_t days = unix_secs / kSecondsPerDay;
  std::int64_t rem = unix_secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanos_;
  return c;
}

std::int64_t Time::UnixNanos() const {
  // Going through Sub brings its saturation along: the zero time lies about 62 billion seconds
  // before 1970 and yields the int64 minimum.
  const Duration d = Sub(Time::FromUnixNanos(0));
  return d.count();
}

Time Time::Add(Duration d) const {
  const std::int64_t n = d.count();
  Time t = *this;
  t.seconds_ += n / kNanosPerSecond;
  // The sum lies between -1e9 and 2e9, so one carry or borrow is enough. Adding -500000000 ns to a
  // time with 200000000 ns gives -300000000, stored as 700000000 with one second less.
  std::int64_t nanos = t.nanos_ + n % kNanosPerSecond;
  if (nanos >= kNanosPerSecond) {
    ++t.seconds_;
    nanos -= kNanosPerSecond;
  } else if (nanos < 0) {
    --t.seconds_;
    nanos += kNanosPerSecond;
  }
  t.nanos_ = static_cast<std::int32_t>(nanos);
  return t;
}

Duration Time::Sub(const Time& other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Seconds apart always fit (both times lie within years 1 to 9999 or the
  // int64 nanosecond range of the clock); their nanoseconds may not.
  const std::int64_t secs = seconds_ - other.seconds_;
  const std::int64_t nanos = nanos_ - other.nanos_;  // (-1e9, 1e9)
  // 9223372035 seconds, one below the whole seconds that fit, which leaves room for adding `nanos`
  // in either direction.
  constexpr std::int64_t kLimit = kMax / kNanosPerSecond - 1;
  if (secs >= -kLimit && secs <= kLimit) return Duration(secs * kNanosPerSecond + nanos);
  // Near the edge of the range: move one second into the nanoseconds so that
  // both parts can be added without overflow.
  const std::int64_t step = secs > 0 ? 1 : -1;
  const std::int64_t whole_secs = secs - step;
  if (whole_secs > kLimit + 1 || whole_secs < -kLimit - 1) return Duration(secs > 0 ? kMax : kMin);
  const std::int64_t whole = whole_secs * kNanosPerSecond;
  const std::int64_t rest = step * kNanosPerSecond + nanos;
  if (rest > 0 && whole > kMax - rest) return Duration(kMax);
  if (rest < 0 && whole < kMin - rest) return Duration(kMin);
  return Duration(whole + rest);
}

std::string Time::RFC3339() const {
  std::string out;
  AppendDateTime(out, ToCivil(), 'T');
  out += 'Z';
  return out;
}

std::string Time::String() const {
  std::string out;
  AppendDateTime(out, ToCivil(), ' ');
  out += " +0000 UTC";
  return out;
}

errors::Result<Time> ParseRFC3339(std::string_view text) {
  Civil c;
  int year;
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return Fail(text, "bad layout");
  }
  c.year = year;
  if (!Digits(text, 5, 2, c.month) || !Digits(text, 8, 2, c.day) || !Digits(text, 11, 2, c.hour) ||
      !Digits(text, 14, 2, c.minute) || !Digits(text, 17, 2, c.second)) {
    return Fail(text, "bad digits");
  }
  if (c.month < 1 || c.month > 12) return Fail(text, "month out of range");
  if (c.day < 1 || c.day > DaysIn(c.year, c.month)) return Fail(text, "day out of range");
  if (c.hour > 23) return Fail(text, "hour out of range");
  if (c.minute > 59) return Fail(text, "minute out of range");
  // Second 60 is a leap second; it is taken as the last instant of its
  // minute, which keeps every later reading in order after it.
  if (c.second > 60) return Fail(text, "second out of range");
  const bool leap = c.second == 60;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int nanos = 0;
    int used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (used < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return Fail(text, "empty fraction");
    for (; used < 9; ++used) nanos *= 10;
    c.nanosecond = nanos;
  }
  if (leap) {
    c.second = 59;
    c.nanosecond = 999999999;
  }
  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (pos + 6 > text.size() || text[pos + 3] != ':' || !Digits(text, pos + 1, 2, oh) ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(text, "bad offset");
    }
    offset_seconds = (oh * 3600LL + om * 60LL) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(text, "missing time zone");
  }
  if (pos != text.size()) return Fail(text, "extra text");
  return Time::FromCivil(c).Add(Duration(-offset_seconds * kNanosPerSecond));
}

PLATFORM_HOT Time Now() { return Time::FromUnixNanos(platform::GetClock().NowUnixNanos()); }

void Sleep(Duration d) { platform::GetClock().Sleep(d.count()); }

bool WaitOver(const Time& first, Duration length) {
  const Duration waited = Now().Sub(first);
  return waited >= length || waited.count() < 0;
}

}  // namespace lib::timeutil
