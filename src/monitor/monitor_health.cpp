#include "src/monitor/monitor_health.h"

#include "apimodel/agent/err/err.h"
#include "lib/exception/exception.h"
#include "lib/fmt/fmt.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "src/conf/conf.h"
#include "src/eventlog/eventlog.h"

namespace monitor {
namespace {

using lib::errors::Error;
using lib::timeutil::Minute;
using lib::timeutil::Second;
using lib::timeutil::Time;

constexpr auto kStartDelay = Second * 180;
constexpr auto kPeriod = Minute * 17;
constexpr std::int32_t kReportAt = kDailyRestartLimit - 1;
// Two minutes above the period: verdicts that follow each other at the normal pace lie under it, a
// longer gap does not.
constexpr double kRecentRunMinutes = 19;

// Sets lastRun when the verdict returns, whatever way it returns.
class StampOnExit {
 public:
  explicit StampOnExit(Time& t) : t_(t) {}
  ~StampOnExit() { t_ = lib::timeutil::Now(); }
  StampOnExit(const StampOnExit&) = delete;
  StampOnExit& operator=(const StampOnExit&) = delete;

 private:
  Time& t_;
};

}  // namespace

std::string reportBody(const err::StartupFailure& report) {
  auto [body, unwritable] = lib::json::Marshal(report);
  base::Ignore(unwritable);
  return std::move(body);
}

std::string agentHealthPath() { return conf::InInstallDirectory(health::baseFolder, health::agentHealthFile); }
std::string restartAttemptsPath() { return conf::InInstallDirectory(health::baseFolder, restartAttemptsFile); }
std::string restartReportPath() { return conf::InInstallDirectory(health::baseFolder, restartReportFile); }

// Whole minutes and the rest are converted apart. For 90 seconds, 90e9 gives 1 + 30e9 / 60e9 =
// 1.5; integer division truncates toward zero, so -90 seconds gives -1 - 0.5 = -1.5.
double getTimeDifferenceInMinutes(const Time& t1, const Time& t2) {
  const std::int64_t d = t1.Sub(t2).count();
  const std::int64_t minute = Minute.count();
  return static_cast<double>(d / minute) + static_cast<double>(d % minute) / 60e9;
}

bool ledgerHeldBack(const Error& readError) {
  const auto* ex = readError.As<lib::exception::Exception>();
  if (ex == nullptr || ex->GetErrorCode() == lib::json::kFileNotFound) return false;
  // The system's own refusal carries its code; a file too large to be a
  // ledger, or text that is no ledger, carries none.
  const auto* path = ex->GetInnerError().As<lib::errors::PathError>();
  return path != nullptr && path->Os().code != 0 && path->Os().kind != platform::OsError::Kind::kNotFound;
}

bool windowOver(const Restarts& r, const Time& now) {
  // Both bounds are strict: an age of exactly 1440 keeps the window open, and so does a start 30
  // seconds ahead (-0.5), while one 5 minutes ahead (-5) ends it.
  const double age = getTimeDifferenceInMinutes(now, r.TimestampUTC);
  return age > kWindowMinutes || age < -kAheadToleranceMinutes;
}

lib::errors::Result<std::string> marshalRestarts(const Restarts& r) {
  const std::int64_t year = r.TimestampUTC.ToCivil().year;
  if (year < 0 || year > 9999) return lib::errors::New("Time.MarshalJSON: year outside of range [0,9999]");
  return lib::fmt::Sprintf("{\n \"timestampUTC\": \"%s\",\n \"numberOfRestarts\": %d\n}", r.TimestampUTC.RFC3339(),
                           r.NumberOfRestarts);
}

Error writeToFile(const std::string& path, const std::string& data) {
  // Written beside the ledger, flushed, then renamed over it: a crash or a
  // power loss leaves the old ledger or the new one, never a torn one that
  // would reset the restart budget.
  if (platform::OsError os = platform::ReplaceFile(path, data)) return lib::errors::FromPath("open", path, os);
  return {};
}

std::function<lib::errors::Result<std::string>(const Restarts&)> serializer = marshalRestarts;

// The record starts as an empty window from now; initializeRestartsData later reads the ledger
// over it. The manager and the logger are held by reference and must outlive the monitor.
healthMonitorImpl::healthMonitorImpl(manager::Manager& m, std::shared_ptr<communication::Service> c,
                                     std::shared_ptr<const lib::json::DeserializerJSON> d,
                                     lib::runtime::logger::Log& l)
    : manager(m),
      communication(std::move(c)),
      deserializer(std::move(d)),
      logger(l),
      attempts(std::make_shared<Restarts>(Restarts{lib::timeutil::Now(), 0})) {}

Error healthMonitorImpl::readFromFile(health::AgentHealth* target, const std::string& path) {
  return deserializer->ReadFile(target, path);
}

Error healthMonitorImpl::readHealth(health::AgentHealth& record, const std::stop_token& stop) {
  const std::string path = agentHealthPath();
  const Time first = lib::timeutil::Now();
  for (;;) {
    record = health::AgentHealth{};
    Error err = readFromFile(&record, path);
    if (!err) return {};
    // The window is the clock's: a clock set back during it ends it too.
    if (lib::timeutil::WaitOver(first, kHealthReadRetryFor)) return err;
    if (!platform::GetClock().Wait(kHealthReadRetryEvery.count(), stop)) return err;
  }
}

std::pair<health::Action, std::string> healthMonitorImpl::checkHealth(const std::string& tx,
                                                                      const std::stop_token& stop) {
  const StampOnExit stamp(lastRun);
  health::AgentHealth record;
  if (const Error err = readHealth(record, stop)) {
    logger.Error(tx, "File_Error", "Could not read Agent Health file. Error : %v. Defaulting to %v Action", err,
                 health::restartAction);
    return {health::restartAction, lib::fmt::Sprintf("Agent_Health_Read_Error: %s", err.Message())};
  }
  const Time now = lib::timeutil::Now();
  const double agentUptime = getTimeDifferenceInMinutes(now, record.TimestampUTC);
  const double runTimeDiff = getTimeDifferenceInMinutes(now, lastRun);
  const bool unchanged = lastTimestamp == record.TimestampUTC;
  lastTimestamp = record.TimestampUTC;
  if (agentUptime >= kHungAfterMinutes && runTimeDiff < kRecentRunMinutes) {
    logger.Info(tx, "Timestamp not updated since %f minutes, %v action", agentUptime, health::restartAction);
    return {health::restartAction, lib::fmt::Sprintf("Agent_Hung_Error: %f", agentUptime)};
  }
  // A timestamp ahead of the clock (the clock was set back after the agent
  // wrote it) never grows old by the arithmetic above: one that no longer
  // changes is a hang all the same.
  if (agentUptime < -kAheadToleranceMinutes && unchanged && runTimeDiff < kRecentRunMinutes) {
    logger.Info(tx, "Timestamp %s lies %f minutes ahead of the clock and has not changed since the previous check, %v "
                "action",
                record.TimestampUTC.RFC3339(), -agentUptime, health::restartAction);
    return {health::restartAction, lib::fmt::Sprintf("Agent_Hung_Error: %f", agentUptime)};
  }
  if (record.RecommendedAction == health::restartAction) {
    logger.Info(tx, "AgentCore recommended %v action", health::restartAction);
    return {record.RecommendedAction, lib::fmt::Sprintf("Agent_Recommended_Action: %v", record.RecommendedAction)};
  }
  logger.Info(tx, "Read %s. Agent is healthy. %v recommended", health::agentHealthFile, health::noAction);
  return {health::noAction, "Agent_Healthy"};
}

void healthMonitorImpl::initializeRestartsData(const std::string& tx) {
  const std::string path = restartAttemptsPath();
  const Error err = deserializer->ReadFile(attempts.get(), path);
  if (err && ledgerHeldBack(err)) {
    // Writing a new window over it would lose the window and the count it
    // holds: the budget would start again while it is spent.
    attemptsKnown = false;
    logger.Error(tx, "File_Error",
                 "Could not read restart attempts file %s. Error : %v. Keeping it as it is; no restart until it can "
                 "be read",
                 path, err);
    return;
  }
  attemptsKnown = true;
  // A negative count is no count at all (it would lift the budget): the
  // ledger is as unreadable as a torn one. A count above the limit means the
  // budget is spent, and stays so.
  if (err || attempts->NumberOfRestarts < 0) {
    attempts->NumberOfRestarts = 0;
    attempts->TimestampUTC = lib::timeutil::Now();
    logger.Info(tx, "Could not read file %s. Writing %+v to it.", restartAttemptsFile, *attempts);
    updateRestartsToFile(tx);
  } else if (attempts->NumberOfRestarts > kDailyRestartLimit) {
    attempts->NumberOfRestarts = kDailyRestartLimit;
  }
}

void healthMonitorImpl::resetWindowIfOver(const std::string& tx) {
  const Time now = lib::timeutil::Now();
  // A window that begins ahead of the clock (the clock was ahead when it
  // began, then set right, here or before the manager started) is over as
  // well as one that began more than a day ago.
  if (!windowOver(*attempts, now)) return;
  const Time windowStart = attempts->TimestampUTC;
  attempts->NumberOfRestarts = 0;
  attempts->TimestampUTC = now;
  if (windowStart < now) {
    logger.Info(tx, "Resetting the counter, 24 hours completed");
  } else {
    logger.Info(tx, "Resetting the counter, the window started at %s, ahead of the clock", windowStart.RFC3339());
  }
  updateRestartsToFile(tx);
}

void healthMonitorImpl::removeLeftovers(const std::string& tx) {
  // What a manager ended in the middle of a write left beside the ledger or
  // the report due.
  for (const auto& [path, file] : {std::pair{restartAttemptsPath(), restartAttemptsFile},
                                   std::pair{restartReportPath(), restartReportFile}}) {
    const auto [removed, os] = platform::RemoveReplaceLeftovers(path);
    if (removed > 0) logger.Info(tx, "Removed %d leftover temporary file(s) of %s", removed, file);
    // A missing folder is told by the ledger's own write.
    if (os && os.kind != platform::OsError::Kind::kNotFound) {
      logger.Error(tx, "File_Error", "Could not remove leftover temporary files of %s. Error : %v", path,
                   lib::errors::FromOs(os));
    }
    // Both live in one folder: one listing tells for both.
    if (os) break;
  }
}

void healthMonitorImpl::keepReportDue(const std::string& tx, const std::string& remark) {
  const err::StartupFailure report{lib::timeutil::Now(), remark, err::kMonitorHealth};
  const std::string path = restartReportPath();
  if (const Error err = writeToFile(path, reportBody(report))) {
    logger.Error(tx, "File_Error", "Failed to write the report due to file %s. Error : %v", path, err);
  }
}

void healthMonitorImpl::removeReportDue(const std::string& tx) {
  const std::string path = restartReportPath();
  if (platform::OsError os = platform::RemoveFile(path); os && os.kind != platform::OsError::Kind::kNotFound) {
    logger.Error(tx, "File_Error", "Could not remove the report due %s. Error : %v", path, lib::errors::FromOs(os));
  }
}

void healthMonitorImpl::sendReportDue(const std::string& tx) {
  const std::string path = restartReportPath();
  auto [body, read_os] = platform::ReadFile(path);
  if (read_os) {
    if (read_os.kind != platform::OsError::Kind::kNotFound) {
      logger.Error(tx, "File_Error", "Could not read the report due %s. Error : %v", path,
                   lib::errors::FromOs(read_os));
    }
    return;
  }
  // Removed before it is sent, as below: a report is sent at most once, and
  // one whose send is cut short is dropped as a failed one is.
  removeReportDue(tx);
  err::StartupFailure report;
  if (const Error err = lib::json::Deserialize(&report, body)) {
    logger.Error(tx, "JSON_Error", "The report due %s holds no report, removed it. Error : %v", path, err);
    return;
  }
  logger.Info(tx, "Sending the report of a restart that the manager's end cut short");
  send(tx, body);
}

// Failures are logged and not returned: the loop goes on with the count in memory.
void healthMonitorImpl::updateRestartsToFile(const std::string& tx) {
  const auto [data, marshal_err] = serializer(*attempts);
  if (marshal_err) {
    // Writing nothing in its place would empty the ledger and with it the
    // restart budget: the ledger on disk is kept as it is.
    logger.Error(tx, "JSON_Error", "Failed to marshal restart attempts : %+v. Error : %v", *attempts, marshal_err);
    return;
  }
  const std::string path = restartAttemptsPath();
  if (const Error err = writeToFile(path, data)) {
    logger.Error(tx, "File_Error", "Failed to write restart attempts to file %s. Error : %v", path, err);
  }
}

std::string healthMonitorImpl::attemptRestart(const std::string& tx, const std::string& name,
                                              const std::string& message, const std::stop_token& stop) {
  const auto [state, stop_err] = manager.Stop(tx, name);
  // An agent whose control handler is stuck (a deadlock is the usual cause of
  // a hang) never answers the stop: its process is ended, and once the SCM
  // has it stopped the restart goes on.
  if ((stop_err || state != manager::kStatusStopped) && manager.End(tx, name, stop)) {
    eventlog::Error(logger, tx, eventlog::kRestartFailed, "Windows_Manager_Error",
                    lib::fmt::Sprintf("Failed to stop %s service, error: %v", name, stop_err));
    return lib::fmt::Sprintf("Failed_To_Stop %s : %s : %s", name, stop_err.Message(), message);
  }
  if (const Error start_err = manager.Start(tx, name)) {
    eventlog::Error(logger, tx, eventlog::kRestartFailed, "Windows_Manager_Error",
                    lib::fmt::Sprintf("Failed to start %s service, error: %v", name, start_err));
    return lib::fmt::Sprintf("Failed_To_Start %s : %s : %s", name, start_err.Message(), message);
  }
  eventlog::Info(logger, tx, eventlog::kAgentRestarted, lib::fmt::Sprintf("Successfully restarted %s service", name));
  return lib::fmt::Sprintf("Succeeded_To_Restart %s : %s", name, message);
}

void healthMonitorImpl::sendStatus(const std::string& tx, const std::string& message) {
  const err::StartupFailure report{lib::timeutil::Now(), message, err::kMonitorHealth};
  removeReportDue(tx);
  send(tx, reportBody(report));
}

void healthMonitorImpl::send(const std::string& tx, const std::string& body) {
  if (const Error err = communication->Send(tx, communication::Payload{"/agentStartupFailure", "POST", body})) {
    logger.Error(tx, "Communication_Error", "Failed to send message :: %s with Error :: %v", body, err);
  }
}

void healthMonitorImpl::Track(const std::string& tx, const std::string& name, std::stop_token stop) {
  logger.Info(tx, "Monitoring Health of Service :: %s ", name);
  removeLeftovers(tx);
  initializeRestartsData(tx);
  sendReportDue(tx);
  platform::Clock& clock = platform::GetClock();
  if (!clock.Wait(kStartDelay.count(), stop)) return;
  lastRun = lib::timeutil::Now();
  while (true) {
    if (attemptsKnown) resetWindowIfOver(tx);
    if (!clock.Wait(kPeriod.count(), stop)) return;
    if (!attemptsKnown) {
      // Held back until now: read it again; it logs why while it stays so.
      initializeRestartsData(tx);
      if (attemptsKnown) resetWindowIfOver(tx);
    }
    auto [action, message] = checkHealth(tx, stop);
    // A verdict cut short by the stop judges nothing.
    if (stop.stop_requested()) return;
    // A budget that cannot be read is not there to spend.
    if (!attemptsKnown) continue;
    if (action == health::restartAction && attempts->NumberOfRestarts < kDailyRestartLimit) {
      // attemptRestart runs with the claim held; it goes back when it returns.
      if (manager::InProgressClaim claim = manager.ClaimInProgress(static_cast<const Monitor*>(this)); !claim) {
        logger.Error(tx, "Operation_Error", "Service %s cannot be restarted, process already in progress", name);
        message = "Restart already in progress : " + message;
      } else {
        // Counted before it is made: a manager ended during the restart
        // (killed, a power cut, a fault) has the attempt in the ledger.
        attempts->NumberOfRestarts += 1;
        updateRestartsToFile(tx);
        if (attempts->NumberOfRestarts == kReportAt) {
          keepReportDue(tx, lib::fmt::Sprintf(kCutShortRestart, name, message));
        }
        message = attemptRestart(tx, name, message, stop);
        claim.Release();
      }
      if (attempts->NumberOfRestarts == kReportAt) {
        // A send once the service is stopping sends nothing: the report is
        // kept, with the restart's outcome, for the next start.
        if (stop.stop_requested()) {
          keepReportDue(tx, message);
          return;
        }
        sendStatus(tx, message);
      }
      continue;
    }
    if (attempts->NumberOfRestarts >= kDailyRestartLimit) {
      const std::string spent = lib::fmt::Sprintf("Daily restart threshold of %d breached. %v recommended. Reason : %s",
                                                  kDailyRestartLimit, action, message);
      logger.Info(tx, "%s", spent);
      // The line follows every verdict; the entry only the first of a window.
      if (budgetReportedFor != attempts->TimestampUTC) {
        eventlog::Raise(eventlog::kBudgetSpent, spent);
        budgetReportedFor = attempts->TimestampUTC;
      }
    }
  }
}

std::unique_ptr<Monitor> GetHealthMonitor(manager::Manager& m, std::shared_ptr<communication::Service> sender) {
  return std::make_unique<healthMonitorImpl>(m, std::move(sender), std::make_shared<lib::json::deserializerJSONImpl>(),
                                             lib::runtime::logger::Get());
}

}  // namespace monitor
