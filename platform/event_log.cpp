// The process-wide Event Log; the system's own is in posix/ or win32/.
#include "platform/event_log.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<EventLog*> g_event_log{nullptr};

}  // namespace

EventLog& GetEventLog() {
  EventLog* log = g_event_log.load(std::memory_order_acquire);
  return log != nullptr ? *log : SystemEventLog();
}

void SetEventLog(EventLog* log) { g_event_log.store(log, std::memory_order_release); }

}  // namespace platform
