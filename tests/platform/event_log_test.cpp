#include "platform/event_log.h"

#include <gtest/gtest.h>

#include "platform/host.h"

namespace platform {
namespace {

TEST(EventLogTest, AnEntryOfEachTypeIsWrittenOnlyWhereThereIsAnEventLog) {
  // Windows (and Wine) take the entry; elsewhere it is dropped and the
  // report says so.
  const bool windows = PathSeparator() == '\\';
  for (const EventType type : {EventType::kInformation, EventType::kWarning, EventType::kError}) {
    const OsError error = SystemEventLog().Report("KestrelhausManager", type, 101, "unit test entry");
    EXPECT_EQ(!error, windows) << static_cast<int>(type) << ": " << error.message;
  }
}

}  // namespace
}  // namespace platform
