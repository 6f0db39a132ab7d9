#include "src/service/service_windows.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/exec/with/with.h"
#include "lib/fmt/fmt.h"
#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "platform/event_log.h"
#include "platform/host.h"
#include "src/model/model.h"
#include "src/service/manager/manager_windows.h"
#include "src/utility/utils.h"

namespace service {
namespace {

namespace logger = lib::runtime::logger;
namespace with = lib::exec::with;

constexpr const char* kMainTransaction = "main";
constexpr std::uint32_t kEventInitializing = 101;
constexpr std::uint32_t kEventStarted = 102;
constexpr std::uint32_t kEventFailed = 103;
constexpr std::uint32_t kEventStopped = 110;
constexpr std::uint32_t kStopWaitHintMs = 2000;
constexpr auto kInterrogatePause = lib::timeutil::Millisecond * 100;

// Blocks the calling task for the life of the process.
[[noreturn]] void waitForever() {
  // Never destroyed: a condition variable must not be torn down at process
  // exit while tasks still wait on it.
  static auto* const mu = new std::mutex();
  static auto* const never = new std::condition_variable();
  std::unique_lock<std::mutex> lock(*mu);
  while (true) never->wait(lock);
}

conf::Config loadConfig() {
  auto [config, err] = conf::Initialize();
  if (err) {
    logger::Get().Error(kMainTransaction, "Config_Error",
                        "Config Initialization failed as unable to read configuration file : %s. Error: %+v",
                        conf::ConfigFilePath, err);
  }
  return config;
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
std::function<std::shared_ptr<monitor::Monitor>()> newServiceMonitor = [] {
  return std::shared_ptr<monitor::Monitor>(monitor::GetServiceMonitor());
};
std::function<std::shared_ptr<monitor::Monitor>()> newHealthMonitor = [] {
  return std::shared_ptr<monitor::Monitor>(monitor::GetHealthMonitor());
};

void serviceImpl::startMonitor(std::shared_ptr<monitor::Monitor> m, const char* routine,
                               const char* fallbackTransaction, const char* crashMessage) {
  const std::string guarded = name;
  std::thread([m, guarded, routine, fallbackTransaction, crashMessage] {
    with::Recover(
        routine, kMainTransaction, [&] { m->Track(newTransactionOr(fallbackTransaction), guarded); },
        [&](const std::string& transaction, const lib::errors::Error& fault) {
          logger::Get().Error(transaction, "Panic_Recovery", crashMessage, fault);
          manager::GetManager().SetInProgressStatus(false);
          m->Track(newTransactionOr(fallbackTransaction), guarded);
        });
  }).detach();
}

void serviceImpl::log(const std::string& svcName, std::uint32_t errorCode, const std::string& message) {
  platform::GetEventLog().ReportInfo(svcName, errorCode, message);
}

void serviceImpl::RunService(const std::string& svcName) {
  log(svcName, kEventInitializing, "Initializing Kestrelhaus Manager Service");
  name = svcName;
  if (platform::OsError os = platform::RunAsService(kServiceName, *this)) {
    log(svcName, kEventFailed,
        lib::fmt::Sprintf("Failed to Start Kestrelhaus Manager Service with Error :: %+v",
                          lib::errors::FromOs(std::move(os))));
  }
}

platform::ServiceHandler::Exit serviceImpl::Execute(const std::vector<std::string>&, platform::ControlRequests& r,
                                                    platform::StatusReports& changes) {
  changes.Report({platform::kServiceStartPending, 0, 0, 0});

  std::thread([this] {
    with::Recover(
        "Kestrelhaus manager service", kMainTransaction, [this] { execute(); },
        [this](const std::string&, const lib::errors::Error&) { execute(); });
  }).detach();

  changes.Report({platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0});
  log(kServiceName, kEventStarted, "Kestrelhaus Manager Service Started");

  std::thread([] {
    with::Recover(
        "Setting Agent Tamper Protection", kMainTransaction, [] { setAgentTamperProtection(); },
        [](const std::string&, const lib::errors::Error&) { setAgentTamperProtection(); });
  }).detach();

  while (true) {
    const platform::ControlRequest request = r.Next();
    switch (request.control) {
      case platform::kControlStop:
      case platform::kControlShutdown:
        changes.Report({platform::kServiceStopPending, 0, 0, kStopWaitHintMs});
        logger::Get().Info(kMainTransaction, "Received Service Stopped of Shutdown command from service Manager");
        log(kServiceName, kEventStopped, "Kestrelhaus Manager Service Stopped");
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

void serviceImpl::execute() {
  try {
    logger::Log& log = logger::Get();
    log.Info(kMainTransaction, "Starting %s service tracking", name);
    conf::SetupPaths(platform::ProcessArguments());
    conf::Config config = initConfig();
    utility::ConfigureProxySetting(kMainTransaction, config);
    log.Info(kMainTransaction, "Using Configuration : %+v", config);
    serviceMonitor = newServiceMonitor();
    healthMonitor = newHealthMonitor();
    startMonitor(serviceMonitor, "Kestrelhaus service monitor", "serviceMonitor",
                 "Service Monitor crashed. Restarting : %+v");
    startMonitor(healthMonitor, "Kestrelhaus health monitor", "healthMonitor",
                 "Health Monitor crashed. Restarting : %+v");
  } catch (...) {
    // Recorded here, then on to the supervisor unchanged.
    this->log(kServiceName, kEventFailed, "Kestrelhaus Manager Service Crashed " + with::CurrentFaultText());
    throw;
  }
  waitForever();
}

}  // namespace service
