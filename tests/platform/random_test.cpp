#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/installable.h"
#include "tests/fakes/fake_random.h"

namespace platform {
namespace {

TEST(SystemRandomTest, FillsTheWholeBufferWithFreshBytes) {
  std::vector<std::uint8_t> first(64, 0), second(64, 0);
  OsError error = SystemRandom().Fill(first.data(), first.size());
  ASSERT_FALSE(error) << error.message;
  error = SystemRandom().Fill(second.data(), second.size());
  ASSERT_FALSE(error) << error.message;
  EXPECT_NE(first, second);

  // A large request is filled to its end.
  std::vector<std::uint8_t> big(4 << 20, 0);
  error = SystemRandom().Fill(big.data(), big.size());
  ASSERT_FALSE(error) << error.message;
  const auto tail = big.end() - 64;
  EXPECT_FALSE(std::all_of(tail, big.end(), [](std::uint8_t b) { return b == 0; }));
  // Every byte value turns up in 4 MiB of random bytes.
  std::vector<int> seen(256, 0);
  for (std::uint8_t b : big) ++seen[b];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);

  EXPECT_FALSE(SystemRandom().Fill(nullptr, 0));
}

TEST(RandomAccessorTest, InstallsAndRestores) {
  EXPECT_EQ(&GetRandom(), &SystemRandom());
  fakes::FakeRandom fake;
  {
    base::ScopedOverride installed(platform::RandomFacility, fake);
    EXPECT_EQ(&GetRandom(), &fake);
  }
  EXPECT_EQ(&GetRandom(), &SystemRandom());
}

TEST(FakeRandomTest, HandsOutTheScriptThenFails) {
  fakes::FakeRandom random;
  random.Script({1, 2, 3});
  random.Script({4, 5});
  std::uint8_t out[3] = {};
  ASSERT_FALSE(random.Fill(out, 3));
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{1, 2, 3}));
  OsError error = random.Fill(out, 3);
  EXPECT_TRUE(error) << "only two bytes are left";
  EXPECT_EQ(error.message, fakes::FakeRandom::kOutOfBytes);
  EXPECT_EQ(random.Remaining(), 2u);

  random.FailWith("no entropy");
  error = random.Fill(out, 1);
  EXPECT_TRUE(error);
  EXPECT_EQ(error.message, "no entropy");
  random.Succeed();
  ASSERT_FALSE(random.Fill(out, 2));
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(random.Calls(), 4);
}

}  // namespace
}  // namespace platform
