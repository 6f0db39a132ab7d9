// There is no Event Log outside Windows: entries are dropped, and each
// report says so (false), as when a source cannot be opened on Windows.
#include "platform/event_log.h"

namespace platform {
namespace {

class NoEventLog final : public EventLog {
 public:
  bool ReportInfo(const std::string& /*source*/, std::uint32_t /*event_id*/,
                  const std::string& /*message*/) override {
    return false;
  }
};

}  // namespace

EventLog& SystemEventLog() {
  static NoEventLog log;
  return log;
}

}  // namespace platform
