// Operating-system chores of the tamper protection: the SCM recovery actions
// of the manager's own service and its non-crash failure flag; the stop
// event that the service waits on and the "stopservice" verb signals; the
// startup type changed between an open and a locked service descriptor; the
// test for an elevated administrator. sc.exe is always run by its absolute
// path in the system directory, its arguments given one by one.
//
//   utility::SetServiceRecoveryOptions();             // failures logged and returned
//   utility::StopServiceNamedEvent(kStopEventName, kManagerServiceName);   // blocks until signalled
//   auto [isAdmin, err] = utility::IsAdminInvoked();
//
// Each failure is logged once here and returned; nothing is retried, except
// taking the stop event's name back from an object that another made first.
// Whose the object under the stop event's name is, is told by one rule
// (foreignStopEvent) for the waiting service and the signalling verb alike.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "lib/errors/errors.h"
#include "platform/kernel_event.h"

namespace utility {

inline constexpr const char* kManagerServiceName = KM_PRODUCT_NAME;
inline constexpr const char* kStopEventName = "Global\\Stop" KM_PRODUCT_NAME;

// Applied first by a startup-type change, so that the type may be changed.
inline constexpr const char* kOpenServiceDescriptor =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
// Applied after it: administrators may start the service and rewrite its
// permissions, but not stop, pause, reconfigure or delete it.
inline constexpr const char* kLockedServiceDescriptor =
    "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)"
    "(A;;CCLCSWLOCRRCRPWDWO;;;BA)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

// Three restart actions 60 s apart, a failure-count reset period of 300 s,
// and the non-crash failure flag, for KestrelhausManager; what is in place
// already is left alone.
lib::errors::Error SetServiceRecoveryOptions();

// Creates the event `eventName` (DACL: LocalSystem and Administrators only),
// waits on it once without a time limit and then stops `serviceName` with
// `sc stop`. Returns after the stop request, at the first error, or (with no
// error) as soon as `stop` is requested. A name that another holds
// (foreignStopEvent: another's event, or an object of another type) is
// reported once and never waited on; its handle is closed, and the creation
// tried again every minute until the event is the manager's own.
lib::errors::Error StopServiceNamedEvent(const std::string& eventName, const std::string& serviceName,
                                         const std::stop_token& stop = {});

inline constexpr const char* kLocalSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// Why an existing event with `security` is not to be trusted with the
// manager's stop, every finding joined by "; ": empty when its owner is
// LocalSystem, Administrators or `ownOwner` (the owner the manager's own
// objects get; LocalSystem's is one of the two) and its DACL lets no one
// but LocalSystem and Administrators in (denying entries aside; an empty
// DACL lets no one in at all).
std::string squatReason(const platform::EventSecurity& security, const std::string& ownOwner);

// Why the object under the stop event's name is not the manager's own event,
// as creating or opening it left it (`os` its failure, `event` what was
// opened, null on a failure): an object of another type, one that denies
// this process access, or an event that existed already and whose owner and
// DACL cannot be read or fail squatReason against this process's default
// owner. Empty for the manager's own event, one just created, and any other
// failure (the caller reports that one).
std::string foreignStopEvent(const platform::OsError& os, platform::KernelEvent* event);

// SetNamedEvent's error when the event under the name is not the manager's
// own: nothing was signalled, and nothing was stopped.
class ForeignStopEventError final : public lib::errors::Value {
 public:
  ForeignStopEventError(std::string eventName, std::string reason)
      : eventName_(std::move(eventName)), reason_(std::move(reason)) {}
  std::string Message() const override;
  const std::string& Reason() const { return reason_; }

 private:
  std::string eventName_;
  std::string reason_;
};

// Runs `sc stop <service>`: its standard output, and an error when sc.exe
// cannot be started or ends with a non-zero exit status.
lib::errors::Result<std::string> StopWindowsService(const std::string& service);

// Opens the existing event `eventName` and sets it, when it is the manager's
// own (foreignStopEvent); another's is left alone: a ForeignStopEventError.
lib::errors::Error SetNamedEvent(const std::string& eventName);

// Open descriptor, `sc config <service> start= disabled|delayed-auto`,
// locked descriptor, in that order; entries under `transactionID`. Once the
// open descriptor is on, the locked one is put back on every way out.
// The value tells whether the startup type was changed: it can be true with
// an error, when the locked descriptor could not be put back.
lib::errors::Result<bool> SetServiceStartupType(const std::string& transactionID, const std::string& service,
                                                bool isDisabled);

// Runs `sc sdset <service> <sddlString>`; an error when it cannot start or
// exits non-zero. Logs nothing.
lib::errors::Error setSDDLString(const std::string& service, const std::string& sddlString);

// Whether the caller's effective token holds the Administrators group as an
// enabled member (an unelevated administrator's does not).
lib::errors::Result<bool> IsAdminInvoked();

// Runs the system tool `tool` ("sc.exe", from the system directory, never
// through the search path) with `args`: its standard output, and an error
// when it cannot be found or started, or ends with a non-zero exit status
// ("exit status N"), which comes with the output all the same.
lib::errors::Result<std::string> runSystemTool(const std::string& tool, const std::vector<std::string>& args);

}  // namespace utility
