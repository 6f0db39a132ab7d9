// The Windows Event Log: one information entry under an event source.
// Elsewhere entries are dropped.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_error.h"

namespace platform {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one entry of type information, category 0, no user SID, one
  // string, no data. An error when the source cannot be opened or the write
  // fails (callers drop the entry).
  virtual OsError ReportInfo(const std::string& source, std::uint32_t event_id, const std::string& message) = 0;
};

EventLog& GetEventLog();
void SetEventLog(EventLog* log);  // not owned; nullptr: the real one
// The system's own Event Log, whatever is installed. Elsewhere than Windows
// it writes nothing and reports every entry as not written (an error).
EventLog& SystemEventLog();

}  // namespace platform
