// The service host: runs the process as the Windows service
// "KestrelhausManager", answers the SCM's control requests, and starts the
// manager's long-running routines under supervision. It records its start,
// stop and crashes in the Windows Event Log besides the log file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/exec/with/with.h"
#include "lib/fmt/fmt.h"
#include "platform/scm.h"
#include "src/communication/communication.h"
#include "src/conf/conf.h"
#include "src/monitor/monitor.h"
#include "src/service/manager/manager_windows.h"

namespace service {

// How an administrative verb that did not end well ended: it failed (the
// action was not carried out, or not completely), or it was carried out and
// only its report to the agent service failed.
enum class VerbOutcome { kFailed, kNotReported };

// The error of an administrative verb: its outcome and one line for the
// operator saying what happened (without the verb's name). It carries the
// cause, whose message and printed form it keeps, so that the cause's own
// checks (As on Cause()) still work.
class VerbError final : public lib::errors::Value {
 public:
  VerbError(VerbOutcome outcome, std::string line, lib::errors::Error cause)
      : outcome_(outcome), line_(std::move(line)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  void Format(lib::fmt::State& state) const override { cause_.Format(state); }
  VerbOutcome Outcome() const { return outcome_; }
  const std::string& Line() const { return line_; }
  const lib::errors::Error& Cause() const { return cause_; }

 private:
  VerbOutcome outcome_;
  std::string line_;
  lib::errors::Error cause_;
};

class Service {
 public:
  virtual ~Service() = default;
  // Runs the process as the service until the SCM has stopped it; `name` is
  // the agent core service to guard.
  virtual void RunService(const std::string& name) = 0;
  // The "stopservice" verb: signals the stop event of the running service.
  // None when the action was carried out and reported; otherwise a
  // VerbError (a caller who is not an elevated administrator included).
  virtual lib::errors::Error SetNamedEvent() = 0;
  // The "disableservice" (true) and "enableservice" (false) verbs; results
  // as SetNamedEvent's.
  virtual lib::errors::Error SetServiceStartupType(bool isDisabled) = 0;
};

class serviceImpl final : public Service, public platform::ServiceHandler {
 public:
  serviceImpl() = default;
  // For the process's argument list as the entry holds it (the verb at
  // position 1, then the log and the configuration file): where the service
  // and the verbs find their configuration.
  explicit serviceImpl(std::vector<std::string> processArgs) : args(std::move(processArgs)) {}
  // Its tasks' threads made by `startThread` (tests).
  explicit serviceImpl(lib::exec::with::ThreadStarter startThread) : tasks(std::move(startThread)) {}
  // Joins what is left of its tasks; then its stop no longer applies to sends.
  ~serviceImpl() override;
  serviceImpl(const serviceImpl&) = delete;
  serviceImpl& operator=(const serviceImpl&) = delete;

  void RunService(const std::string& name) override;
  lib::errors::Error SetNamedEvent() override;
  lib::errors::Error SetServiceStartupType(bool isDisabled) override;

  // Called by the service runner once the SCM has started the service.
  Exit Execute(const std::vector<std::string>& args, platform::ControlRequests& r,
               platform::StatusReports& changes) override;

  // The main routine: loads the configuration, starts the monitors on tasks
  // of their own and returns (its task ends; the monitors run until the
  // service stops). A stop that comes while it loads the configuration
  // leaves the monitors unstarted.
  void execute(std::stop_token stop);
  // Starts `monitor` on a task of its own, under supervision: a fault is
  // logged, the monitor's own claim of the in-progress flag given back (a
  // claim of the other monitor stays), and the loop run once more.
  void startMonitor(std::shared_ptr<monitor::Monitor> monitor, const char* routine, const char* fallbackTransaction,
                    const char* crashMessage);

  // One Event Log entry under the source `svcName`; dropped when the source
  // cannot be opened.
  void log(const std::string& svcName, std::uint32_t errorCode, const std::string& message);

  // The service control adapter the host owns and hands to both monitors.
  manager::Manager& Adapter() { return *serviceManager; }

  // What a task start that failed means: a refusal because the service is
  // stopping is nothing; any other failure is logged as an Error and ends
  // the service with a non-zero exit code, so that the SCM's recovery
  // actions start it again (a service without its monitor or its stop event
  // must not run on quietly). Callable from any task.
  void started(const char* routine, const lib::errors::Error& err);

 private:
  // True once a task could not start (under requestsMu).
  bool startFailed();

  // The queue Execute takes requests from, while it does, so that a failed
  // start in another task can wake it; cleared before Execute returns, when
  // the runner's queue may go.
  std::mutex requestsMu;
  platform::ControlRequests* requests = nullptr;
  bool taskNotStarted = false;

  const std::vector<std::string> args;
  // Made with the host, so that the monitors of every run share its flag;
  // it outlives the monitors' tasks (joined before the fields go).
  const std::unique_ptr<manager::Manager> serviceManager = manager::GetManager();
  // Shared with their tasks, which keep them alive even if the main routine
  // runs again and replaces them.
  std::shared_ptr<monitor::Monitor> serviceMonitor;
  std::shared_ptr<monitor::Monitor> healthMonitor;
  // The HTTP clients of this run: every sender of the run (both monitors')
  // shares them, a main routine that runs again included.
  const std::shared_ptr<communication::Clients> clients = communication::NewClients();
  std::string name;
  // The owner of every task of a run: the main routine, the tamper
  // protection and what they start. Stop asks them to stop; RunService
  // joins them once the SCM has the service stopped, and the destructor
  // joins whatever is left, before the fields above go.
  lib::exec::with::Supervisor tasks;
};

// The configuration as the main routine and the verbs use it
// (utility::LoadConfiguration under "main": a failed read logged with
// "Config_Error", the proxy settled); the record comes back in any case.
extern std::function<conf::Config()> initConfig;

// Where the main routine gets its two monitors, given the host's adapter and
// a sender of their own (GetServiceMonitor and GetHealthMonitor unless
// another routine stands in).
using MonitorFactory = std::function<std::shared_ptr<monitor::Monitor>(
    manager::Manager& manager, std::shared_ptr<communication::Service> sender)>;
extern MonitorFactory newServiceMonitor;
extern MonitorFactory newHealthMonitor;

// The tamper-protection routine: settles the recovery actions of the
// manager's own service, then starts the stop-event task under `tasks`,
// hands the start's result to `started`, and returns. The stop-event task
// waits on the event until it is signalled or the service stops.
void setAgentTamperProtection(lib::exec::with::Supervisor& tasks,
                              const std::function<void(const lib::errors::Error&)>& started);

// The service-specific exit code of a service that ended because one of its
// tasks could not start.
inline constexpr std::uint32_t kExitTaskNotStarted = 1;

}  // namespace service
