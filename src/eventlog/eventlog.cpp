#include "src/eventlog/eventlog.h"

#include "base/result.h"
#include "platform/event_log.h"

namespace eventlog {
namespace {

platform::EventType typeOf(std::uint32_t id) {
  switch (id) {
    case kServiceFailed:
    case kStartupFailureReport:
    case kStopEventRefused:
      return platform::EventType::kError;
    case kRestartFailed:
    case kBudgetSpent:
    case kReportFailed:
    case kAgentProcessEnded:
      return platform::EventType::kWarning;
    default:
      return platform::EventType::kInformation;
  }
}

}  // namespace

void RaiseUnder(const std::string& source, std::uint32_t id, const std::string& message) {
  base::Ignore(platform::GetEventLog().Report(source, typeOf(id), id, message));
}

void Raise(std::uint32_t id, const std::string& message) { RaiseUnder(kSource, id, message); }

void Info(lib::runtime::logger::Log& log, lib::runtime::logger::Tx tx, std::uint32_t id, const std::string& message) {
  log.Info(tx, "%s", message);
  Raise(id, message);
}

void Warn(lib::runtime::logger::Log& log, lib::runtime::logger::Tx tx, std::uint32_t id, const std::string& message) {
  log.Warn(tx, "%s", message);
  Raise(id, message);
}

void Error(lib::runtime::logger::Log& log, lib::runtime::logger::Tx tx, std::uint32_t id, std::string_view code,
           const std::string& message) {
  log.Error(tx, code, "%s", message);
  Raise(id, std::string(code) + " " + message);
}

}  // namespace eventlog
