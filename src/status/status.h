// The operators' "status" verb: a read-only picture of the manager and the
// agent core for support and monitoring scripts — this executable's version,
// the state of both services (the manager's with its process, start type
// and registered log file), the install directory, the endpoint and agent
// service URL in effect, the agent's health file and what the health monitor
// would make of it, the restart ledger's budget, and the route the next
// report to the agent service would take. It changes nothing and sends
// nothing, and it shows no credential. docs/status.md lists every field.
//
//   KestrelhausManager.exe status          text for a person
//   KestrelhausManager.exe status --json   the same as one JSON object
//
// Exit status 0 when the manager service is running and the agent core is
// running and healthy, 1 otherwise, 2 for an option it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/record/record.h"
#include "lib/timeutil/timeutil.h"

namespace status {

// The manager's own service.
struct ManagerStatus {
  std::string Name;
  std::string State;  // as ServiceStatus's
  std::string Error;
  std::optional<std::uint32_t> ProcessID;  // while the service has a process
  std::string StartType;  // one of the start types below
  std::string LogFile;    // registered on its command line; empty when none is
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Name", "name", &ManagerStatus::Name), Field("State", "state", &ManagerStatus::State),
                           Field("Error", "error", &ManagerStatus::Error, true),
                           Field("ProcessID", "processId", &ManagerStatus::ProcessID),
                           Field("StartType", "startType", &ManagerStatus::StartType),
                           Field("LogFile", "logFile", &ManagerStatus::LogFile));
  }
};

// The start types, as the Services console names them.
inline constexpr const char* kStartAutomatic = "Automatic";
inline constexpr const char* kStartDelayed = "Automatic (Delayed Start)";
inline constexpr const char* kStartManual = "Manual";
inline constexpr const char* kStartDisabled = "Disabled";
inline constexpr const char* kStartUnknown = "Unknown";  // it could not be read

struct ServiceStatus {
  std::string Name;
  std::string State;  // "Running", "Stopped", ...; "Invalid" when it cannot be told
  std::string Error;  // why the state could not be told
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Name", "name", &ServiceStatus::Name), Field("State", "state", &ServiceStatus::State),
                           Field("Error", "error", &ServiceStatus::Error, true));
  }
};

// The verdicts of the health file, as the health monitor would judge it now.
inline constexpr const char* kHealthy = "Healthy";
inline constexpr const char* kHung = "Hung";
inline constexpr const char* kRestartRecommended = "RestartRecommended";
inline constexpr const char* kUnreadable = "Unreadable";

struct HealthStatus {
  std::string File;
  std::string Verdict;  // one of the four above
  std::string Error;    // why the file could not be read
  std::optional<lib::timeutil::Time> TimestampUTC;
  std::optional<double> AgeMinutes;
  std::string RecommendedAction;
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("File", "file", &HealthStatus::File),
                           Field("Verdict", "verdict", &HealthStatus::Verdict),
                           Field("Error", "error", &HealthStatus::Error, true),
                           Field("TimestampUTC", "timestampUTC", &HealthStatus::TimestampUTC),
                           Field("AgeMinutes", "ageMinutes", &HealthStatus::AgeMinutes),
                           Field("RecommendedAction", "recommendedAction", &HealthStatus::RecommendedAction));
  }
};

struct LedgerStatus {
  std::string File;
  bool Readable = false;
  std::string Error;  // why the ledger could not be read
  std::int32_t RestartsUsed = 0;
  std::int32_t RestartsAllowed = 0;
  // The current window; absent when none is open (the next check opens one).
  std::optional<lib::timeutil::Time> WindowStartUTC;
  std::optional<lib::timeutil::Time> WindowEndsUTC;
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("File", "file", &LedgerStatus::File),
                           Field("Readable", "readable", &LedgerStatus::Readable),
                           Field("Error", "error", &LedgerStatus::Error, true),
                           Field("RestartsUsed", "restartsUsed", &LedgerStatus::RestartsUsed),
                           Field("RestartsAllowed", "restartsAllowed", &LedgerStatus::RestartsAllowed),
                           Field("WindowStartUTC", "windowStartUTC", &LedgerStatus::WindowStartUTC),
                           Field("WindowEndsUTC", "windowEndsUTC", &LedgerStatus::WindowEndsUTC));
  }
};

struct Report {
  std::string Version;          // this executable's
  lib::timeutil::Time TimeUTC;  // when the picture was taken
  ManagerStatus Manager;
  ServiceStatus Agent;
  std::string InstallDirectory;
  std::string ConfigFile;
  std::string ConfigError;  // why the configuration file could not be read
  // In effect: the file's, else the built-in defaults; the URL's user
  // information, should it carry any, masked.
  std::string EndpointID;
  std::string AgentServiceURL;
  HealthStatus Health;
  LedgerStatus Ledger;
  // The routes of the next report, in the order they would be tried.
  std::vector<std::string> ProxyRoute;
  bool Healthy = false;  // the agent core runs and its health file says so
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Version", "version", &Report::Version), Field("TimeUTC", "timeUTC", &Report::TimeUTC),
                           Field("Manager", "manager", &Report::Manager),
                           Field("Agent", "agent", &Report::Agent),
                           Field("InstallDirectory", "installDirectory", &Report::InstallDirectory),
                           Field("ConfigFile", "configFile", &Report::ConfigFile),
                           Field("ConfigError", "configError", &Report::ConfigError, true),
                           Field("EndpointID", "endpointID", &Report::EndpointID),
                           Field("AgentServiceURL", "agentServiceURL", &Report::AgentServiceURL),
                           Field("Health", "health", &Report::Health), Field("Ledger", "ledger", &Report::Ledger),
                           Field("ProxyRoute", "proxyRoute", &Report::ProxyRoute),
                           Field("Healthy", "healthy", &Report::Healthy));
  }
};

// Takes the picture of the install directory conf::KestrelhausDirectory
// (SetupPaths has set it from this executable's path). The guarded service
// and the configuration file are those on the manager service's registered
// command line, else "Kestrelhaus" and "conf\manager.json" under the install
// directory; the configuration file becomes conf::ConfigFilePath.
Report Gather();

// The picture for a person, one line per item, ending in a line feed.
std::string Text(const Report& report);
// The picture as one JSON object, ending in a line feed.
std::string JSON(const Report& report);

// The verb: gathers, prints to standard output (`--json` as the one
// option: JSON), and returns the exit status; any other option is a usage
// error, told on standard error, with nothing gathered.
int Run(const std::vector<std::string>& args);

// The exit status of a picture: 0 when the manager service runs and the
// agent core runs and is healthy, 1 otherwise.
int ExitCode(const Report& report);

// `url` with the user information of its authority, if any, masked:
// "https://user:pw@host/x" -> "https://********@host/x".
std::string maskUserInfo(const std::string& url);

// The arguments of a Windows command line as the SCM stores it: the program
// path first (quoted, or unquoted up to ".exe" when it holds blanks), then
// the arguments split as the C runtime splits them.
std::vector<std::string> splitCommandLine(const std::string& line);

// The manager service's registered arguments, as Gather reads them; empty when they cannot be read.
std::vector<std::string> RegisteredArguments();

}  // namespace status
