#include "src/status/status.h"

#include <iterator>
#include <cstdio>
#include <memory>

#include "apimodel/agent/health/health.h"
#include "base/version.h"
#include "lib/errors/errors.h"
#include "lib/exception/exception.h"
#include "lib/fmt/fmt.h"
#include "lib/json/json.h"
#include "platform/command_line.h"
#include "platform/scm.h"
#include "src/conf/conf.h"
#include "src/monitor/monitor_health.h"
#include "src/service/manager/manager_windows.h"
#include "src/utility/utils.h"
#include "src/utility/utils_windows.h"

namespace status {
namespace {

using lib::timeutil::Minute;
using lib::timeutil::Time;

constexpr const char* kTransaction = "status";
constexpr const char* kAgentService = "Kestrelhaus";

// An error in one line: an exception value's code, then its causes after
// ": " (no stack frames: this is for a person at a console).
std::string describe(const lib::errors::Error& err) {
  // Ends the recursion: an exception with code X around a plain error "not found" reads "X: not
  // found", and one without a cause reads just "X".
  if (!err) return {};
  if (const lib::exception::Exception* e = lib::exception::As(err)) {
    const std::string inner = describe(e->GetInnerError());
    return inner.empty() ? e->GetErrorCode() : e->GetErrorCode() + ": " + inner;
  }
  return err.Message();
}

// The SCM, opened once for reading: every query of the picture goes
// through this one connection.
class ScmReader {
 public:
  // A failed connection is not fatal: its message is kept, and State returns it as the reason for
  // each service asked about.
  ScmReader() {
    auto [connection, os] = platform::GetServiceControlManager().ConnectToQuery();
    connection_ = std::move(connection);
    if (os) error_ = os.message;
  }

  // The state of `name`, or "Invalid" with the reason.
  ServiceStatus State(const std::string& name) {
    ServiceStatus out{name, manager::kStatusInvalid, error_};
    auto service = open(name, out.Error);
    if (service) readState(*service, out.State, out.Error);
    return out;
  }

  struct ManagerReading {
    ManagerStatus status;
    // The registered arguments: the program, the guarded service, the log
    // file, the configuration file; empty when they cannot be read.
    std::vector<std::string> registered;
  };

  ManagerReading Manager(const std::string& name) {
    ManagerReading out;
    ManagerStatus& m = out.status;
    m.Name = name;
    m.State = manager::kStatusInvalid;
    m.Error = error_;
    m.StartType = kStartUnknown;
    auto service = open(name, m.Error);
    if (!service) return out;
    if (const std::uint32_t pid = readState(*service, m.State, m.Error); pid != 0) m.ProcessID = pid;
    if (auto [start, err] = service->QueryStartType(); !err) m.StartType = startTypeName(start);
    if (auto [line, err] = service->QueryCommandLine(); !err) out.registered = splitCommandLine(line);
    if (out.registered.size() >= 3) m.LogFile = out.registered[2];
    return out;
  }

 private:
  // `name` opened for queries; null, with the reason in `error`, when it
  // cannot be.
  std::unique_ptr<platform::ScmService> open(const std::string& name, std::string& error) {
    if (!connection_) return nullptr;
    auto [service, os] = connection_->OpenService(name);
    if (os) {
      error = os.message;
      return nullptr;
    }
    return std::move(service);
  }

  // The state's name into `state` (left as it is when the code has none),
  // or the reason into `error`; returns the service's process id, 0 when it
  // has none.
  static std::uint32_t readState(platform::ScmService& service, std::string& state, std::string& error) {
    auto [status, query] = service.QueryProcessStatus();
    if (query) {
      error = query.message;
      return 0;
    }
    if (const std::string name = manager::serviceState(status.state); !name.empty()) state = name;
    return status.process_id;
  }

  static const char* startTypeName(const platform::StartType& start) {
    switch (start.type) {
      case platform::kStartAuto:
        return start.delayed ? kStartDelayed : kStartAutomatic;
      case platform::kStartDemand:
        return kStartManual;
      case platform::kStartDisabled:
        return kStartDisabled;
      default:  // boot and system starts are drivers' alone
        return kStartUnknown;
    }
  }

