#include "lib/uuid/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "base/installable.h"
#include "tests/fakes/fake_random.h"

namespace lib::uuid {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidTest, RandomUuidsHaveTheCanonicalVersion4Form) {
  std::unordered_set<std::string> seen;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    const auto [uuid, error] = NewRandomUUID();
    ASSERT_FALSE(error) << error.Message();
    const std::string text = uuid.String();
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        ASSERT_EQ(text[pos], '-') << text;
      } else {
        ASSERT_TRUE(IsLowerHex(text[pos])) << text;
      }
    }
    ASSERT_EQ(text[14], '4') << text;
    ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    ASSERT_TRUE(seen.insert(text).second) << "repeated " << text;
  }
}

TEST(UuidTest, VersionAndVariantBitsOverrideTheRandomBytes) {
  struct Case {
    std::uint8_t fill;
    const char* text;
  };
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const Case& c : cases) {
    fakes::FakeRandom random;
    random.Script(std::vector<std::uint8_t>(16, c.fill));
    base::ScopedOverride installed(platform::RandomFacility, random);
    const auto [uuid, error] = NewRandomUUID();
    ASSERT_FALSE(error);
    EXPECT_EQ(uuid.String(), c.text);
  }

  UUID counting;
  for (std::size_t i = 0; i < 16; ++i) counting.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  EXPECT_EQ(counting.String(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(UuidTest, AFailingSourceGivesNoUuidAndItsReason) {
  fakes::FakeRandom random;
  random.FailWith("entropy source unavailable");
  base::ScopedOverride installed(platform::RandomFacility, random);
  const auto [uuid, error] = NewRandomUUID();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "entropy source unavailable");
  EXPECT_EQ(uuid, UUID{}) << "no bytes of a failed draw";
}

}  // namespace
}  // namespace lib::uuid
