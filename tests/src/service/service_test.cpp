#include "src/service/service_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/installable.h"
#include "lib/exec/with/with.h"
#include "platform/host.h"
#include "src/service/manager/manager_windows.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_kernel_event.h"
#include "tests/fakes/fake_random.h"
#include "tests/fakes/fake_scm.h"

namespace service_test {

using platform::ServiceStatus;

// Control requests that a test hands in.
class Requests final : public platform::ControlRequests {
 public:
  void Push(std::uint32_t control, ServiceStatus current = {}) { Post({control, 0, 0, current}); }
  void Post(const platform::ControlRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(request);
    }
    cv_.notify_all();
  }
  platform::ControlRequest Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    platform::ControlRequest r = queue_.front();
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::ControlRequest> queue_;
};

class Reports final : public platform::StatusReports {
 public:
  void Report(const ServiceStatus& status) override { reports.push_back(status); }
  std::vector<ServiceStatus> reports;
};

const ServiceStatus kRunning{platform::kServiceRunning, 5, 0, 0};

// A monitor that records each Track and faults as often as told; otherwise
// it keeps its task busy until the stop, as a real loop does. Told to, it
// claims the in-progress flag first and keeps the claim past a fault (as a
// loop that stored its claim would).
class FakeMonitor final : public monitor::Monitor {
 public:
  explicit FakeMonitor(int faults, bool claims = false) : faults_(faults), claims_(claims) {}
  // The adapter the host hands it.
  void Use(manager::Manager& adapter) { adapter_ = &adapter; }
  manager::Manager* Adapter() const { return adapter_; }
  void Track(const std::string& transactionID, const std::string& name, std::stop_token stop) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.emplace_back(transactionID, name);
      if (claims_) held_ = adapter_->ClaimInProgress(this);
      if (faults_ > 0) {
        --faults_;
        cv_.notify_all();
        throw std::runtime_error("loop exploded");
      }
    }
    cv_.notify_all();
    platform::GetClock().Wait(platform::kForever, stop);
    // Given back as the loop ends, while the host's adapter is still there.
    std::lock_guard<std::mutex> lock(mu_);
    held_.Release();
  }
  // Waits (on a condition) for `n` calls of Track.
  std::vector<std::pair<std::string, std::string>> WaitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int faults_;
  const bool claims_;
  manager::Manager* adapter_ = nullptr;
  manager::InProgressClaim held_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Every test ends its host by stopping it and joining its tasks: the host is
// the last member, so it goes first, before the fakes its tasks use.
class ServiceTest : public testing::Test {
 protected:
  ServiceTest()
      : events_installed_(platform::EventLogFacility, events_),
        clock_installed_(platform::ClockFacility, clock_),
        scm_installed_(platform::ServiceControlManagerFacility, scm_),
        kernel_installed_(platform::KernelEventsFacility, kernel_) {
    service::newServiceMonitor = [this](manager::Manager& adapter, std::shared_ptr<communication::Service>) {
      service_monitor_->Use(adapter);
      return service_monitor_;
    };
    service::newHealthMonitor = [this](manager::Manager& adapter, std::shared_ptr<communication::Service>) {
      health_monitor_->Use(adapter);
      return health_monitor_;
    };
    // The stop-event task fails to make its event and ends: on Windows it
    // would wait for it for the life of the process.
    kernel_.FailNextCreate(platform::ProtectedEventStep::kCreate, fakes::OsFailure(5));
  }
  ~ServiceTest() override {
    if (execute_.joinable()) Stop();
    host_.reset();
  }

  // The host with the guarded service's name set, as RunService leaves it
  // (on this platform the dispatcher fails at once: entries 101 and 103).
  service::serviceImpl* MakeHost(std::vector<std::string> args = {}) {
    host_ = std::make_unique<service::serviceImpl>(std::move(args));
    host_->RunService("Kestrelhaus");
    return host_.get();
  }
  // Runs Execute on a task of its own, as the service runner does.
  void StartExecute() {
    if (!host_) MakeHost();
    execute_ = std::thread([this] { exit_ = host_->Execute({}, requests_, changes_); });
  }
  // The SCM's Stop; returns when Execute has returned.
  void Stop() {
    requests_.Push(platform::kControlStop, kRunning);
    execute_.join();
  }

