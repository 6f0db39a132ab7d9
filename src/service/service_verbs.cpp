// The administrative verbs, each in a short-lived process of its own: load
// the configuration, refuse to act for anyone but an elevated administrator,
// act, and report the action with the acting user to the agent service. The
// report goes out only after the action succeeded; a failed report does not
// undo the action. Every way a verb ends but the good one is a VerbError
// with the line its caller shows the operator.
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "src/eventlog/eventlog.h"
#include "src/notification/agent_notification.h"
#include "src/service/service_windows.h"
#include "src/status/status.h"
#include "src/utility/utils.h"
#include "src/utility/utils_windows.h"

namespace service {
namespace {

namespace logger = lib::runtime::logger;
using lib::errors::Error;
using lib::fmt::Sprintf;

constexpr const char* kMainTransaction = "main";

Error verbError(VerbOutcome outcome, std::string line, Error cause) {
  return Error(std::make_shared<VerbError>(outcome, std::move(line), std::move(cause)));
}

// The common start of every verb: paths (from the process's arguments),
// configuration, proxy settings, the administrator test. The configuration
// as used, or the error at which the verb stops.
base::Result<conf::Config, Error> verbStart(const std::vector<std::string>& args) {
  conf::SetupPaths(args);
  // Given none, the verb takes the running service's configuration file, so
  // that its report goes where the service's reports go.
  if (conf::ConfigFilePath.empty()) {
    const std::vector<std::string> registered = status::RegisteredArguments();
    if (registered.size() >= 4) conf::ConfigFilePath = registered[3];
  }
  conf::Config config = initConfig();
  auto [isAdmin, err] = utility::IsAdminInvoked();
  if (err) {
    logger::Get().Error(kMainTransaction, "ErrFailedToProcess", "Failed to check is admin invoked, error is %+v", err);
    return verbError(VerbOutcome::kFailed,
                     Sprintf("could not tell whether it runs as an elevated administrator (%s); nothing was done", err),
                     err);
  }
  if (!isAdmin) {
    logger::Get().Info(kMainTransaction, "Please invoke the command using Admin mode");
    return verbError(VerbOutcome::kFailed,
                     "not run as an elevated administrator (use a prompt started with \"Run as administrator\"); "
                     "nothing was done",
                     lib::errors::New("not an elevated administrator"));
  }
  return config;
}

// Every verb whose action was carried out comes here once, right after the
// action: `done` says what was done, for the operator. Reports `actionType`
// for the configuration's endpoint; a failed report is the error.
Error carriedOut(const conf::Config& config, const char* actionType, const std::string& done) {
  eventlog::Info(logger::Get(), kMainTransaction, eventlog::kVerbCarriedOut,
                 Sprintf("Administrative action %s carried out", actionType));
  if (Error err = notification::GetAgentNotificationService()->SendATPNotification(kMainTransaction, actionType,
                                                                                     config.EndPointID)) {
    logger::Get().Error(kMainTransaction, "ErrFailedToSetNamedEvent", "Failed to send notification, error is %+v",
                        err);
    return verbError(VerbOutcome::kNotReported,
                     Sprintf("%s, but its report to the agent service failed: %s", done, err), err);
  }
  return Error();
}

}  // namespace

Error serviceImpl::SetNamedEvent() {
  auto [config, startErr] = verbStart(args);
  if (startErr) return startErr;

  if (Error err = utility::SetNamedEvent(utility::kStopEventName)) {
    logger::Get().Error(kMainTransaction, "ErrFailedToSetNamedEvent", "Failed to set named event, error is %+v", err);
    std::string line;
    const auto* os = err.As<lib::errors::SystemError>();
    if (err.As<utility::ForeignStopEventError>() != nullptr) {
      line = Sprintf("%s: nothing was signalled, the service was not stopped", err);
    } else if (os != nullptr && os->Os().kind == platform::OsError::Kind::kNotFound) {
      line = Sprintf("the stop event %s does not exist (%s): the %s service is not running; nothing was signalled",
                     utility::kStopEventName, err, utility::kManagerServiceName);
    } else {
      line = Sprintf("the stop event %s could not be signalled (%s); the service was not stopped",
                     utility::kStopEventName, err);
    }
    return verbError(VerbOutcome::kFailed, std::move(line), err);
  }
  return carriedOut(config, "Stop",
                    Sprintf("the stop event was signalled (the %s service stops itself)", utility::kManagerServiceName));
}

Error serviceImpl::SetServiceStartupType(bool isDisabled) {
  auto [config, startErr] = verbStart(args);
  if (startErr) return startErr;

  const char* type = isDisabled ? "disabled" : "delayed-auto";
  auto [changed, err] = utility::SetServiceStartupType(kMainTransaction, utility::kManagerServiceName, isDisabled);
  if (err) {
    logger::Get().Error(kMainTransaction, "ErrSettingServiceStartup",
                        "Failed to set %s service startup type. Error: %+v", utility::kManagerServiceName, err);
    if (!changed) {
      return verbError(VerbOutcome::kFailed,
                       Sprintf("the startup type could not be set to %s: sc.exe failed (%s)", type, err), err);
    }
  }
  const std::string done = Sprintf("the startup type was set to %s", type);
  Error reported = carriedOut(config, isDisabled ? "Disable" : "Enable", done);
  if (!err) return reported;
  // A change that could not be locked afterwards happened all the same: it
  // was reported, and the verb still fails.
  std::string line =
      Sprintf("%s, but the service's locked permissions could not be put back: sc.exe failed (%s)", done, err);
  if (const auto* report = reported.As<VerbError>()) line += Sprintf("; its report failed too: %s", report->Cause());
  return verbError(VerbOutcome::kFailed, std::move(line), err);
}

}  // namespace service
