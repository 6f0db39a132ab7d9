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

// The budget: at most this many restarts in a window of this many minutes.
inline constexpr std::int32_t kDailyRestartLimit = 5;
inline constexpr double kWindowMinutes = 1440;
// A health file whose timestamp is this many minutes old tells a hung agent.
inline constexpr double kHungAfterMinutes = 17;

// A window start this far ahead of the clock, or less, is the small skew of a
// clock being slewed or stepped between two writes; further ahead, the clock
// was wrong when the window began.
inline constexpr double kAheadToleranceMinutes = 1;

// Whether the ledger's window is over at `now`: it began more than
// kWindowMinutes ago, or further ahead of the clock than the tolerance
// above (it would not end for as long as the clock was wrong).
bool windowOver(const Restarts& r, const lib::timeutil::Time& now);

// t1 - t2 in minutes, from a nanosecond difference clamped to the int64 range.
double getTimeDifferenceInMinutes(const lib::timeutil::Time& t1, const lib::timeutil::Time& t2);

// The ledger's bytes: "{\n \"timestampUTC\": \"...Z\",\n \"numberOfRestarts\": N\n}"
// (no final line feed); an error for a time outside years 0 to 9999.
std::pair<std::string, lib::errors::Error> marshalRestarts(const Restarts& r);

// The ledger's writer (marshalRestarts); replaceable as a whole.
extern std::function<std::pair<std::string, lib::errors::Error>(const Restarts&)> serializer;

// Replaces the file at `path` with `data` crash-safely: a torn write never
// replaces a good file.
lib::errors::Error writeToFile(const std::string& path, const std::string& data);

class healthMonitorImpl final : public Monitor {
 public:
  healthMonitorImpl(manager::Manager& manager, std::shared_ptr<communication::Service> communication,
                    std::shared_ptr<const lib::json::DeserializerJSON> deserializer,
                    lib::runtime::logger::Log& logger);

  void Track(const std::string& transactionID, const std::string& name, std::stop_token stop) override;

  // The verdict: ("Restart" or "NoAction", the reason).
  std::pair<health::Action, std::string> checkHealth(const std::string& transactionID);
  lib::errors::Error readFromFile(health::AgentHealth* target, const std::string& path);

  void initializeRestartsData(const std::string& transactionID);
  void updateRestartsToFile(const std::string& transactionID);
  std::string attemptRestart(const std::string& transactionID, const std::string& name, const std::string& message);
  void sendStatus(const std::string& transactionID, const std::string& message);

  const Restarts& Attempts() const { return *attempts; }
  lib::timeutil::Time LastRun() const { return lastRun; }
  void SetLastRun(lib::timeutil::Time t) { lastRun = t; }

 private:
  manager::Manager& manager;
  std::shared_ptr<communication::Service> communication;
  std::shared_ptr<const lib::json::DeserializerJSON> deserializer;
  lib::runtime::logger::Log& logger;
  std::shared_ptr<Restarts> attempts;
  lib::timeutil::Time lastRun;
};

// The full paths of the health file and the ledger under the install
// directory's "log" folder.
std::string agentHealthPath();
std::string restartAttemptsPath();

}  // namespace monitor