  // The host's own entries (101 to 110) after the two that RunService
  // wrote; the stop-event task's refusal of the fake's event (124) is not one.
  std::vector<fakes::EventEntry> HostEntries() {
    auto all = events_.Entries();
    std::vector<fakes::EventEntry> own;
    for (auto e = all.begin() + 2; e != all.end(); ++e) {
      if (e->id < 120) own.push_back(*e);
    }
    return own;
  }

  fakes::FakeEventLog events_;
  base::ScopedOverride<base::Installable<platform::EventLog>> events_installed_;
  fakes::FakeClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  fakes::FakeKernelEvents kernel_;
  base::ScopedOverride<base::Installable<platform::KernelEvents>> kernel_installed_;
  fakes::CaptureProcessLog log_;
  base::ScopedOverride<decltype(service::initConfig)> init_kept_{service::initConfig};
  base::ScopedOverride<decltype(service::newServiceMonitor)> service_monitor_kept_{service::newServiceMonitor};
  base::ScopedOverride<decltype(service::newHealthMonitor)> health_monitor_kept_{service::newHealthMonitor};
  std::shared_ptr<FakeMonitor> service_monitor_ = std::make_shared<FakeMonitor>(0);
  std::shared_ptr<FakeMonitor> health_monitor_ = std::make_shared<FakeMonitor>(0);
  Requests requests_;
  Reports changes_;
  platform::ServiceHandler::Exit exit_{};
  std::thread execute_;
  std::unique_ptr<service::serviceImpl> host_;
};

TEST_F(ServiceTest, RunServiceOutsideTheScmWritesEntries101And103) {
  service::serviceImpl host;
  host.RunService("Kestrelhaus");
  const auto entries = events_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (fakes::EventEntry{"Kestrelhaus", 101, "Initializing Kestrelhaus Manager Service"}));
  EXPECT_EQ(entries[1].source, "Kestrelhaus");
  EXPECT_EQ(entries[1].id, 103u);
  EXPECT_EQ(entries[1].type, platform::EventType::kError) << "a failure is an error entry";
  EXPECT_EQ(entries[1].message,
            "Failed to Start Kestrelhaus Manager Service with Error :: The service process could not connect to the "
            "service controller.");
  EXPECT_EQ(scm_.dispatches, 1);
}

TEST_F(ServiceTest, ExecuteReportsAnswersInterrogateAndStops) {
  service::serviceImpl* host = MakeHost();
  requests_.Push(platform::kControlInterrogate, kRunning);
  requests_.Push(platform::kControlPause, kRunning);  // not accepted: ignored
  requests_.Push(platform::kControlStop, kRunning);
  const auto exit = host->Execute({}, requests_, changes_);
  EXPECT_FALSE(exit.service_specific);
  EXPECT_EQ(exit.code, 0u);

  const std::vector<ServiceStatus> want = {
      {platform::kServiceStartPending, 0, 0, 0},
      kRunning,
      kRunning,  // Interrogate: the current status, twice
      kRunning,
      {platform::kServiceStopPending, 0, 0, 2000},
      {platform::kServiceStopPending, 0, 0, 0},
  };
  EXPECT_EQ(changes_.reports, want);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::int64_t>{100000000}));
  EXPECT_EQ(HostEntries(), (std::vector<fakes::EventEntry>{
                               {"KestrelhausManager", 102, "Kestrelhaus Manager Service Started"},
                               {"KestrelhausManager", 110, "Kestrelhaus Manager Service Stopped"},
                           }));
  const auto stop_lines = log_->Matching("Received Service Stopped of Shutdown command from service Manager");
  ASSERT_EQ(stop_lines.size(), 1u);
  EXPECT_NE(stop_lines[0].find(" main "), std::string::npos);
  // The main routine ran on its own task up to the stop.
  host_.reset();
  EXPECT_EQ(log_->Matching("Using Configuration : ").size(), 1u);
  EXPECT_EQ(log_->Matching("Starting Kestrelhaus service tracking").size(), 1u);
}

