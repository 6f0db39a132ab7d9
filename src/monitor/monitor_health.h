// The health verdict and the health monitor loop. Every 17 minutes the loop
// reads the agent core's health file and judges it; on "Restart" it stops and
// starts the agent core, at most 5 times in a 24-hour window counted in the
// restart ledger "restart_attempts.json", which survives restarts of the
// manager. After the fourth restart of a window it reports to the agent
// service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>

#include "apimodel/agent/health/health.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "src/communication/communication.h"
#include "src/monitor/monitor.h"
#include "src/service/manager/manager_windows.h"

namespace monitor {

// The restart ledger.
struct Restarts {
  lib::timeutil::Time TimestampUTC;  // start of the current 24-hour window
  std::int32_t NumberOfRestarts = 0;
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &Restarts::TimestampUTC),
                           Field("NumberOfRestarts", "numberOfRestarts", &Restarts::NumberOfRestarts));
  }
};

inline constexpr const char* restartAttemptsFile = "restart_attempts.json";
// The report of a window's fourth restart while it is due: written before
// that restart and removed once the report has gone, so that a manager ended
// or stopped during the restart sends it at its next start (once: the next
// restart of the window is its fifth, which sends none).
inline constexpr const char* restartReportFile = "restart_report.json";
// Its remark when the restart was cut short by the manager's end.
inline constexpr const char* kCutShortRestart = "Restart_Cut_Short %s : %s";

// The budget: at most this many restarts in a window of this many minutes.
inline constexpr std::int32_t kDailyRestartLimit = 5;
inline constexpr double kWindowMinutes = 1440;
// A health file whose timestamp is this many minutes old tells a hung agent.
inline constexpr double kHungAfterMinutes = 17;

// A window start or a health file's timestamp this far ahead of the clock,
// or less, is the small skew of a clock being slewed or stepped between two
// writes; further ahead, the clock was wrong when it was written.
inline constexpr double kAheadToleranceMinutes = 1;

// A health file that cannot be opened or decoded is read again, every
// kHealthReadRetryEvery, until it has failed for kHealthReadRetryFor by the
// clock (its readings are never scaled, so the window is the same in every
// build): agents rewrite the file in place, and backup tools and scanners
// hold it without sharing for a moment. Only the last failure is judged.
inline constexpr lib::timeutil::Duration kHealthReadRetryFor = lib::timeutil::Second * 2;
inline constexpr lib::timeutil::Duration kHealthReadRetryEvery = lib::timeutil::Millisecond * 100;

// Whether a failed read of the ledger means that the file is there but the
// system refuses it now (held open without sharing, access denied, a folder
// in its place), rather than missing or holding no ledger. Such a ledger is
// never written over: its window and count are unknown until it reads.
bool ledgerHeldBack(const lib::errors::Error& readError);

// Whether the ledger's window is over at `now`: it began more than
// kWindowMinutes ago, or further ahead of the clock than the tolerance
// above (it would not end for as long as the clock was wrong).
bool windowOver(const Restarts& r, const lib::timeutil::Time& now);

// t1 - t2 in minutes, from a nanosecond difference clamped to the int64 range.
double getTimeDifferenceInMinutes(const lib::timeutil::Time& t1, const lib::timeutil::Time& t2);

// The ledger's bytes: "{\n \"timestampUTC\": \"...Z\",\n \"numberOfRestarts\": N\n}"
// (no final line feed); an error for a time outside years 0 to 9999.
lib::errors::Result<std::string> marshalRestarts(const Restarts& r);

// The ledger's writer (marshalRestarts); replaceable as a whole.
extern std::function<lib::errors::Result<std::string>(const Restarts&)> serializer;

// Replaces the file at `path` with `data` crash-safely: a torn write never
// replaces a good file.
lib::errors::Error writeToFile(const std::string& path, const std::string& data);

class healthMonitorImpl final : public Monitor {
 public:
  healthMonitorImpl(manager::Manager& manager, std::shared_ptr<communication::Service> communication,
                    std::shared_ptr<const lib::json::DeserializerJSON> deserializer,
                    lib::runtime::logger::Log& logger);

  void Track(const std::string& transactionID, const std::string& name, std::stop_token stop) override;

  // The verdict: ("Restart" or "NoAction", the reason). A stop requested
  // while the file is read again ends the retries.
  std::pair<health::Action, std::string> checkHealth(const std::string& transactionID,
                                                     const std::stop_token& stop = {});
  lib::errors::Error readFromFile(health::AgentHealth* target, const std::string& path);

  // Reads the ledger; a missing one, or one that holds no ledger, starts a
  // new window that is written at once. A ledger held back (ledgerHeldBack)
  // is left as it is and AttemptsKnown() stays false.
  void initializeRestartsData(const std::string& transactionID);
  void updateRestartsToFile(const std::string& transactionID);
  // Stops and starts `name`; a stop that does not take has the service's
  // process ended (manager::Manager::End) before the start. Returns the new
  // reason. A stop requested meanwhile ends the wait for an ended process.
  std::string attemptRestart(const std::string& transactionID, const std::string& name, const std::string& message,
                             const std::stop_token& stop = {});
  void sendStatus(const std::string& transactionID, const std::string& message);
  // Sends the report a manager ended during the fourth restart left due.
  void sendReportDue(const std::string& transactionID);

  const Restarts& Attempts() const { return *attempts; }
  bool AttemptsKnown() const { return attemptsKnown; }
  lib::timeutil::Time LastRun() const { return lastRun; }
  void SetLastRun(lib::timeutil::Time t) { lastRun = t; }

 private:
  lib::errors::Error readHealth(health::AgentHealth& record, const std::stop_token& stop);
  // Starts a new window when the current one is over at this moment.
  void resetWindowIfOver(const std::string& transactionID);
  void removeLeftovers(const std::string& transactionID);
  // Keeps the report of the fourth restart on disk until it is sent.
  void keepReportDue(const std::string& transactionID, const std::string& remark);
  void removeReportDue(const std::string& transactionID);
  void send(const std::string& transactionID, const std::string& body);

  manager::Manager& manager;
  std::shared_ptr<communication::Service> communication;
  std::shared_ptr<const lib::json::DeserializerJSON> deserializer;
  lib::runtime::logger::Log& logger;
  std::shared_ptr<Restarts> attempts;
  lib::timeutil::Time lastRun;
  // Whether `attempts` holds the ledger's window and count (false while the
  // ledger is held back; no restart happens then).
  bool attemptsKnown = false;
  // The health file's timestamp at the previous verdict that read it.
  std::optional<lib::timeutil::Time> lastTimestamp;
  // The window whose spent budget the Event Log has (one entry per window;
  // a restart of the manager writes it once more).
  std::optional<lib::timeutil::Time> budgetReportedFor;
};

// The full paths of the health file and the ledger under the install
// directory's "log" folder.
std::string agentHealthPath();
std::string restartAttemptsPath();
std::string restartReportPath();

}  // namespace monitor
