#include "platform/event_log.h"

#include <gtest/gtest.h>

#include "platform/host.h"

namespace platform {
namespace {

TEST(EventLogTest, AnEntryIsWrittenOnlyWhereThereIsAnEventLog) {
  // Windows (and Wine) take the entry; elsewhere it is dropped and the
  // report says so.
  const bool windows = PathSeparator() == '\\';
  const OsError error = SystemEventLog().ReportInfo("KestrelhausManager", 101, "unit test entry");
  EXPECT_EQ(!error, windows) << error.message;
}

}  // namespace
}  // namespace platform