TEST_F(ServiceTest, ShutdownStopsLikeStop) {
  service::serviceImpl* host = MakeHost();
  requests_.Push(platform::kControlShutdown, kRunning);
  host->Execute({}, requests_, changes_);
  ASSERT_EQ(changes_.reports.size(), 4u);
  EXPECT_EQ(changes_.reports[2], (ServiceStatus{platform::kServiceStopPending, 0, 0, 2000}));
  EXPECT_EQ(changes_.reports[3], (ServiceStatus{platform::kServiceStopPending, 0, 0, 0}));
  EXPECT_EQ(HostEntries().back(), (fakes::EventEntry{"KestrelhausManager", 110, "Kestrelhaus Manager Service Stopped"}));
}

TEST_F(ServiceTest, AStopWhileTheConfigurationLoadsLeavesTheMonitorsUnstarted) {
  std::promise<void> loading;
  std::promise<void> loaded;
  std::shared_future<void> release = loaded.get_future().share();
  service::initConfig = [&] {
    loading.set_value();
    release.wait();
    return conf::Defaults();
  };
  std::thread releaser;
  {
    // A host on this stack frame, gone when the block ends: its tasks must be
    // done with it by then.
    service::serviceImpl host;
    host.RunService("Kestrelhaus");
    std::thread execute([&] { host.Execute({}, requests_, changes_); });
    loading.get_future().wait();
    requests_.Push(platform::kControlStop, kRunning);
    execute.join();  // stopped while the main routine still loads
    releaser = std::thread([&] { loaded.set_value(); });
  }  // the loading ends while the host goes
  releaser.join();
  ASSERT_EQ(changes_.reports.size(), 4u);
  EXPECT_EQ(changes_.reports[3], (ServiceStatus{platform::kServiceStopPending, 0, 0, 0}));
  EXPECT_EQ(log_->Matching("Using Configuration : ").size(), 1u);
  EXPECT_TRUE(service_monitor_->Calls().empty());
  EXPECT_TRUE(health_monitor_->Calls().empty());
}

TEST_F(ServiceTest, MainRoutineLogsTheConfigurationMaskedAndTheReadError) {
  service::initConfig = [] {
    conf::Config c = conf::Defaults();
    c.ProxySetting.IP = "127.0.0.1";
    c.ProxySetting.Port = 3128;
    c.ProxySetting.UserName = "proxyuser";
    c.ProxySetting.Password = lib::fmt::Secret("S3ntinel-Pw");
    c.ProxySetting.Protocol = "http";
    return c;
  };
  StartExecute();
  ASSERT_TRUE(log_->WaitFor("Using Configuration : "));
  Stop();
  const auto lines = log_->Matching("Using Configuration : ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ProxySetting:{IP:127.0.0.1 Port:3128 UserName:proxyuser Password:******** Protocol:http}"),
            std::string::npos)
      << lines[0];
  for (const std::string& line : log_->Lines()) EXPECT_EQ(line.find("S3ntinel-Pw"), std::string::npos);
}

TEST_F(ServiceTest, UnreadableConfigurationIsLoggedAndTheDefaultsUsed) {
  const std::string saved = conf::ConfigFilePath;
  // A command line without argument 3.
  MakeHost({"unit_tests", "Kestrelhaus"});
  StartExecute();
  ASSERT_TRUE(log_->WaitFor("Using Configuration : "));
  Stop();
  host_.reset();
  // No argument 3: the path is empty.
  const auto errors = log_->Matching("Config_Error Config Initialization failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR  Config_Error Config Initialization failed as unable to read configuration file : "
                           ". Error: JSONEmptyFilePath\n"),
            std::string::npos)
      << errors[0];
  conf::ConfigFilePath = saved;
}

