/*
 * Pins down the text helpers with tables of inputs and expected outputs: hex and Base64 encoding,
 * ASCII letter case, trimming and Windows paths. The cases sit mostly at the edges, such as empty
 * input, bytes above 0x7f and characters next to the letter ranges. Table-driven checks stream the
 * input, so a failure names its case.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

TEST(StringsTest, HexEncodesEveryByteWithTwoDigits) {
  // The explicit length 7 is needed because the data starts with a zero byte, which would end a
  // plain C string at once.
  const std::string all = std::string("\x00\x0f\x10\x7f\x80\xab\xff", 7);
  EXPECT_EQ(base::HexEncode(all), "000f107f80abff");
  EXPECT_EQ(base::HexEncode(all, base::HexCase::kUpper), "000F107F80ABFF");
  EXPECT_EQ(base::HexEncode("\x01\xab", base::HexCase::kLower, " "), "01 ab");
  EXPECT_EQ(base::HexEncode(""), "");
  const std::array<std::uint8_t, 3> bytes = {0xde, 0xad, 0x01};
  EXPECT_EQ(base::HexEncode(bytes), "dead01");
  EXPECT_EQ(base::HexDigit(10), 'a');
  EXPECT_EQ(base::HexDigit(0x1f, base::HexCase::kUpper), 'F');  // only the low nibble counts

  std::string out = "id=";
  base::AppendHex(out, "\x12\x34");
  EXPECT_EQ(out, "id=1234");
}

TEST(StringsTest, Base64FollowsTheStandardVectors) {
  // The test vectors of RFC 4648, section 10, and bytes above 0x7f.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"}, {std::string("\xff\xfe\x00", 3), "//4A"}, {"\xfb\xff", "+/8="},
      {"\xff\xfe", "//4="},
  };
  // The pair 0xfb 0xff reaches both special characters: its bits split into 62, 63 and 60, giving
  // "+", "/" and "8", then one "=" of padding.
  for (const auto& c : cases) EXPECT_EQ(base::Base64Encode(c.in), c.out) << c.in;
}

TEST(StringsTest, LetterCaseTouchesAsciiLettersOnly) {
  EXPECT_EQ(base::ToLowerAscii("HTTPS://Host.Example:8080/Ä"), "https://host.example:8080/Ä");
  EXPECT_EQ(base::ToUpperAscii("debug-Info_1 ä"), "DEBUG-INFO_1 ä");
  // These four characters are the direct neighbours of A to Z and a to z, so a range check that is
  // off by one fails here.
  EXPECT_EQ(base::ToLowerAscii('@'), '@');
  EXPECT_EQ(base::ToLowerAscii('['), '[');
  EXPECT_EQ(base::ToUpperAscii('`'), '`');
  EXPECT_EQ(base::ToUpperAscii('{'), '{');
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"", "", true},       {"abc", "abcd", false},
      {"@", "`", false},                     {"[", "{", false},     {"Ä", "ä", false},
      {"KEY", "key", true},                  {"key", "kez", false},
  };
  // "@" and "`", like "[" and "{", differ only in bit 0x20, just as a letter's two cases do.
  // Comparing with that bit masked out would wrongly call them equal.
  for (const auto& c : cases) EXPECT_EQ(base::EqualFoldAscii(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

TEST(StringsTest, TrimTakesAwayTheBlanksAtBothEnds) {
  const struct {
    const char* in;
    std::string_view blanks;
    const char* out;
  } cases[] = {
      {"  value \t\r\n", base::kAsciiWhitespace, "value"},
      {"\v\fa b\f", base::kAsciiWhitespace, "a b"},
      {" \t ", base::kAsciiWhitespace, ""},
      {"", base::kAsciiWhitespace, ""},
      {"\vINFO\n", " \t\r\n", "\vINFO"},
      {"x", base::kAsciiWhitespace, "x"},
  };
  // The set of blanks is the caller's: "\v" stays in front of "INFO" because that case's set
  // leaves it out.
  for (const auto& c : cases) EXPECT_EQ(base::Trim(c.in, c.blanks), c.out) << c.in;
}

TEST(StringsTest, WindowsPathsAreCleanedAsWindowsReadsThem) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Program Files\\Kestrelhaus\\\\bin\\..\\log", "C:\\Program Files\\Kestrelhaus\\log"},
      {"C:/Program Files/Kestrelhaus/./bin/", "C:\\Program Files\\Kestrelhaus\\bin"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:..\\x", "C:..\\x"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"\\\\host\\share\\dir\\..\\..", "\\\\host\\share\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"", "."},
      {".\\", "."},
      {"\\", "\\"},
  };
  // A ".." is dropped at a root but kept in a relative path: in "..\a\..\..\b" the first one after
  // "a" cancels "a", and the next has nothing to cancel, leaving "..\..\b".
  for (const auto& c : cases) EXPECT_EQ(base::CleanWindowsPath(c.in), c.out) << c.in;

  EXPECT_EQ(base::WindowsVolumeLength("c:\\x"), 2u);
  // Two backslashes, "host", one backslash and "share" make 2 + 4 + 1 + 5 = 12; the separator
  // after the share is not counted.
  EXPECT_EQ(base::WindowsVolumeLength("\\\\host\\share\\x"), 12u);
  EXPECT_EQ(base::WindowsVolumeLength("\\\\host\\\\share"), 0u);
  EXPECT_EQ(base::WindowsVolumeLength("1:\\x"), 0u);
}

TEST(StringsTest, WindowsPathsJoinCleanedOrAsStored) {
  EXPECT_EQ(base::JoinWindowsPath("C:\\Program Files\\Kestrelhaus", "../RUVEDE/QUIBMobile.ini"),
            "C:\\Program Files\\RUVEDE\\QUIBMobile.ini");
  // No separator goes in after a bare drive, since "C:\x" would mean the drive's root instead of
  // its current directory.
  EXPECT_EQ(base::JoinWindowsPath("C:", "x\\y"), "C:x\\y");
  EXPECT_EQ(base::JoinWindowsPath("", "a/b"), "a\\b");
  EXPECT_EQ(base::JoinWindowsPath("C:\\dir\\", "file"), "C:\\dir\\file");

  // Appending leaves the stored text alone: forward slashes and ".." survive, and a separator is
  // added only where the folder is not empty and does not already end in one.
  EXPECT_EQ(base::AppendWindowsPath("D:\\Apps\\RUVEDE\\", "QUIBMobile.ini"), "D:\\Apps\\RUVEDE\\QUIBMobile.ini");
  EXPECT_EQ(base::AppendWindowsPath("D:/Apps/RUVEDE/", "QUIBMobile.ini"), "D:/Apps/RUVEDE/QUIBMobile.ini");
  EXPECT_EQ(base::AppendWindowsPath("D:\\Apps\\..\\RUVEDE", "x"), "D:\\Apps\\..\\RUVEDE\\x");
  EXPECT_EQ(base::AppendWindowsPath("", "QUIBMobile.ini"), "QUIBMobile.ini");
}

}  // namespace
