#include "lib/fmt/fmt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fmt/secret.h"

namespace {

using lib::fmt::Sprintf;

// Fields pairs each printed name with a member pointer; the order of the tuple is the order of
// printing.
struct Inner {
  std::string Host;
  int Port = 0;
  static constexpr auto Fields() {
    return std::make_tuple(lib::record::Field("Host", "host", &Inner::Host),
                           lib::record::Field("Port", "port", &Inner::Port));
  }
};

// Puts a record and a Secret inside a record, so that both nesting and masking are exercised by
// one value.
struct Outer {
  std::string Name;
  Inner Proxy;
  lib::fmt::Secret Password;
  static constexpr auto Fields() {
    return std::make_tuple(lib::record::Field("Name", "name", &Outer::Name),
                           lib::record::Field("Proxy", "proxy", &Outer::Proxy),
                           lib::record::Field("Password", "password", &Outer::Password));
  }
};

// Has no Fields; its String method supplies the text for both %v and %s.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, VerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  };
  // Two rows are easy to misread. For %05d the sign counts towards the width, so -42 becomes
  // "-0042". For %.1f the value 2.25 is exactly halfway in binary, and the tie goes to the even
  // digit, giving 2.2.
  const Case cases[] = {
      {Sprintf("%s|%d|%v", "abc", 42, -7), "abc|42|-7"},
      {Sprintf("%f", 17.2), "17.200000"},
      {Sprintf("%.2f|%6.1f|%-6.1f|", 3.14159, 2.25, 2.25), "3.14|   2.2|2.2   |"},
      {Sprintf("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 5, 5), "   42|42   |-0042|+5| 5"},
      {Sprintf("%x|%X|%#x|%o|%b", 255, 255, 255, 8, 5), "ff|FF|0xff|10|101"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%.2s|%5s|%-5s|", "abcdef", "ab", "ab"), "ab|   ab|ab   |"},
      {Sprintf("%v|%t", true, false), "true|false"},
      {Sprintf("100%% sure"), "100% sure"},
      {Sprintf("%c", 65), "A"},
      // Either side of 32 bits, and the 64-bit ends.
      {Sprintf("%d|%d|%v", std::uint64_t{4294967295u}, std::int64_t{4294967296}, std::int64_t{-4294967297}),
       "4294967295|4294967296|-4294967297"},
      {Sprintf("%d|%v", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808|18446744073709551615"},
      {Sprintf("%x|%o|%5d", std::uint64_t{0x123456789abcdef0}, std::uint64_t{1} << 33, std::int64_t{1} << 40),
       "123456789abcdef0|100000000000|1099511627776"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Decimal digits, divided in 32 bits once the value fits (by a reciprocal
// there): every value below 100000, a stride through all of 32 bits, and
// each side of every power of ten, as the standard library writes them.
TEST(Sprintf, DecimalsAtEveryDigitCountMatchTheStandardLibrary) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 100000; ++v) values.push_back(v);
  for (std::uint64_t v = 100000; v <= 0xFFFFFFFFu; v += 65521) values.push_back(v);
  for (std::uint64_t p = 10; p <= 10000000000000000000u; p *= 10) {
    for (const std::uint64_t v : {p - 1, p, p + 1, 2 * p - 1, p + p / 2}) values.push_back(v);
    if (p > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  for (const std::uint64_t v : {std::uint64_t{4294967295u}, std::uint64_t{4294967294u}, std::uint64_t{2147483648u},
                                std::numeric_limits<std::uint64_t>::max()}) {
    values.push_back(v);
  }
  for (const std::uint64_t v : values) {
    ASSERT_EQ(Sprintf("%d", v), std::to_string(v));
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      ASSERT_EQ(Sprintf("%d", -static_cast<std::int64_t>(v)), std::to_string(-static_cast<std::int64_t>(v)));
    }
  }
}

// A plain %v, %s or %d of a text or an integer takes a short path; a width
// of 1 or a long precision takes the general one and changes nothing here.
// Both print the same for every width of integer at each end, at 0 and at
// -1, and for each kind of text.
TEST(Sprintf, PlainVerbsPrintWhatTheGeneralPathPrints) {
  auto integers = [](auto zero) {
    using T = decltype(zero);
    for (const T v : {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1), static_cast<T>(-1)}) {
      EXPECT_EQ(Sprintf("%d|%v", v, v), Sprintf("%1d|%1v", v, v)) << sizeof(T) << " bytes";
    }
  };
  integers(std::int8_t{});
  integers(std::int16_t{});
  integers(std::int32_t{});
  integers(std::int64_t{});
  integers(std::uint8_t{});
  integers(std::uint16_t{});
  integers(std::uint32_t{});
  integers(std::uint64_t{});
  integers(char{});
  integers(long{});
  integers(static_cast<unsigned long>(0));
  EXPECT_EQ(Sprintf("%d %v %d %d %v", std::int8_t{-128}, std::uint8_t{255}, 'A', std::int16_t{-32768},
                    std::uint16_t{65535}),
            "-128 255 65 -32768 65535");

  const std::string text = "Kestrelhaus";
  const char* c_text = "Kestrel\xC3\xA9";
  char* mutable_text = const_cast<char*>(c_text);
  const std::string_view view = "haus";
  EXPECT_EQ(Sprintf("%s|%v|%s|%v|%s", text, c_text, mutable_text, view, std::string()),
            Sprintf("%.99s|%.99v|%.99s|%.99v|%.99s", text, c_text, mutable_text, view, std::string()));
  EXPECT_EQ(Sprintf("%s|%v|%s", text, c_text, view), "Kestrelhaus|Kestrel\xC3\xA9|haus");
  // Other verbs, and kinds that print themselves, still take the general path.
  EXPECT_EQ(Sprintf("%x|%q|%d|%v|%s", std::int8_t{-1}, view, text, true, Named{}),
            "-1|\"haus\"|%!d(string=Kestrelhaus)|true|named");
}

TEST(AppendZeroPadded, PadsToTheWidthOnEitherSideOf32Bits) {
  const struct {
    std::int64_t value;
    int width;
    const char* want;
  } cases[] = {
      {7, 6, "000007"},
      {123456, 6, "123456"},
      {-42, 5, "-00042"},
      {0, 0, "0"},
      {std::int64_t{4294967296} * 3, 12, "012884901888"},
      {std::numeric_limits<std::int64_t>::min(), 0, "-9223372036854775808"},
      // Where the count of digits changes, and a width beyond the widest.
      {9, 0, "9"},
      {10, 0, "10"},
      {999999, 6, "999999"},
      {1000000, 6, "1000000"},
      {std::int64_t{1000000000000000000}, 0, "1000000000000000000"},
      {std::numeric_limits<std::int64_t>::max(), 0, "9223372036854775807"},
      {-1, 40, "-0000000000000000000001"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    lib::fmt::AppendZeroPadded(out, c.value, c.width);
    EXPECT_EQ(out, std::string("x") + c.want) << c.value;
  }
}

TEST(Sprintf, DefaultFormOfFloatsFollowsShortestG) {
  EXPECT_EQ(Sprintf("%v", 16.9), "16.9");
  EXPECT_EQ(Sprintf("%v", 17.0), "17");
  EXPECT_EQ(Sprintf("%v", 123456.0), "123456");
  EXPECT_EQ(Sprintf("%v", 1234567.0), "1.234567e+06");
  // The exponent form starts below 0.0001: this value is still written out, while the next, ten
  // times smaller, becomes 1e-05.
  EXPECT_EQ(Sprintf("%v", 0.0001), "0.0001");
  EXPECT_EQ(Sprintf("%v", 0.00001), "1e-05");
  // The sum is not the double nearest to 0.3, so 17 digits are needed to read the same value back.
  EXPECT_EQ(Sprintf("%v", 0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(Sprintf("%e", 1500.0), "1.500000e+03");
}

// Any precision is written in full, digit for digit as the C library
// writes it (both give the exact decimal value of the double).
TEST(Sprintf, FloatsWithAnyPrecisionMatchPrintf) {
  // Includes both ends of the range: the largest magnitude, which has 309 digits before the point,
  // and the smallest subnormal, whose digits begin far behind it.
  const double values[] = {1.0 / 3, -2.5, 1e300, -1.7976931348623157e308, 5e-324, 123456.789, 0.0};
  const int precisions[] = {0, 1, 6, 17, 100, 400, 511, 512, 803, 1100, 100000};
  const char* verbs[] = {"f", "e", "E", "g", "G"};
  for (const char* verb : verbs) {
    for (const int precision : precisions) {
      for (const double value : values) {
        const std::string format = "%." + std::to_string(precision) + verb;
        SCOPED_TRACE(format + " of " + Sprintf("%v", value));
        // The first call only measures. Its result leaves out the terminating zero, so the buffer
        // is one larger and is cut back afterwards.
        const int n = std::snprintf(nullptr, 0, format.c_str(), value);
        ASSERT_GT(n, 0);
        std::string want(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(want.data(), want.size(), format.c_str(), value);
        want.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(Sprintf(format, value), want);
        // With an explicit precision, %v must behave exactly like %g.
        if (*verb == 'g') {
          ASSERT_EQ(Sprintf("%." + std::to_string(precision) + "v", value), want);
        }
      }
    }
  }
  // 0.5 with 803 decimals is the digit 5 followed by 802 zeros.
  EXPECT_EQ(Sprintf("%+.803f|%12.3e|%-9.2f|", 0.5, -1.5, 2.0),
            "+0.5" + std::string(802, '0') + "|  -1.500e+00|2.00     |");
}

// The '#' flag prints what C prints: the integer verbs for values that
// are not negative (C reads them as unsigned), the float verbs for finite
// values (C spells infinities in lower case).
TEST(Sprintf, SharpFlagMatchesPrintf) {
  auto c = [](const std::string& format, auto value) {
    const int n = std::snprintf(nullptr, 0, format.c_str(), value);
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format.c_str(), value);
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  const char* integer_formats[] = {"%#x",  "%#X",   "%#o",   "%#08x", "%#08X",   "%#8x",  "%#-8x|", "%#.4x",
                                   "%#.0x", "%#.1o", "%#.3o", "%#08o", "%#5o",    "%#10.4x", "%#-6o|", "%#1x"};
  const unsigned long long integers[] = {0, 1, 7, 8, 255, 4096, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
  for (const char* format : integer_formats) {
    for (const unsigned long long value : integers) {
      const std::string ll = std::string(format).insert(std::string(format).find_first_of("xXo"), "ll");
      EXPECT_EQ(Sprintf(format, value), c(ll, value)) << format << " of " << value;
    }
  }
  const char* float_formats[] = {"%#f",  "%#.0f", "%#.0e",  "%#e",     "%#E",    "%#g",     "%#.3g",   "%#.0g",
                                 "%#G",  "%#.1G", "%#10.0f", "%#010.2g", "%#-10g|", "%#+.0f", "%# .0e",  "%#.17g"};
  const double floats[] = {0.0, -0.0, 1, -2.5, 3, 0.5, 100000, 99999.95, 1e-5, 0.0001, 123456789, 9.9999999,
                           1e300, 5e-324, -1.0 / 3};
  for (const char* format : float_formats) {
    for (const double value : floats) {
      EXPECT_EQ(Sprintf(format, value), c(format, value)) << format << " of " << value;
    }
  }
  // Rounded up into the next exponent, the %e form keeps its zeros too (the
  // C standard's reading; glibc 2.36 prints "1.e+06" here).
  EXPECT_EQ(Sprintf("%#g|%#.2G", 999999.5, 99.5), "1.00000e+06|1.0E+02");
  // Octal 0 with no digits asked for is still "0" (the C standard's words;
  // the Windows C library prints nothing).
  EXPECT_EQ(Sprintf("%#.0o|%#.0o|%#.0x", 0, 8, 0), "0|010|");
  // The cases that went wrong before, spelled out.
  EXPECT_EQ(Sprintf("%#08x|%#o|%#.0f|%#g", 255, 0, 3.0, 1.5), "0x0000ff|0|3.|1.50000");
  // Negative values keep their sign in front, as the other verbs print them.
  EXPECT_EQ(Sprintf("%#x|%#08x|%#o", -255, -255, -8), "-0xff|-0x000ff|-010");
  // Other verbs ignore the flag.
  EXPECT_EQ(Sprintf("%#d|%#s|%#v|%#v", 42, "ab", 1.5, 7), "42|ab|1.5|7");
}

TEST(Sprintf, IntegerPrecisionPadsWithZeros) {
  // Precision sets the least number of digits, sign excluded. Zero with precision 0 prints
  // nothing, hence the empty field, and %8.3x first makes "0ff" and then fills to width 8 with
  // blanks.
  EXPECT_EQ(Sprintf("%.5d|%.5d|%.0d|%.1d|%8.3x", 42, -42, 0, 0, 255), "00042|-00042||0|     0ff");
  EXPECT_EQ(Sprintf("%.400000d", -42), "-" + std::string(399998, '0') + "42");
}

TEST(Sprintf, MistakesAreShownNotHidden) {
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)");
  EXPECT_EQ(Sprintf("50%"), "50%!(NOVERB)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(int=1)");
}

TEST(Sprintf, RecordsPrintTheirFieldsWithNamesUnderPlusV) {
  Outer o{"cfg", {"proxy.local", 8080}, lib::fmt::Secret("hunter2")};
  EXPECT_EQ(Sprintf("%v", o), "{cfg {proxy.local 8080} ********}");
  EXPECT_EQ(Sprintf("%+v", o), "{Name:cfg Proxy:{Host:proxy.local Port:8080} Password:********}");
  // An unset Secret prints as nothing rather than as the mask, so a printed record still tells
  // whether a password was given.
  Outer empty;
  EXPECT_EQ(Sprintf("%+v", empty), "{Name: Proxy:{Host: Port:0} Password:}");
}

TEST(Sprintf, SecretNeverPrintsItsText) {
  const lib::fmt::Secret s("hunter2");
  // The list includes verbs that do not suit a string, such as %d, since the text shown for a
  // mistaken verb must not reveal the value either.
  for (const char* f : {"%s", "%v", "%+v", "%d", "%q", "%x", "%10s"}) {
    EXPECT_EQ(Sprintf(f, s).find("hunter2"), std::string::npos) << f;
    EXPECT_NE(Sprintf(f, s).find("********"), std::string::npos) << f;
  }
}

TEST(Sprintf, ContainersStringersErrorsAndDurations) {
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  // The keys come out sorted because std::map iterates in key order.
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("%v|%s", Named{}, Named{}), "named|named");
  EXPECT_EQ(Sprintf("%v", std::optional<int>{}), "<nil>");
  EXPECT_EQ(Sprintf("%v|%s", lib::errors::New("boom"), lib::errors::New("boom")), "boom|boom");
  EXPECT_EQ(Sprintf("%v", lib::errors::Error{}), "<nil>");
  EXPECT_EQ(Sprintf("%v", lib::errors::Errorf("n=%d", 3)), "n=3");
  using namespace std::chrono_literals;
  EXPECT_EQ(Sprintf("%v", std::chrono::nanoseconds(0)), "0s");
  // Once hours are printed, the smaller units follow even when zero. Below one second a single
  // smaller unit with a fraction is used, as in 1.5ms.
  EXPECT_EQ(Sprintf("%v", 90min), "1h30m0s");
  EXPECT_EQ(Sprintf("%v", 1500us), "1.5ms");
  EXPECT_EQ(Sprintf("%v", 17min + 500ms), "17m0.5s");
  EXPECT_EQ(Sprintf("%v", -2s), "-2s");
  // The two escaped bytes are the micro sign in UTF-8.
  EXPECT_EQ(Sprintf("%v", std::chrono::nanoseconds(1500)), "1.5\xC2\xB5s");
}

}  // namespace
