#include "src/service/service_windows.h"

#include "lib/exec/with/with.h"
#include "lib/fmt/fmt.h"
#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "platform/host.h"
#include "src/communication/communication.h"
#include "src/eventlog/eventlog.h"
#include "src/model/model.h"
#include "src/service/manager/manager_windows.h"
#include "src/utility/utils.h"
#include "src/utility/utils_windows.h"

namespace service {
namespace {

namespace logger = lib::runtime::logger;
namespace with = lib::exec::with;

constexpr const char* kMainTransaction = "main";
constexpr std::uint32_t kStopWaitHintMs = 2000;
constexpr auto kInterrogatePause = lib::timeutil::Millisecond * 100;

conf::Config loadConfig() {
  // A file that cannot be read is logged there; the record as far as it was
  // read (the defaults at least) serves.
  auto loaded = utility::LoadConfiguration(kMainTransaction, &logger::Get(), utility::OnUnreadable::kGoOn);
  base::Ignore(loaded);
  return std::move(loaded).value().config;
}

// A new transaction ID, or `fallback` (with an Error entry) when none can be made.
std::string newTransactionOr(const char* fallback) {
  auto [id, err] = model::NewTransactionID();
  if (!err) return id;
  logger::Get().Error(kMainTransaction, "TransactionID_Error",
                      "Failed to create new TransactionID, Error : %v . Defaulting to - %s", err, fallback);
  return fallback;
}

}  // namespace

std::function<conf::Config()> initConfig = loadConfig;
MonitorFactory newServiceMonitor = [](manager::Manager& m, std::shared_ptr<communication::Service> sender) {
  return std::shared_ptr<monitor::Monitor>(monitor::GetServiceMonitor(m, std::move(sender)));
};
MonitorFactory newHealthMonitor = [](manager::Manager& m, std::shared_ptr<communication::Service> sender) {
  return std::shared_ptr<monitor::Monitor>(monitor::GetHealthMonitor(m, std::move(sender)));
};

void serviceImpl::startMonitor(std::shared_ptr<monitor::Monitor> m, const char* routine,
                               const char* fallbackTransaction, const char* crashMessage) {
  const std::string guarded = name;
  const lib::errors::Error err = tasks.Start(
      routine, kMainTransaction,
      [m, guarded, fallbackTransaction](std::stop_token stop) {
        m->Track(newTransactionOr(fallbackTransaction), guarded, stop);
      },
      [this, m, crashMessage](const std::string& transaction, const lib::errors::Error& fault) {
        logger::Get().Error(transaction, "Panic_Recovery", crashMessage, fault);
        serviceManager->ReleaseInProgress(m.get());
      });
  started(routine, err);
}

serviceImpl::~serviceImpl() {
  tasks.Stop();
  communication::SetStopToken({});
}

void serviceImpl::started(const char* routine, const lib::errors::Error& err) {
  if (!err || err.Get() == with::ErrStopping.Get()) return;
  logger::Get().Error(
      kMainTransaction, "Operation_Error",
      "Failed to start the task %s: the service ends so that its recovery actions start it again. Error: %v", routine,
      err);
  std::lock_guard<std::mutex> lock(requestsMu);
  taskNotStarted = true;
  // The code of the wake-up is none the SCM sends; Execute looks at the flag.
  if (requests != nullptr) requests->Post({0, 0, 0, {}});
}

bool serviceImpl::startFailed() {
  std::lock_guard<std::mutex> lock(requestsMu);
  return taskNotStarted;
}

void serviceImpl::log(const std::string& svcName, std::uint32_t errorCode, const std::string& message) {
  // Of the type its ID has (103 is an error); dropped when it cannot be written.
  eventlog::RaiseUnder(svcName, errorCode, message);
}

void serviceImpl::RunService(const std::string& svcName) {
  log(svcName, eventlog::kServiceInitializing, "Initializing Kestrelhaus Manager Service");
  name = svcName;
  if (platform::OsError os = platform::RunAsService(utility::kManagerServiceName, *this)) {
    log(svcName, eventlog::kServiceFailed,
        lib::fmt::Sprintf("Failed to Start Kestrelhaus Manager Service with Error :: %+v",
                          lib::errors::FromOs(std::move(os))));
    return;
  }
  // The SCM has the service stopped: the tasks were asked to stop with the
  // Stop control. A monitor in the middle of a restart finishes it first.
  tasks.Stop();
}

platform::ServiceHandler::Exit serviceImpl::Execute(const std::vector<std::string>&, platform::ControlRequests& r,
                                                    platform::StatusReports& changes) {
  {
    std::lock_guard<std::mutex> lock(requestsMu);
    requests = &r;
  }
  // The runner's queue goes once Execute has returned: no task posts to it then.
  struct Forget {
    serviceImpl& host;
    ~Forget() {
      std::lock_guard<std::mutex> lock(host.requestsMu);
      host.requests = nullptr;
    }
  } forget{*this};

  changes.Report({platform::kServiceStartPending, 0, 0, 0});

  // A send under way when the service stops is cut short.
  communication::SetStopToken(tasks.Token());

  // A failed start, here or in another task, ends the service at once.
  auto endForFailedStart = [&]() -> Exit {
    changes.Report({platform::kServiceStopPending, 0, 0, kStopWaitHintMs});
    tasks.RequestStop();
    return {true, kExitTaskNotStarted};
  };

  // After a fault the main routine runs once more, with no entry of its own.
  started("Kestrelhaus manager service",
          tasks.Start("Kestrelhaus manager service", kMainTransaction, [this](std::stop_token stop) {
            execute(stop);
          }));
  if (startFailed()) return endForFailedStart();

  changes.Report({platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0});
  log(utility::kManagerServiceName, eventlog::kServiceStarted, "Kestrelhaus Manager Service Started");

  auto stopEventStarted = [this](const lib::errors::Error& err) { started("StopServiceNamedEvent", err); };
  started("Setting Agent Tamper Protection",
          tasks.Start("Setting Agent Tamper Protection", kMainTransaction,
                      [this, stopEventStarted](std::stop_token) { setAgentTamperProtection(tasks, stopEventStarted); }));

  while (true) {
    if (startFailed()) return endForFailedStart();
    const platform::ControlRequest request = r.Next();
    switch (request.control) {
      case platform::kControlStop:
      case platform::kControlShutdown:
        changes.Report({platform::kServiceStopPending, 0, 0, kStopWaitHintMs});
        tasks.RequestStop();  // wakes every waiting task and cuts sends short; RunService joins them
        logger::Get().Info(kMainTransaction, "Received Service Stopped of Shutdown command from service Manager");
        log(utility::kManagerServiceName, eventlog::kServiceStopped, "Kestrelhaus Manager Service Stopped");
        changes.Report({platform::kServiceStopPending, 0, 0, 0});
        return {false, 0};
      case platform::kControlInterrogate:
        changes.Report(request.current);
        lib::timeutil::Sleep(kInterrogatePause);
        changes.Report(request.current);
        break;
      default:
        break;
    }
  }
}

void serviceImpl::execute(std::stop_token stop) {
  try {
    logger::Log& log = logger::Get();
    log.Info(kMainTransaction, "Starting %s service tracking", name);
    conf::SetupPaths(args);
    conf::Config config = initConfig();
    log.Info(kMainTransaction, "Using Configuration : %+v", config);
    if (stop.stop_requested()) return;  // stopped while it loaded
    serviceMonitor = newServiceMonitor(*serviceManager, communication::GetService(clients));
    healthMonitor = newHealthMonitor(*serviceManager, communication::GetService(clients));
    startMonitor(serviceMonitor, "Kestrelhaus service monitor", "serviceMonitor",
                 "Service Monitor crashed. Restarting : %+v");
    startMonitor(healthMonitor, "Kestrelhaus health monitor", "healthMonitor",
                 "Health Monitor crashed. Restarting : %+v");
  } catch (...) {
    // Recorded here, then on to the supervisor unchanged.
    this->log(utility::kManagerServiceName, eventlog::kServiceFailed, "Kestrelhaus Manager Service Crashed " + with::CurrentFaultText());
    throw;
  }
  // The monitors run on tasks of their own: nothing is left for this one, and
  // its thread goes now rather than wait out the process.
}

}  // namespace service
