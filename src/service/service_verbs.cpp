// The administrative verbs, each in a short-lived process of its own: load
// the configuration, refuse to act for anyone but an elevated administrator,
// act, and report the action with the acting user to the agent service. The
// report goes out only after the action succeeded; a failed report does not
// undo the action.
#include <string>

#include "lib/fmt/fmt.h"
#include "lib/runtime/logger/logger.h"
#include "platform/host.h"
#include "src/eventlog/eventlog.h"
#include "src/notification/agent_notification.h"
#include "src/service/service_windows.h"
#include "src/utility/utils.h"
#include "src/utility/utils_windows.h"

namespace service {
namespace {

namespace logger = lib::runtime::logger;
using lib::errors::Error;

constexpr const char* kMainTransaction = "main";

// The common start of every verb: paths, configuration, proxy settings, the
// administrator test. `proceed` is false when the verb must stop here; the
// error is the administrator test's.
Error verbStart(conf::Config& config, bool& proceed) {
  proceed = false;
  conf::SetupPaths(platform::ProcessArguments());
  config = initConfig();
  utility::ConfigureProxySetting(kMainTransaction, config);
  auto [isAdmin, err] = utility::IsAdminInvoked();
  if (err) {
    logger::Get().Error(kMainTransaction, "ErrFailedToProcess", "Failed to check is admin invoked, error is %+v", err);
    return err;
  }
  if (!isAdmin) {
    logger::Get().Info(kMainTransaction, "Please invoke the command using Admin mode");
    return Error();
  }
  proceed = true;
  return Error();
}

// Records that `actionType` was carried out (a line and an Event Log entry)
// and reports it for the configuration's endpoint.
Error report(const conf::Config& config, const char* actionType) {
  eventlog::Info(logger::Get(), kMainTransaction, eventlog::kVerbCarriedOut,
                 lib::fmt::Sprintf("Administrative action %s carried out", actionType));
  if (Error err = notification::GetAgentNotificationService()->SendATPNotification(kMainTransaction, actionType,
                                                                                     config.EndPointID)) {
    logger::Get().Error(kMainTransaction, "ErrFailedToSetNamedEvent", "Failed to send notification, error is %+v",
                        err);
    return err;
  }
  return Error();
}

}  // namespace

Error serviceImpl::SetNamedEvent() {
  conf::Config config;
  bool proceed = false;
  if (Error err = verbStart(config, proceed); err || !proceed) return err;

  if (Error err = utility::SetNamedEvent(utility::kStopEventName)) {
    logger::Get().Error(kMainTransaction, "ErrFailedToSetNamedEvent", "Failed to set named event, error is %+v", err);
    return err;
  }
  return report(config, "Stop");
}

Error serviceImpl::SetServiceStartupType(bool isDisabled) {
  conf::Config config;
  bool proceed = false;
  if (Error err = verbStart(config, proceed); err || !proceed) return err;

  bool changed = false;
  Error err = utility::SetServiceStartupType(kMainTransaction, utility::kManagerServiceName, isDisabled, changed);
  if (err) {
    logger::Get().Error(kMainTransaction, "ErrSettingServiceStartup",
                        "Failed to set %s service startup type. Error: %+v", utility::kManagerServiceName, err);
    // A change that could not be locked afterwards happened all the same:
    // it is reported, and the verb still fails.
    if (!changed) return err;
  }
  Error reported = report(config, isDisabled ? "Disable" : "Enable");
  return err ? err : reported;
}

}  // namespace service