  std::unique_ptr<platform::ScmConnection> connection_;
  std::string error_;
};

HealthStatus judgeHealth(const Time& now) {
  HealthStatus out;
  out.File = monitor::agentHealthPath();
  health::AgentHealth record;
  // On failure the timestamp and the age stay unset, and Text relies on that to print the error
  // instead.
  if (lib::errors::Error err = lib::json::deserializerJSONImpl().ReadFile(&record, out.File)) {
    out.Verdict = kUnreadable;
    out.Error = describe(err);
    return out;
  }
  out.TimestampUTC = record.TimestampUTC;
  out.AgeMinutes = monitor::getTimeDifferenceInMinutes(now, record.TimestampUTC);
  out.RecommendedAction = record.RecommendedAction;
  // As the health monitor judges it at a check that follows the previous one.
  if (*out.AgeMinutes >= monitor::kHungAfterMinutes) {
    out.Verdict = kHung;
  } else if (record.RecommendedAction == health::restartAction) {
    out.Verdict = kRestartRecommended;
  } else {
    out.Verdict = kHealthy;
  }
  return out;
}

LedgerStatus readLedger(const Time& now) {
  LedgerStatus out;
  out.File = monitor::restartAttemptsPath();
  // Set before the file is read, so the limit is shown even when the ledger cannot be read.
  out.RestartsAllowed = monitor::kDailyRestartLimit;
  monitor::Restarts ledger;
  if (lib::errors::Error err = lib::json::deserializerJSONImpl().ReadFile(&ledger, out.File)) {
    out.Error = describe(err);
    return out;
  }
  if (ledger.NumberOfRestarts < 0) {
    // Taken by the health monitor as an unreadable ledger: a new window.
    out.Error = "negative restart count " + std::to_string(ledger.NumberOfRestarts);
    return out;
  }
  out.Readable = true;
  // What the health monitor's next cycle makes of it: a window that is over
  // gives way to a new one, with the whole budget.
  if (monitor::windowOver(ledger, now)) return out;
  // A count above the limit is shown as the limit, so the report never says more restarts were
  // used than allowed.
  out.RestartsUsed = std::min(ledger.NumberOfRestarts, monitor::kDailyRestartLimit);
  out.WindowStartUTC = ledger.TimestampUTC;
  out.WindowEndsUTC = ledger.TimestampUTC.Add(Minute * static_cast<std::int64_t>(monitor::kWindowMinutes));
  return out;
}

// An empty protocol is shown as http and port 0 is left out. A user name appears only as the note
// "(with credentials)", so neither it nor a password reaches the output.
std::string describeProxy(const conf::ProxySetting& p) {
  std::string text = (p.Protocol.empty() ? std::string("http") : p.Protocol) + "://" + p.IP;
  if (p.Port != 0) text += ":" + std::to_string(p.Port);
  if (!p.UserName.empty()) text += " (with credentials)";
  return text;
}

std::vector<std::string> proxyRoute(const utility::Configuration& used) {
  std::vector<std::string> routes;
  if (used.proxy != utility::ProxyOrigin::kNone) {
    routes.push_back((used.proxy == utility::ProxyOrigin::kConfigurationFile ? "configured proxy "
                                                                            : "legacy INI proxy ") +
                     describeProxy(used.config.ProxySetting));
  }
  routes.emplace_back("direct");
  routes.emplace_back("the user's Internet settings");
  return routes;
}

std::string orNone(const std::string& s) { return s.empty() ? "(none)" : s; }

}  // namespace

std::string maskUserInfo(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The authority ends at the first "/", "?" or "#"; its user information
  // at the last "@" before that.
  const std::size_t end = url.find_first_of("/?#", start);
  const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + std::string(lib::fmt::kMask) + url.substr(at);
}

// Splits a registered command line into the program and its arguments, with the program at index
// 0. For example, C:\My App\m.exe Svc gives "C:\My App\m.exe" and "Svc", although the path has a
// blank and no quotes. An empty or blank line gives an empty list.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && isBlank(line[i])) ++i;
  if (i >= n) return args;
  // The program: quoted, or up to the first ".exe" that ends a word, or up
  // to the first blank.
  if (line[i] == '"') {
    // Without a closing quote the rest of the line is the program and no arguments follow.
    const std::size_t end = line.find('"', i + 1);
    args.push_back(line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
    i = end == std::string::npos ? n : end + 1;
  } else {
    std::size_t end = std::string::npos;
    // The bound keeps the four-character look-ahead inside the line. Setting bit 0x20 folds the
    // letters to lower case, so ".EXE" matches too. The match must be followed by a blank or the
    // end of the line, so "m.exe.old" is not cut after ".exe".
    for (std::size_t k = i; k + 4 <= n; ++k) {
      if (line[k] == '.' && (line[k + 1] | 0x20) == 'e' && (line[k + 2] | 0x20) == 'x' &&
          (line[k + 3] | 0x20) == 'e' && (k + 4 == n || isBlank(line[k + 4]))) {
        end = k + 4;
        break;
      }
    }
    if (end == std::string::npos) {
      end = i;
      while (end < n && !isBlank(line[end])) ++end;
    }
    args.push_back(line.substr(i, end - i));
    // In both branches `i` is at most the line's length, so the substr below cannot throw and is
    // empty when there are no arguments.
    i = end;
  }
  // The arguments, split as the manager splits its own command line.
  std::vector<std::string> rest = platform::SplitArguments(std::string_view(line).substr(i));
  args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return args;
}

std::vector<std::string> RegisteredArguments() { return ScmReader().Manager(utility::kManagerServiceName).registered; }

Report Gather() {
  Report report;
  report.Version = KM_VERSION_TEXT;
  report.TimeUTC = lib::timeutil::Now();
  ScmReader scm;
  ScmReader::ManagerReading manager = scm.Manager(utility::kManagerServiceName);
  const std::vector<std::string>& registered = manager.registered;
  report.Manager = std::move(manager.status);
  report.Agent = scm.State(registered.size() >= 2 ? registered[1] : std::string(kAgentService));

  report.InstallDirectory = conf::KestrelhausDirectory;
  std::string configFile = registered.size() >= 4 ? registered[3] : std::string();
  if (configFile.empty() && !conf::KestrelhausDirectory.empty()) {
    configFile = conf::InInstallDirectory("conf", "manager.json");
  }
  conf::ConfigFilePath = configFile;
  report.ConfigFile = configFile;
  // The report shows the read error itself: nothing is logged.
  auto [used, err] = utility::LoadConfiguration(kTransaction, nullptr, utility::OnUnreadable::kGoOn);
  if (err) report.ConfigError = describe(err);
  report.EndpointID = used.config.EndPointID;
  report.AgentServiceURL = maskUserInfo(used.config.AgentServiceURL);

  report.Health = judgeHealth(report.TimeUTC);
  report.Ledger = readLedger(report.TimeUTC);
  report.ProxyRoute = proxyRoute(used);
  report.Healthy = report.Agent.State == manager::kStatusRunning && report.Health.Verdict == kHealthy;
  return report;
}

std::string Text(const Report& r) {
  using lib::fmt::Sprintf;
  auto service = [](const auto& s) {
    return s.Error.empty() ? s.State : s.State + " (" + s.Error + ")";
  };
  std::string out;
  out += Sprintf("Version:                     %s\n", r.Version);
  out += Sprintf("Manager service:             %s, %s\n", r.Manager.Name, service(r.Manager));
  out += Sprintf("  process id:                %s\n",
                 r.Manager.ProcessID ? std::to_string(*r.Manager.ProcessID) : std::string("(none)"));
  out += Sprintf("  start type:                %s\n", r.Manager.StartType);
  out += Sprintf("  log file:                  %s\n", orNone(r.Manager.LogFile));
  out += Sprintf("Agent core service:          %s, %s\n", r.Agent.Name, service(r.Agent));
  out += Sprintf("Install directory:           %s\n", orNone(r.InstallDirectory));
  out += Sprintf("Configuration file:          %s%s\n", orNone(r.ConfigFile),
                 r.ConfigError.empty() ? std::string() : " (unreadable: " + r.ConfigError + ")");
  out += Sprintf("Endpoint ID:                 %s\n", orNone(r.EndpointID));
  out += Sprintf("Agent service URL:           %s\n", orNone(r.AgentServiceURL));
  out += Sprintf("Health file:                 %s\n", r.Health.File);
  if (r.Health.TimestampUTC) {
    out += Sprintf("  written:                   %s (%.1f minutes ago)\n", r.Health.TimestampUTC->RFC3339(),
                   *r.Health.AgeMinutes);
    out += Sprintf("  recommended action:        %s\n", orNone(r.Health.RecommendedAction));
  } else {
    out += Sprintf("  unreadable:                %s\n", r.Health.Error);
  }
  out += Sprintf("  verdict:                   %s\n", r.Health.Verdict);
  out += Sprintf("Restart ledger:              %s\n", r.Ledger.File);
  if (!r.Ledger.Readable) out += Sprintf("  unreadable:                %s\n", r.Ledger.Error);
  out += Sprintf("  restarts used:             %d of %d\n", r.Ledger.RestartsUsed, r.Ledger.RestartsAllowed);
  out += Sprintf("  window ends:               %s\n",
                 r.Ledger.WindowEndsUTC ? r.Ledger.WindowEndsUTC->RFC3339() : std::string("(no window open)"));
  std::string route;
  for (const std::string& step : r.ProxyRoute) route += (route.empty() ? "" : ", then ") + step;
  out += Sprintf("Next report's route:         %s\n", route);
  out += Sprintf("Agent core:                  %s\n", r.Healthy ? "running and healthy" : "NOT running and healthy");
  return out;
}

std::string JSON(const Report& report) {
  auto [text, err] = lib::json::serializerJSONImpl().WriteByteStream(report);
  // A report that cannot be serialised is replaced by an object with a single error field. The
  // exit code is not affected, as Run takes it from the report itself.
  if (err) return lib::fmt::Sprintf("{\"error\": %q}\n", describe(err));
  return text;
}

int ExitCode(const Report& report) {
  return report.Manager.State == manager::kStatusRunning && report.Healthy ? 0 : 1;
}

int Run(const std::vector<std::string>& args) {
  const bool json = args.size() >= 3 && args[2] == "--json";
  if (const std::size_t extra = json ? 3 : 2; args.size() > extra) {
    std::fprintf(stderr, "status: unknown option %s\nusage: " KM_PRODUCT_EXE " status [--json]\n",
                 args[extra].c_str());
    return 2;
  }
  conf::SetupPaths({args.empty() ? std::string() : args[0]});
  const Report report = Gather();
  const std::string text = json ? JSON(report) : Text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ExitCode(report);
}

}  // namespace status
