// The tamper protection's operating-system steps, over the platform's SCM,
// kernel events, security and process runner.
#include <memory>

#include "lib/fmt/fmt.h"
#include "lib/runtime/logger/logger.h"
#include "platform/kernel_event.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "src/utility/utils_windows.h"

namespace utility {
namespace {

namespace logger = lib::runtime::logger;
using lib::errors::Error;

constexpr const char* kUtilityTransaction = "utility";
constexpr const char* kScTool = "sc.exe";

constexpr std::uint32_t kRestartAction = 1;  // SC_ACTION_RESTART
constexpr std::uint32_t kActionCount = 3;
constexpr std::uint32_t kActionDelayMs = 60 * 1000;
constexpr std::uint32_t kResetPeriodSeconds = 300;

constexpr const char* kRecoveryCode = "ErrFailedToSetServiceRecovery";

bool recoveryInPlace(const platform::FailureActions& current) {
  if (current.reset_period_seconds != kResetPeriodSeconds) return false;
  if (current.actions.size() != kActionCount) return false;
  for (const platform::FailureAction& action : current.actions) {
    if (action.type != kRestartAction || action.delay_ms != kActionDelayMs) return false;
  }
  return true;
}

platform::FailureActions desiredRecovery() {
  platform::FailureActions desired;
  desired.reset_period_seconds = kResetPeriodSeconds;
  desired.actions.assign(kActionCount, platform::FailureAction{kRestartAction, kActionDelayMs});
  return desired;
}

}  // namespace

std::pair<std::string, Error> runSystemTool(const std::string& tool, const std::vector<std::string>& args) {
  platform::ProcessRunner& runner = platform::GetProcessRunner();
  std::string path;
  if (platform::OsError os = runner.SystemToolPath(tool, path)) {
    return {std::string(), lib::errors::FromPath("find", tool, std::move(os))};
  }
  platform::ProcessOutput out;
  if (platform::OsError os = runner.Run(path, args, out)) {
    return {std::string(), lib::errors::FromPath("start", path, std::move(os))};
  }
  if (out.exit_code != 0) return {std::move(out.output), lib::errors::Errorf("exit status %d", out.exit_code)};
  return {std::move(out.output), Error()};
}

Error SetServiceRecoveryOptions() {
  logger::Log& log = logger::Get();
  log.Info(kUtilityTransaction, "Setting Recovery for KestrelhausManager Service");

  // The service handle goes before the connection, on every way out.
  std::unique_ptr<platform::ScmConnection> scm;
  if (Error err = lib::errors::FromOs(platform::GetServiceControlManager().Connect(scm))) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Service Manager loading failed. Error: %+v", err);
    return err;
  }
  std::unique_ptr<platform::ScmService> service;
  if (Error err = lib::errors::FromOs(scm->OpenService(kManagerServiceName, service))) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Open Service failed. Error: %+v", err);
    return err;
  }
  // The actions and the reset period come in one record.
  platform::FailureActions current;
  if (Error err = lib::errors::FromOs(service->QueryFailureActions(current))) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Failed to get existing Recovery Actions. Error: %+v", err);
    return err;
  }
  if (!recoveryInPlace(current)) {
    log.Info(kUtilityTransaction, "Changing Recovery Options..");
    if (Error err = lib::errors::FromOs(service->SetFailureActions(desiredRecovery()))) {
      log.Error(kUtilityTransaction, kRecoveryCode, "Failed to set Recovery Options and Reset Period. Error: %+v",
                err);
      return err;
    }
  }
  service.reset();
  scm.reset();

  auto [flag, queryErr] = runSystemTool(kScTool, {"qfailureflag", kManagerServiceName});
  if (queryErr) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Failed to get Recovery on non crash failure. Error: %+v",
              queryErr);
    return queryErr;
  }
  if (flag.find("TRUE") != std::string::npos) return Error();

  log.Info(kUtilityTransaction, "Setting Recovery on non crash failure flag..");
  if (Error err = runSystemTool(kScTool, {"failureflag", kManagerServiceName, "1"}).second) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Failed to set Recovery on non crash failure. Error: %+v", err);
    return err;
  }
  return Error();
}

