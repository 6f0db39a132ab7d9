// The Windows Service Control Manager: connecting, opening a service,
// querying its state, process and start type, starting and stopping it,
// reading and writing its failure actions; and the service runner that
// hands the process to the SCM dispatcher. Elsewhere than Windows every
// operation reports that no service manager is available.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/installable.h"
#include "platform/os_error.h"

namespace platform {

// SCM state codes (SERVICE_STOPPED .. SERVICE_PAUSED).
enum : std::uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

// Control codes and accepted-control bits.
enum : std::uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
  kAcceptStop = 1,
  kAcceptPauseContinue = 2,
  kAcceptShutdown = 4,
};

// Start types (SERVICE_BOOT_START .. SERVICE_DISABLED).
enum : std::uint32_t {
  kStartBoot = 0,
  kStartSystem = 1,
  kStartAuto = 2,
  kStartDemand = 3,
  kStartDisabled = 4,
};

struct StartType {
  std::uint32_t type = kStartDemand;
  bool delayed = false;  // an automatic start that waits until the others are done
  bool operator==(const StartType&) const = default;
};

// A service's state and, while it has one, its process.
struct ProcessStatus {
  std::uint32_t state = 0;
  std::uint32_t process_id = 0;  // 0: no process
  // The process hosts other services as well (SERVICE_WIN32_SHARE_PROCESS).
  bool shared_process = false;
};

struct FailureAction {
  std::uint32_t type = 0;      // SC_ACTION_NONE 0, RESTART 1, REBOOT 2, RUN_COMMAND 3
  std::uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};

struct FailureActions {
  std::uint32_t reset_period_seconds = 0;
  std::vector<FailureAction> actions;
};

// An open service; closing happens when it is destroyed.
class ScmService {
 public:
  virtual ~ScmService() = default;
  virtual Result<std::uint32_t> QueryState() = 0;
  virtual OsError Start() = 0;  // StartServiceW without arguments
  virtual OsError Stop() = 0;   // ControlService(SERVICE_CONTROL_STOP)
  virtual Result<FailureActions> QueryFailureActions() = 0;
  virtual OsError SetFailureActions(const FailureActions& actions) = 0;
  // The command line the service is registered with (its binary path and
  // arguments, as the SCM stores them). Not every SCM can tell.
  virtual Result<std::string> QueryCommandLine();
  // Changes the start type only (SERVICE_AUTO_START 2, SERVICE_DEMAND_START
  // 3, SERVICE_DISABLED 4); everything else of the service stays. Not every
  // SCM can.
  virtual OsError SetStartType(std::uint32_t start_type);
  // The state with the service's process id (QueryServiceStatusEx). By
  // default the state alone, with no process.
  virtual Result<ProcessStatus> QueryProcessStatus();
  // How the service is started, the delayed automatic start included. Not
  // every SCM can tell.
  virtual Result<StartType> QueryStartType();
};

// A connection to the SCM of this computer; closed when destroyed. Destroy
// the services opened through it first.
class ScmConnection {
 public:
  virtual ~ScmConnection() = default;
  virtual Result<std::unique_ptr<ScmService>> OpenService(const std::string& name) = 0;
};

class ServiceHandler;

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  virtual Result<std::unique_ptr<ScmConnection>> Connect() = 0;
  // A connection for reading only: services opened through it can be
  // queried (state, command line, start type) but not controlled, which
  // any local user may do. By default the same as Connect.
  virtual Result<std::unique_ptr<ScmConnection>> ConnectToQuery() { return Connect(); }
  // Runs the service dispatcher (see RunAsService below).
  virtual OsError Dispatch(const std::string& name, ServiceHandler& handler);
};

// The system's own SCM (the real one), whatever is installed.
ServiceControlManager& SystemServiceControlManager();
// The process-wide SCM: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<ServiceControlManager> ServiceControlManagerFacility{SystemServiceControlManager};
inline ServiceControlManager& GetServiceControlManager() { return ServiceControlManagerFacility.Get(); }

// ---- The service runner ----

struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t accepts = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ControlRequest {
  std::uint32_t control = 0;
  std::uint32_t event_type = 0;
  std::uintptr_t event_data = 0;
  ServiceStatus current;  // the status last reported, for Interrogate
};

// Where control requests arrive, in order.
class ControlRequests {
 public:
  virtual ~ControlRequests() = default;
  // Blocks until the next request.
  virtual ControlRequest Next() = 0;
  // Puts a request at the end of the queue from inside the service (a task
  // that needs the handler to look at the service's own state); the SCM's
  // requests keep their order around it.
  virtual void Post(const ControlRequest& request) = 0;
};

// Where status reports go; each becomes one SetServiceStatus.
class StatusReports {
 public:
  virtual ~StatusReports() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  struct Exit {
    bool service_specific = false;
    std::uint32_t code = 0;
  };
  // Runs the service until it returns; the runner then reports the stopped
  // state with the returned exit code. `args` are the service's name followed
  // by the arguments it was started with.
  virtual Exit Execute(const std::vector<std::string>& args, ControlRequests& requests,
                       StatusReports& changes) = 0;
};

// Hands the process to the SCM dispatcher as the service `name` and returns
// when the service has stopped, or at once with an error when the process was
// not started by the SCM (1063 on Windows). Goes through the installed
// ServiceControlManager, so a test can stand in for the dispatcher.
OsError RunAsService(const std::string& name, ServiceHandler& handler);
// The system's own dispatcher.
OsError SystemRunAsService(const std::string& name, ServiceHandler& handler);

}  // namespace platform