TEST_F(ServiceTest, MainRoutineFaultIsRecordedRunOnceMoreThenItsTaskEnds) {
  std::atomic<int> loads{0};
  std::promise<void> second_load;
  service::initConfig = [&]() -> conf::Config {
    if (++loads == 2) second_load.set_value();
    throw std::runtime_error("config exploded");
  };
  {
    base::ScopedOverride runner(lib::exec::with::Log, lib::runtime::logger::Get());  // to see the runner finish
    StartExecute();
    second_load.get_future().wait();  // the one more run has begun: a stop no longer leaves it out
    Stop();
    host_.reset();
  }
  EXPECT_EQ(log_->Matching("handleRecovered : Routine Kestrelhaus manager service, error config exploded").size(), 1u);
  EXPECT_EQ(loads.load(), 2);

  const fakes::EventEntry crashed{"KestrelhausManager", 103, "Kestrelhaus Manager Service Crashed config exploded",
                                  platform::EventType::kError};
  const auto entries = HostEntries();
  ASSERT_EQ(entries.size(), 4u);
  // The main routine runs on its own task: its entries, "Started" (102) and
  // "Stopped" (110) may come in any order.
  auto count_id = [&](std::uint32_t id) {
    return std::count_if(entries.begin(), entries.end(), [&](const fakes::EventEntry& e) { return e.id == id; });
  };
  EXPECT_EQ(std::count(entries.begin(), entries.end(), crashed), 2);
  EXPECT_EQ(count_id(102), 1);
  EXPECT_EQ(count_id(110), 1);
  EXPECT_EQ(log_->Matching("Starting Kestrelhaus service tracking").size(), 2u);
  // The service kept answering: it reported running and stopped only on request.
  EXPECT_EQ(changes_.reports[1], kRunning);
  EXPECT_EQ(changes_.reports.size(), 4u);
}

TEST_F(ServiceTest, MainRoutineStartsBothMonitorsWithTransactionIds) {
  StartExecute();
  const auto service_calls = service_monitor_->WaitForCalls(1);
  const auto health_calls = health_monitor_->WaitForCalls(1);
  // Both share the host's one adapter, and with it one in-progress flag.
  EXPECT_EQ(service_monitor_->Adapter(), &host_->Adapter());
  EXPECT_EQ(health_monitor_->Adapter(), &host_->Adapter());
  Stop();
  host_.reset();  // the monitors' tasks end with the stop
  ASSERT_EQ(service_calls.size(), 1u);
  ASSERT_EQ(health_calls.size(), 1u);
  EXPECT_EQ(service_calls[0].second, "Kestrelhaus");
  EXPECT_EQ(health_calls[0].second, "Kestrelhaus");
  EXPECT_EQ(service_calls[0].first.size(), 36u);
  EXPECT_NE(service_calls[0].first, health_calls[0].first);
  EXPECT_EQ(service_monitor_->Calls().size(), 1u);
  EXPECT_EQ(health_monitor_->Calls().size(), 1u);
}

TEST_F(ServiceTest, MonitorFaultIsLoggedItsOwnClaimGivenBackAndTheLoopRunAgain) {
  service_monitor_ = std::make_shared<FakeMonitor>(1, /*claims=*/true);  // holds the flag when it faults
  StartExecute();
  const auto calls = service_monitor_->WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].first, calls[1].first);  // a new transaction ID
  const auto crashed = log_->Matching("Panic_Recovery");
  Stop();
  host_.reset();
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_NE(crashed[0].find(" main "), std::string::npos);
  EXPECT_NE(crashed[0].find("ERROR  Panic_Recovery Service Monitor crashed. Restarting : Kestrelhaus service "
                            "monitor-Recovered:loop exploded Stack Trace :: "),
            std::string::npos)
      << crashed[0];
  EXPECT_NE(crashed[0].find("FakeMonitor::Track"), std::string::npos) << crashed[0];
}

