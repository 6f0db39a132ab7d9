#include "src/monitor/monitor_service.h"

#include "apimodel/agent/err/err.h"
#include "lib/fmt/fmt.h"
#include "lib/json/json.h"
#include "lib/timeutil/timeutil.h"
#include "platform/clock.h"
#include "src/eventlog/eventlog.h"

namespace monitor {
namespace {

using lib::timeutil::Minute;
using lib::timeutil::Second;

constexpr auto kStartDelay = Second * 180;
constexpr int kHealthyWaitMinutes = 3;
// A lower bound, as the waits need not land on it: from 1 they run 2, 4, 8, 16, 32, 64, but from a
// healthy 3 they run 6, 12, 24, 48, 96.
constexpr int kReportAtMinutes = 64;
constexpr int kDayMinutes = 1440;

enum TrackResult { kUnreadable = 0, kFine = 1, kStartFailed = 2 };

}  // namespace

serviceMonitorImpl::serviceMonitorImpl(manager::Manager& m, std::shared_ptr<communication::Service> c,
                                       lib::runtime::logger::Log& l)
    : manager(m), communication(std::move(c)), logger(l) {}

void serviceMonitorImpl::Track(const std::string& tx, const std::string& name, std::stop_token stop) {
  logger.Info(tx, "Monitoring Service :: %s ", name);
  platform::Clock& clock = platform::GetClock();
  if (!clock.Wait(kStartDelay.count(), stop)) return;
  int wait = 1;
  while (true) {
    if (!clock.Wait((Minute * wait).count(), stop)) return;
    if (track(tx, name) == kFine) {
      wait = kHealthyWaitMinutes;
      continue;
    }
    if (wait == kDayMinutes) {
      logger.Info(tx, "Resetting the counter, 24 hours completed");
      wait = 1;
    }
    wait *= 2;
    if (wait < kReportAtMinutes) continue;

    const char* failed = "Cannot Start the Kestrelhaus Service from last 60 min, Sending this Info to DUD";
    logger.Error(tx, "Operation_Error", failed);
    const err::StartupFailure report{lib::timeutil::Now(), "FailedToStart", err::kMonitorService};
    const std::string body = reportBody(report);
    const lib::errors::Error send_err = communication->Send(tx, communication::Payload{"/agentStartupFailure", "POST", body});
    if (send_err) {
      logger.Error(tx, "Communication_Error", "Failed to send message :: %s with Error :: %v", body, send_err);
    }
    const char* pause = "Manager will try to start the service after 24 hours now";
    logger.Info(tx, pause);
    // One entry for the report and the pause, with both lines' messages.
    eventlog::Raise(eventlog::kStartupFailureReport, std::string("Operation_Error ") + failed + "\n" + pause);
    wait = kDayMinutes;
  }
}

int serviceMonitorImpl::track(const std::string& tx, const std::string& name) {
  const auto [status, err] = manager.GetStatus(tx, name);
  if (err) {
    logger.Error(tx, "Windows_Manager_Error", "Failed to find service %s Status, Error :: %v", name, err);
    return kUnreadable;
  }
  if (status != manager::kStatusStopped) return kFine;
  logger.Info(tx, "Service %s is in stopped State, Starting it Again ", name);
  const manager::InProgressClaim claim = manager.ClaimInProgress(static_cast<const Monitor*>(this));
  if (!claim) {
    logger.Error(tx, "Operation_Error", "Another action already in progress on service %s ", name);
    return kFine;
  }
  if (const lib::errors::Error start_err = manager.Start(tx, name)) {
    eventlog::Error(logger, tx, eventlog::kRestartFailed, "Windows_Manager_Error",
                    lib::fmt::Sprintf("Failed to Start %s service. Error : %v", name, start_err));
    return kStartFailed;
  }
  eventlog::Info(logger, tx, eventlog::kAgentRestarted,
                 lib::fmt::Sprintf("Service %s was in stopped State, Started Successfully", name));
  return kFine;
}

std::unique_ptr<Monitor> GetServiceMonitor(manager::Manager& m, std::shared_ptr<communication::Service> sender) {
  return std::make_unique<serviceMonitorImpl>(m, std::move(sender), lib::runtime::logger::Get());
}

}  // namespace monitor
