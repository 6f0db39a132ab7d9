// The JSON reader against RFC 8259: which texts are JSON (its grammar,
// sections 2 to 7) and the values they stand for. The reader reads the first
// value of a text and ignores what follows it, so every text here is one
// value and nothing after it; the writer reads a type's own text whole, and
// takes the same texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace json_rfc8259_test {
namespace {

const lib::json::deserializerJSONImpl kReader;

// Takes any one JSON value as it is written.
struct AnyValue {
  std::string token;
  void UnmarshalJSON(std::string_view text) { token = std::string(text); }
};

bool Accepted(std::string_view text) {
  AnyValue v;
  return !kReader.ReadString(&v, text);
}

// Writes the text it holds as its own JSON.
struct OwnText {
  std::string text;
  std::string MarshalJSON() const { return text; }
};

bool AcceptedWhole(const std::string& text) { return !lib::json::Marshal(OwnText{text}).error(); }

TEST(JsonRfc8259, GrammarDecidesWhatIsJson) {
  struct Case {
    std::string text;
    bool json;
  };
  const std::string digits400(400, '9');
  const Case cases[] = {
      // Section 2: values, and the four insignificant white-space characters.
      {"{}", true}, {"[]", true}, {"\"\"", true}, {"true", true}, {"false", true}, {"null", true},
      {" \t\r\n[ 1 , 2 ]\n", true},
      {"\f[1]", false}, {"\v[1]", false}, {"\xC2\xA0[1]", false},
      {"True", false}, {"NULL", false}, {"nul", false}, {"tru", false},
      // Section 4: objects.
      {R"({"a":1,"b":[true,{"c":null}]})", true},
      {R"({"a":1,"a":2})", true},  // names SHOULD be unique; a reader may take either
      {R"({"a":1,})", false}, {R"({,"a":1})", false}, {R"({"a" 1})", false}, {R"({"a":})", false},
      {"{'a':1}", false}, {"{a:1}", false}, {R"({1:1})", false}, {R"({"a":1)", false},
      // Section 5: arrays.
      {"[1,]", false}, {"[,1]", false}, {"[1 2]", false}, {"[1,,2]", false}, {"[", false},
      // Section 6: numbers.
      {"0", true}, {"-0", true}, {"12", true}, {"-1.5", true}, {"1e10", true}, {"1E+2", true},
      {"1e-2", true}, {"0.5e-0", true}, {"1e400", true},
      // (Inside an array: at the top level "01" is the value 0 and text after it.)
      {"[01]", false}, {"[-01]", false}, {"+1", false}, {".5", false}, {"[1.]", false},
      {"[1.e2]", false}, {"[1e]", false}, {"[1e+]", false}, {"-", false}, {"[0x10]", false},
      {"NaN", false}, {"Infinity", false}, {"-Infinity", false}, {"[1_000]", false},
      // Numbers beyond a double, over or under, follow the same grammar
      // (the reader takes them as written; a field that reads one decides).
      {"[1e999]", true}, {"[-1e999]", true}, {"[1e-999]", true}, {"[-0.5E-999]", true},
      {"[1.5e+999,-1e400 ]", true}, {"[" + digits400 + ",-" + digits400 + ".5e9]", true},
      {R"({"pad":1e999})", true}, {R"(["1e999E+1", "\"1e999e5", "\\", 1e999])", true},
      {R"({"pad":1e999E+1})", false}, {"[1e400e5]", false}, {"[1e999.5]", false},
      {"--1e400", false}, {"[--1e400]", false}, {"[- 1e999]", false}, {"[+1e999]", false},
      {"[01e999]", false}, {"[-01e999]", false}, {"[0" + digits400 + "]", false},
      {"[1ee1e999]", false}, {"[1.-1e999]", false}, {"[1e+-1e999]", false},
      {"[1e999-1]", false}, {"[1e999\"a\"]", false}, {"[1e999true]", false},
      {"[tru1e999]", false}, {"[" + digits400 + "e5e5]", false}, {"[" + digits400 + "x]", false},
      {R"(["\\",1e999E+1])", false}, {R"({"a\\":1e999e1})", false},
      // A NUL is no blank, and no character that a string may hold raw.
      {std::string("[1,\0 2]", 7), false}, {std::string("[1\0]", 4), false},
      {std::string("\0[1]", 4), false}, {std::string("\"a\0\"", 4), false},
      // Section 7: strings.
      {R"("a\"b\\c\/d\b\f\n\r\t")", true}, {R"("\u00e9\u00E9")", true}, {R"("\ud834\udd1e")", true},
      {"\"\xC3\xA9\"", true},
      {R"("\x41")", false}, {R"("\q")", false}, {R"("\u12")", false}, {R"("\u12g4")", false},
      {R"("\U0041")", false}, {"\"abc", false}, {"'abc'", false},
      {"\"a\x01z\"", false}, {"\"a\nz\"", false}, {"\"a\tz\"", false}, {"\"a\x1Fz\"", false},
      {"\"a\x7Fz\"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Accepted(c.text), c.json) << c.text;
    EXPECT_EQ(AcceptedWhole(c.text), c.json) << "written whole: " << c.text;
  }
}

TEST(JsonRfc8259, NumbersStandForTheirValues) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"0", 0.0}, {"-1.5", -1.5}, {"1e10", 1e10}, {"1E+2", 100.0}, {"25e-1", 2.5},
      {"123.456e-789", 0.0},  // below the smallest double: rounds to zero
      {"1.7976931348623157e308", 1.7976931348623157e308}, {"5e-324", 5e-324},
      {"0.1", 0.1}, {"3.141592653589793238462643383279", 3.141592653589793},
  };
  for (const Case& c : cases) {
    double v = -42;
    ASSERT_FALSE(kReader.ReadString(&v, c.text)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  double negative_zero = 1;
  ASSERT_FALSE(kReader.ReadString(&negative_zero, "-0"));
  EXPECT_TRUE(negative_zero == 0 && std::signbit(negative_zero));

  // Integers: exact within the type's range (section 6 leaves the range to
  // the implementation; this one refuses what does not fit).
  std::int64_t i = 0;
  ASSERT_FALSE(kReader.ReadString(&i, "-9223372036854775808"));
  EXPECT_EQ(i, INT64_MIN);
  ASSERT_FALSE(kReader.ReadString(&i, "9223372036854775807"));
  EXPECT_EQ(i, INT64_MAX);
  EXPECT_TRUE(kReader.ReadString(&i, "9223372036854775808"));
  EXPECT_TRUE(kReader.ReadString(&i, "1.5"));
  std::uint64_t u = 0;
  ASSERT_FALSE(kReader.ReadString(&u, "18446744073709551615"));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(kReader.ReadString(&u, "-1"));
}

TEST(JsonRfc8259, StringsStandForTheirCharacters) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      // Section 7: a character outside the Basic Multilingual Plane as a
      // surrogate pair (its example, U+1D11E G clef).
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xF0\x9D\x84\x9E\"", "\xF0\x9D\x84\x9E"},
      {"\"a\x7F\"", "a\x7F"},
  };
  for (const Case& c : cases) {
    std::string v = "before";
    ASSERT_FALSE(kReader.ReadString(&v, c.text)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

}  // namespace
}  // namespace json_rfc8259_test