TEST_F(ServiceTest, MonitorFaultLeavesTheOtherMonitorsClaimHeld) {
  service_monitor_ = std::make_shared<FakeMonitor>(1);
  // The health monitor is in the middle of a restart.
  manager::Manager& adapter = MakeHost()->Adapter();
  manager::InProgressClaim restarting = adapter.ClaimInProgress(health_monitor_.get());
  ASSERT_TRUE(restarting);
  StartExecute();
  service_monitor_->WaitForCalls(2);  // faulted, handled, running again
  EXPECT_TRUE(adapter.GetInProgressStatus());
  // Nor can the service monitor take it now: the restart still holds it.
  EXPECT_FALSE(adapter.ClaimInProgress(service_monitor_.get()));
  restarting.Release();
  EXPECT_FALSE(adapter.GetInProgressStatus());
  EXPECT_EQ(log_->Matching("Panic_Recovery Service Monitor crashed. Restarting : ").size(), 1u);
}

TEST_F(ServiceTest, NoTransactionIdMeansTheFallbackName) {
  fakes::FakeRandom random;
  random.FailWith("no entropy");
  base::ScopedOverride installed(platform::RandomFacility, random);
  StartExecute();
  const auto service_calls = service_monitor_->WaitForCalls(1);
  const auto health_calls = health_monitor_->WaitForCalls(1);
  // Both share the host's one adapter, and with it one in-progress flag.
  EXPECT_EQ(service_monitor_->Adapter(), &host_->Adapter());
  EXPECT_EQ(health_monitor_->Adapter(), &host_->Adapter());
  Stop();
  host_.reset();
  ASSERT_EQ(service_calls.size(), 1u);
  EXPECT_EQ(service_calls[0].first, "serviceMonitor");
  ASSERT_EQ(health_calls.size(), 1u);
  EXPECT_EQ(health_calls[0].first, "healthMonitor");
  const auto lines = log_->Matching("TransactionID_Error Failed to create new TransactionID, Error : ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" main "), std::string::npos);
}

TEST_F(ServiceTest, ATaskThatCannotStartIsAnErrorAndEndsTheServiceWithAnExitCode) {
  // Every task of a run, whichever task starts it; the others start as usual.
  for (const std::string failing : {"Kestrelhaus manager service", "Setting Agent Tamper Protection",
                                    "StopServiceNamedEvent", "Kestrelhaus service monitor",
                                    "Kestrelhaus health monitor"}) {
    SCOPED_TRACE(failing);
    changes_.reports.clear();
    kernel_.FailNextCreate(platform::ProtectedEventStep::kCreate, fakes::OsFailure(5));
    const lib::exec::with::ThreadStarter real = lib::exec::with::Supervisor::defaultStarter();
    host_ = std::make_unique<service::serviceImpl>(
        [&](const std::string& name, std::size_t stackBytes, std::function<void()> body) {
          if (name == failing) {
            return base::Result<platform::Thread, platform::OsError>(
                platform::OsError{platform::OsError::Kind::kOther, 8, "Not enough memory resources are available."});
          }
          return real(name, stackBytes, std::move(body));
        });
    host_->RunService("Kestrelhaus");
    // No Stop comes: the service ends by itself.
    auto ended = std::async(std::launch::async, [&] { return host_->Execute({}, requests_, changes_); });
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      requests_.Push(platform::kControlStop, kRunning);
      ADD_FAILURE() << "the service went on running";
    }
    const platform::ServiceHandler::Exit exit = ended.get();
    EXPECT_TRUE(exit.service_specific);
    EXPECT_EQ(exit.code, service::kExitTaskNotStarted);
    ASSERT_FALSE(changes_.reports.empty());
    EXPECT_EQ(changes_.reports.back(), (ServiceStatus{platform::kServiceStopPending, 0, 0, 2000}));
    // Without its main routine the service never reports running.
    if (failing == "Kestrelhaus manager service") {
      EXPECT_EQ(changes_.reports.size(), 2u);
    }
    host_.reset();  // joins what did start
    const auto errors = log_->Matching("ERROR  Operation_Error Failed to start the task " + failing +
                                       ": the service ends so that its recovery actions start it again. Error: Not "
                                       "enough memory resources are available.\n");
    EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(log_->Matching("Failed to start the task"));
    if (!errors.empty()) {
      EXPECT_NE(errors[0].find(" main "), std::string::npos);
    }
  }
}

}  // namespace service_test
