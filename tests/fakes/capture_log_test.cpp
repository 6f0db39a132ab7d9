/*
 * Nests two captures of the process log and checks that a line reaches the innermost live one
 * alone, and that later lines reach the outer one again.
 */
#include "tests/fakes/capture_log.h"

#include <gtest/gtest.h>

namespace capture_log_test {

namespace logger = lib::runtime::logger;

TEST(CaptureProcessLog, AnInnerCaptureHandsTheLogBackToTheOuterOne) {
  fakes::CaptureProcessLog outer;
  logger::Get().Info("capture-test", "before");
  {
    fakes::CaptureProcessLog inner;
    logger::Get().Info("capture-test", "inside");
    EXPECT_EQ(inner->Matching(" capture-test ").size(), 1u);
  }
  logger::Get().Info("capture-test", "after");
  const auto lines = outer->Matching(" capture-test ");
  // Asserted rather than expected, because the checks below index both entries.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" before\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" after\n")) << lines[1];
}

}  // namespace capture_log_test
