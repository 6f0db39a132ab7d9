// The tamper protection's operating-system steps, over the platform's SCM,
// kernel events, security and process runner.
#include <memory>

#include "lib/fmt/fmt.h"
#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "platform/clock.h"
#include "platform/kernel_event.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "src/eventlog/eventlog.h"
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

// Between two tries to take the stop event's name from another's event.
constexpr lib::timeutil::Duration kStopEventRetry = lib::timeutil::Minute;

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

// Creates the stop event, or opens the one of that name that exists already.
// `squatter` tells why what holds the name is not the manager's own event
// (empty when it is); then `event` is empty. Failures of the creation itself
// are logged and returned.
Error createStopEvent(const std::string& eventName, std::unique_ptr<platform::KernelEvent>& event,
                      std::string& squatter) {
  logger::Log& log = logger::Get();
  auto [created, os] = platform::GetKernelEvents().CreateProtected(eventName);
  event = std::move(created.event);
  const platform::ProtectedEventStep failedAt = created.failed_at;
  // Only the creation itself meets the name's holder.
  squatter = !os || failedAt == platform::ProtectedEventStep::kCreate ? foreignStopEvent(os, event.get()) : "";
  if (!squatter.empty()) {
    event.reset();
    return Error();
  }
  if (Error err = lib::errors::FromOs(std::move(os))) {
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
  return Error();
}

// Puts the locked descriptor back on a service that carries the open one:
// through Relock(), whose failure is logged and returned, or else when it
// goes out of scope (a fault on the way).
class relockGuard {
 public:
  relockGuard(logger::Log& log, const std::string& transactionID, const std::string& service)
      : log_(log), transactionID_(transactionID), service_(service) {}
  ~relockGuard() {
    // Relock logs its own failure; a destructor has no one to return it to.
    if (!done_) base::Ignore(Relock());
  }
  relockGuard(const relockGuard&) = delete;
  relockGuard& operator=(const relockGuard&) = delete;

  Error Relock() {
    done_ = true;
    Error err = setSDDLString(service_, kLockedServiceDescriptor);
    if (err) {
      log_.Error(transactionID_, "ErrFailedToSetSecurityDescriptor",
                 "Failed to reset %s service security descriptor. Error: %+v", service_, err);
    }
    return err;
  }

 private:
  logger::Log& log_;
  const std::string& transactionID_;
  const std::string& service_;
  bool done_ = false;
};


}  // namespace

lib::errors::Result<std::string> runSystemTool(const std::string& tool, const std::vector<std::string>& args) {
  platform::ProcessRunner& runner = platform::GetProcessRunner();
  auto [path, find_os] = runner.SystemToolPath(tool);
  if (find_os) return lib::errors::FromPath("find", tool, std::move(find_os));
  auto [out, run_os] = runner.Run(path, args);
  if (run_os) return lib::errors::FromPath("start", path, std::move(run_os));
  if (out.exit_code != 0) return {std::move(out.output), lib::errors::Errorf("exit status %d", out.exit_code)};
  return std::move(out.output);
}

Error SetServiceRecoveryOptions() {
  logger::Log& log = logger::Get();
  log.Info(kUtilityTransaction, "Setting Recovery for " KM_PRODUCT_NAME " Service");

  // The service handle goes before the connection, on every way out.
  auto [scm, connect_err] = lib::errors::FromOs(platform::GetServiceControlManager().Connect());
  if (Error err = connect_err) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Service Manager loading failed. Error: %+v", err);
    return err;
  }
  auto [service, open_err] = lib::errors::FromOs(scm->OpenService(kManagerServiceName));
  if (Error err = open_err) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Open Service failed. Error: %+v", err);
    return err;
  }
  // The actions and the reset period come in one record.
  auto [current, query_err] = lib::errors::FromOs(service->QueryFailureActions());
  if (Error err = query_err) {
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
  if (Error err = runSystemTool(kScTool, {"failureflag", kManagerServiceName, "1"}).error()) {
    log.Error(kUtilityTransaction, kRecoveryCode, "Failed to set Recovery on non crash failure. Error: %+v", err);
    return err;
  }
  return Error();
}

Error StopServiceNamedEvent(const std::string& eventName, const std::string& serviceName,
                            const std::stop_token& stop) {
  logger::Log& log = logger::Get();
  log.Info(kUtilityTransaction, "Creating named event %s with infinite wait.", eventName);

  // An event of that name that someone else made first is never waited on:
  // whoever holds it could stop the manager. Its handle is closed, and the
  // manager tries again until the name is free and the event is its own.
  std::unique_ptr<platform::KernelEvent> event;
  bool squatReported = false;
  for (;;) {
    std::string squatter;
    if (Error err = createStopEvent(eventName, event, squatter)) return err;
    if (squatter.empty()) break;
    if (!squatReported) {
      eventlog::Error(log, kUtilityTransaction, eventlog::kStopEventRefused, "ErrFailedToCreateNamedEvent",
                      lib::fmt::Sprintf("Named event %s exists already and is not the manager's own (%s). Not "
                                        "waiting on it; trying again every minute.",
                                        eventName, squatter));
      squatReported = true;
    }
    // The one wait between two tries; a stop ends it at once.
    if (!platform::GetClock().Wait(kStopEventRetry.count(), stop)) return Error();
  }
  if (squatReported) log.Info(kUtilityTransaction, "Named event %s is the manager's own now.", eventName);

  // The handle (`event`) is closed on every way out from here.
  log.Info(kUtilityTransaction, "Waiting for named event %s to be signaled.", eventName);
  auto [signalled, wait_err] = lib::errors::FromOs(event->Wait(stop));
  if (Error err = wait_err) {
    log.Error(kUtilityTransaction, "ErrFailedToWaitForNamedEvent", "Waiting for named event %s failed. Error: %+v",
              eventName, err);
    return err;
  }
  if (!signalled) return Error();  // asked to stop: the service stops anyway

  log.Info(kUtilityTransaction, "Event is signaled stopping %s service", serviceName);
  if (Error err = StopWindowsService(serviceName).error()) {
    log.Error(kUtilityTransaction, "ErrFailedToStopService", "Failed to stop service %s. Error: %+v", serviceName,
              err);
    return err;
  }
  log.Info(kUtilityTransaction, "%s service stopped!", serviceName);
  return Error();
}

