// There is no Event Log outside Windows: entries are dropped, and each
// report says so (an error), as when a source cannot be opened on Windows.
#include "platform/event_log.h"

namespace platform {
namespace {

class NoEventLog final : public EventLog {
 public:
  OsError Report(const std::string& /*source*/, EventType /*type*/, std::uint32_t /*event_id*/,
                 const std::string& /*message*/) override {
    return OsError{OsError::Kind::kOther, 0, "there is no Event Log on this system"};
  }
};

}  // namespace

EventLog& SystemEventLog() {
  static NoEventLog log;
  return log;
}

}  // namespace platform