Error StopServiceNamedEvent(const std::string& eventName, const std::string& serviceName) {
  logger::Log& log = logger::Get();
  log.Info(kUtilityTransaction, "Creating named event %s with infinite wait.", eventName);

  std::unique_ptr<platform::KernelEvent> event;
  platform::ProtectedEventStep failedAt = platform::ProtectedEventStep::kNone;
  if (Error err = lib::errors::FromOs(platform::GetKernelEvents().CreateProtected(eventName, event, failedAt))) {
    switch (failedAt) {
      case platform::ProtectedEventStep::kDescriptor:
        log.Error(kUtilityTransaction, "ErrFailedToCreateSecurityDescriptor",
                  "Failed to create security descriptor for named event. Error: %+v", err);
        break;
      case platform::ProtectedEventStep::kDacl:
        log.Error(kUtilityTransaction, "ErrFailedToCreateSecurityDescriptor",
                  "Failed to set DACL for security descriptor. Error: %+v", err);
        break;
      default:
        log.Error(kUtilityTransaction, "ErrFailedToCreateNamedEvent", "Failed to create named event %s. Error: %+v",
                  eventName, err);
        break;
    }
    return err;
  }

  // The handle (`event`) is closed on every way out from here.
  log.Info(kUtilityTransaction, "Waiting for named event %s to be signaled.", eventName);
  if (Error err = lib::errors::FromOs(event->Wait())) {
    log.Error(kUtilityTransaction, "ErrFailedToWaitForNamedEvent", "Waiting for named event %s failed. Error: %+v",
              eventName, err);
    return err;
  }

  log.Info(kUtilityTransaction, "Event is signaled stopping %s service", serviceName);
  if (Error err = StopWindowsService(serviceName).second) {
    log.Error(kUtilityTransaction, "ErrFailedToStopService", "Failed to stop service %s. Error: %+v", serviceName,
              err);
    return err;
  }
  log.Info(kUtilityTransaction, "%s service stopped!", serviceName);
  return Error();
}

std::pair<std::string, Error> StopWindowsService(const std::string& service) {
  return runSystemTool(kScTool, {"stop", service});
}

Error SetNamedEvent(const std::string& eventName) {
  logger::Log& log = logger::Get();
  log.Debug(kUtilityTransaction, "Signaling %s named event", eventName);
  std::unique_ptr<platform::KernelEvent> event;
  if (Error err = lib::errors::FromOs(platform::GetKernelEvents().OpenForModify(eventName, event))) {
    log.Error(kUtilityTransaction, "ErrFailedToOpenNamedEvent", "Failed to open named event %s. Error: %+v",
              eventName, err);
    return err;
  }
  if (Error err = lib::errors::FromOs(event->Set())) {
    log.Error(kUtilityTransaction, "ErrFailedToSetNamedEvent", "Failed to set named event %s. Error: %+v", eventName,
              err);
    return err;
  }
  log.Info(kUtilityTransaction, "Stopping KestrelhausManager service!");
  return Error();
}

Error SetServiceStartupType(const std::string& transactionID, const std::string& service, bool isDisabled) {
  logger::Log& log = logger::Get();
  if (Error err = setSDDLString(service, kOpenServiceDescriptor)) return err;

  const std::string startupType = isDisabled ? "disabled" : "delayed-auto";
  if (Error err = runSystemTool(kScTool, {"config", service, "start=", startupType}).second) {
    // The open descriptor stays on the service.
    log.Error(transactionID, "ErrSettingServiceStartup", "Failed to set %s service startup type. Error: %+v", service,
              err);
    return err;
  }
  if (Error err = setSDDLString(service, kLockedServiceDescriptor)) {
    log.Error(transactionID, "ErrFailedToSetSecurityDescriptor",
              "Failed to reset %s service security descriptor. Error: %+v", service, err);
    return err;
  }
  log.Info(transactionID, "Startup Type set for %s service: %s", service, startupType);
  return Error();
}

Error setSDDLString(const std::string& service, const std::string& sddlString) {
  return runSystemTool(kScTool, {"sdset", service, sddlString}).second;
}

std::pair<bool, Error> IsAdminInvoked() {
  bool member = false;
  if (Error err = lib::errors::FromOs(platform::GetSecurity().IsAdministrator(member))) return {false, err};
  return {member, Error()};
}

}  // namespace utility
