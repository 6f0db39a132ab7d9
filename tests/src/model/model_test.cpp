/*
 * Checks that a transaction ID is a canonical version 4 UUID, and that a failing random source
 * yields an error and empty text.
 */
#include "src/model/model.h"

#include <gtest/gtest.h>

#include "base/installable.h"
#include "tests/fakes/fake_random.h"

namespace model_test {

TEST(TransactionID, IsACanonicalVersion4Uuid) {
  auto [id, err] = model::NewTransactionID();
  ASSERT_FALSE(err);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // Variant digit: its top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(TransactionID, RandomSourceFailureGivesEmptyTextAndTheError) {
  fakes::FakeRandom random;
  random.FailWith("no entropy");
  base::ScopedOverride installed(platform::RandomFacility, random);
  auto [id, err] = model::NewTransactionID();
  EXPECT_EQ(id, "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no entropy"), std::string::npos);
}

}  // namespace model_test