std::string squatReason(const platform::EventSecurity& security, const std::string& ownOwner) {
  const auto trusted = [](const std::string& sid) { return sid == kLocalSystemSid || sid == kAdministratorsSid; };
  std::string reasons;
  const auto add = [&reasons](const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; };
  if (!trusted(security.owner) && (security.owner.empty() || security.owner != ownOwner)) {
    add("owner " + (security.owner.empty() ? std::string("none") : security.owner));
  }
  if (!security.has_dacl) add("no DACL: everyone has access");
  for (const platform::AccessEntry& entry : security.dacl) {
    // Denying entries only take access away.
    if (entry.kind == platform::AccessEntry::Kind::kDenied) continue;
    if (entry.kind != platform::AccessEntry::Kind::kAllowed) {
      add("an access entry of another kind");
    } else if (!trusted(entry.sid)) {
      add("access for " + entry.sid);
    }
  }
  return reasons;
}

std::string foreignStopEvent(const platform::OsError& os, platform::KernelEvent* event) {
  if (os.kind == platform::OsError::Kind::kWrongType) {
    return lib::fmt::Sprintf("the name belongs to an object that is not an event: %s", os.message);
  }
  if (os.kind == platform::OsError::Kind::kPermissionDenied) {
    return lib::fmt::Sprintf("it denies the manager access: %s", os.message);
  }
  if (os || event == nullptr || !event->Existed()) return std::string();
  auto [security, read] = event->ReadSecurity();
  if (read) return lib::fmt::Sprintf("its owner and DACL cannot be read: %s", read.message);
  // What the manager's own account makes is its own (LocalSystem's: SY or
  // BA); when that cannot be told, only SY and BA count.
  auto [ownOwner, owner_os] = platform::GetSecurity().DefaultOwner();
  if (owner_os) ownOwner.clear();
  return squatReason(security, ownOwner);
}

std::string ForeignStopEventError::Message() const {
  return lib::fmt::Sprintf("named event %s is not the manager's own (%s)", eventName_, reason_);
}

lib::errors::Result<std::string> StopWindowsService(const std::string& service) {
  return runSystemTool(kScTool, {"stop", service});
}

Error SetNamedEvent(const std::string& eventName) {
  logger::Log& log = logger::Get();
  log.Debug(kUtilityTransaction, "Signaling %s named event", eventName);
  auto [event, open_os] = platform::GetKernelEvents().OpenForModify(eventName);
  // Whoever holds the name would get the signal, and the manager would not stop.
  if (const std::string squatter = foreignStopEvent(open_os, event.get()); !squatter.empty()) {
    eventlog::Error(log, kUtilityTransaction, eventlog::kStopEventRefused, "ErrFailedToSetNamedEvent",
                    lib::fmt::Sprintf("Named event %s is not the manager's own (%s). Not signalling it.", eventName,
                                      squatter));
    return Error(std::make_shared<ForeignStopEventError>(eventName, squatter));
  }
  if (Error err = lib::errors::FromOs(std::move(open_os))) {
    log.Error(kUtilityTransaction, "ErrFailedToOpenNamedEvent", "Failed to open named event %s. Error: %+v",
              eventName, err);
    return err;
  }
  if (Error err = lib::errors::FromOs(event->Set())) {
    log.Error(kUtilityTransaction, "ErrFailedToSetNamedEvent", "Failed to set named event %s. Error: %+v", eventName,
              err);
    return err;
  }
  log.Info(kUtilityTransaction, "Stopping " KM_PRODUCT_NAME " service!");
  return Error();
}

lib::errors::Result<bool> SetServiceStartupType(const std::string& transactionID, const std::string& service,
                                                bool isDisabled) {
  logger::Log& log = logger::Get();
  if (Error err = setSDDLString(service, kOpenServiceDescriptor)) return {false, err};

  // From here the locked descriptor goes back on every way out, a fault
  // included: the open one must never stay on the service.
  relockGuard relock(log, transactionID, service);

  const std::string startupType = isDisabled ? "disabled" : "delayed-auto";
  if (Error err = runSystemTool(kScTool, {"config", service, "start=", startupType}).error()) {
    log.Error(transactionID, "ErrSettingServiceStartup", "Failed to set %s service startup type. Error: %+v", service,
              err);
    base::Ignore(relock.Relock());  // a failure is logged there; the change's error is the one returned
    return {false, err};
  }
  if (Error err = relock.Relock()) return {true, err};
  log.Info(transactionID, "Startup Type set for %s service: %s", service, startupType);
  return true;
}

Error setSDDLString(const std::string& service, const std::string& sddlString) {
  return runSystemTool(kScTool, {"sdset", service, sddlString}).error();
}

lib::errors::Result<bool> IsAdminInvoked() {
  auto [member, err] = lib::errors::FromOs(platform::GetSecurity().IsAdministrator());
  if (err) return {false, err};
  return member;
}

}  // namespace utility
