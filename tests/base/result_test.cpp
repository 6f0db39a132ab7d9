/*
 * Checks that a result yields value and error through accessors or as a pair, and can hold both at
 * once.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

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
