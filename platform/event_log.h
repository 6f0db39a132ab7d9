// The Windows Event Log: one entry of a type under an event source.
// Elsewhere entries are dropped.
#pragma once

#include <cstdint>
#include <string>

#include "base/installable.h"
#include "platform/os_error.h"

namespace platform {

enum class EventType { kInformation, kWarning, kError };

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one entry of `type`, category 0, no user SID, one string, no
  // data. An error when the source cannot be opened or the write fails
  // (callers drop the entry).
  virtual OsError Report(const std::string& source, EventType type, std::uint32_t event_id,
                         const std::string& message) = 0;
};

// The system's own Event Log, whatever is installed. Elsewhere than Windows
// it writes nothing and reports every entry as not written (an error).
EventLog& SystemEventLog();
// The process-wide Event Log: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<EventLog> EventLogFacility{SystemEventLog};
inline EventLog& GetEventLog() { return EventLogFacility.Get(); }

}  // namespace platform
