#include "base/result.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>

namespace {

struct Err {
  int code = 0;
  // Code 0 means no error, so a default Err tests false.
  explicit operator bool() const { return code != 0; }
};

base::Result<std::string, Err> Lookup(bool found) {
  if (!found) return Err{2};
  return std::string("value");
}

TEST(ResultTest, CarriesTheValueOrTheErrorAndBindsAsAPair) {
  auto good = Lookup(true);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "value");
  auto [value, err] = Lookup(false);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.code, 2);
  EXPECT_EQ(value, "");
  // With both set, the error decides ok() while the value stays readable.
  base::Result<std::string, Err> partial{"half", Err{5}};
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(partial.value(), "half");
  std::string moved = std::move(partial).value();
  EXPECT_EQ(moved, "half");
}

}  // namespace

namespace {

// The debug check: a result that holds an error must be looked at before it
// goes. Builds with NDEBUG have no check, and pay nothing for it.
#ifdef NDEBUG
struct Plain {
  int value;
  Err error;
};
static_assert(sizeof(base::Result<int, Err>) == sizeof(Plain));
static_assert(std::is_trivially_destructible_v<base::Result<int, Err>>);
static_assert(std::is_trivially_copyable_v<base::Result<int, Err>>);
#else
struct NamedErr {
  int code = 0;
  explicit operator bool() const { return code != 0; }
  std::string Message() const { return "code " + std::to_string(code); }
};

using Checked = base::Result<int, NamedErr>;

TEST(ResultDeathTest, AnErrorNoOneLookedAtAbortsNamingItsType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Checked r{NamedErr{7}}; }, "NamedErr.*\n.*code 7");
  // Reading only the value is not looking at the error.
  EXPECT_DEATH({ (void)Checked{NamedErr{7}}.value(); }, "NamedErr");
  // A result assigned over while its error is unseen drops that error.
  EXPECT_DEATH(
      {
        Checked r{NamedErr{7}};
        r = Checked{1};
      },
      "NamedErr");
  // A move hands the duty on: the new result's end is the one that aborts.
  EXPECT_DEATH(
      {
        Checked first{NamedErr{7}};
        Checked second = std::move(first);
        EXPECT_TRUE(first.ok());  // NOLINT: the moved-from result has no duty left
        std::fputs("moved\n", stderr);
      },
      "moved\n.*NamedErr");
}

TEST(ResultDeathTest, AskingOrIgnoringDischargesTheDuty) {
  { Checked r{NamedErr{1}}; EXPECT_FALSE(r.ok()); }
  { Checked r{NamedErr{1}}; EXPECT_EQ(r.error().code, 1); }
  { auto [value, err] = Checked{NamedErr{1}}; EXPECT_TRUE(err); }
  { base::Ignore(Checked{NamedErr{1}}); }
  { Checked r{NamedErr{1}}; Checked taken = std::move(r); base::Ignore(taken); }
  { Checked r{5}; }  // no error: no duty
  {
    Checked r{NamedErr{1}};
    base::Ignore(r);
    r = Checked{2};  // the old error was seen, the new result has none
  }
}
#endif

}  // namespace
