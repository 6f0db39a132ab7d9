#include "src/service/service_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "lib/exec/with/with.h"
#include "platform/host.h"
#include "src/service/manager/manager_windows.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_random.h"
#include "tests/fakes/fake_scm.h"

namespace service_test {

using platform::ServiceStatus;

// Control requests that a test hands in.
class Requests final : public platform::ControlRequests {
 public:
  void Push(std::uint32_t control, ServiceStatus current = {}) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back({control, 0, 0, current});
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

// A monitor that records each Track, faults as often as told, then keeps its
// task busy for the rest of the process (as a real loop does).
class FakeMonitor final : public monitor::Monitor {
 public:
  explicit FakeMonitor(int faults) : faults_(faults) {}
  void Track(const std::string& transactionID, const std::string& name) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.emplace_back(transactionID, name);
      if (faults_ > 0) {
        --faults_;
        cv_.notify_all();
        throw std::runtime_error("loop exploded");
      }
    }
    cv_.notify_all();
    static auto* const forever_mu = new std::mutex();
    static auto* const forever = new std::condition_variable();
    std::unique_lock<std::mutex> lock(*forever_mu);
    while (true) forever->wait(lock);
  }
  // Waits (on a condition) for `n` calls of Track.
  std::vector<std::pair<std::string, std::string>> WaitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int faults_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

class ServiceTest : public testing::Test {
 protected:
  ServiceTest() : events_installed_(events_), clock_installed_(clock_), scm_installed_(scm_) {
    service::newServiceMonitor = [this] { return service_monitor_; };
    service::newHealthMonitor = [this] { return health_monitor_; };
  }
  ~ServiceTest() override {
    // A main routine still on its way to the monitors would meet the next
    // test's fakes: wait until both loops of this one have begun.
    if (monitors_expected_) {
      service_monitor_->WaitForCalls(1);
      health_monitor_->WaitForCalls(1);
    }
    // Likewise the tamper-protection task of an Execute: it is done with this
    // test's fakes once its stop-event routine waits (Windows) or has failed
    // to make the event (elsewhere).
    for (const fakes::EventEntry& e : events_.Entries()) {
      if (e.id == 102) log_->WaitForAny({"Waiting for named event ", "ErrFailedToCreate"});
    }
    service::initConfig = saved_init_;
    service::newServiceMonitor = saved_service_monitor_;
    service::newHealthMonitor = saved_health_monitor_;
  }

  // The host with the guarded service's name set, as RunService leaves it
  // (on this platform the dispatcher fails at once: entries 101 and 103).
  service::serviceImpl* MakeHost() {
    auto* host = new service::serviceImpl();  // its main routine outlives the test
    host->RunService("Kestrelhaus");
    return host;
  }

  // Entries after the two that RunService wrote.
  std::vector<fakes::EventEntry> HostEntries() {
    auto all = events_.Entries();
    return std::vector<fakes::EventEntry>(all.begin() + 2, all.end());
  }

  fakes::FakeEventLog events_;
  fakes::ScopedEventLog events_installed_;
  fakes::FakeClock clock_;
  fakes::ScopedClock clock_installed_;
  fakes::FakeScm scm_;
  fakes::ScopedScm scm_installed_;
  fakes::CaptureProcessLog log_;
  std::function<conf::Config()> saved_init_ = service::initConfig;
  std::function<std::shared_ptr<monitor::Monitor>()> saved_service_monitor_ = service::newServiceMonitor;
  std::function<std::shared_ptr<monitor::Monitor>()> saved_health_monitor_ = service::newHealthMonitor;
  std::shared_ptr<FakeMonitor> service_monitor_ = std::make_shared<FakeMonitor>(0);
  std::shared_ptr<FakeMonitor> health_monitor_ = std::make_shared<FakeMonitor>(0);
  bool monitors_expected_ = true;  // false where no main routine gets that far
};

TEST_F(ServiceTest, RunServiceOutsideTheScmWritesEntries101And103) {
  monitors_expected_ = false;
  service::serviceImpl host;
  host.RunService("Kestrelhaus");
  const auto entries = events_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (fakes::EventEntry{"Kestrelhaus", 101, "Initializing Kestrelhaus Manager Service"}));
  EXPECT_EQ(entries[1].source, "Kestrelhaus");
  EXPECT_EQ(entries[1].id, 103u);
  EXPECT_EQ(entries[1].message,
            "Failed to Start Kestrelhaus Manager Service with Error :: The service process could not connect to the "
            "service controller.");
  EXPECT_EQ(scm_.dispatches, 1);
}

TEST_F(ServiceTest, ExecuteReportsAnswersInterrogateAndStops) {
  service::serviceImpl* host = MakeHost();
  Requests requests;
  Reports changes;
  requests.Push(platform::kControlInterrogate, kRunning);
  requests.Push(platform::kControlPause, kRunning);  // not accepted: ignored
  requests.Push(platform::kControlStop, kRunning);
  const auto exit = host->Execute({}, requests, changes);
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
  EXPECT_EQ(changes.reports, want);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::int64_t>{100000000}));
  EXPECT_EQ(HostEntries(), (std::vector<fakes::EventEntry>{
                               {"KestrelhausManager", 102, "Kestrelhaus Manager Service Started"},
                               {"KestrelhausManager", 110, "Kestrelhaus Manager Service Stopped"},
                           }));
  const auto stop_lines = log_->Matching("Received Service Stopped of Shutdown command from service Manager");
  ASSERT_EQ(stop_lines.size(), 1u);
  EXPECT_NE(stop_lines[0].find(" main "), std::string::npos);
  // The main routine ran on its own task and now waits for ever.
  EXPECT_TRUE(log_->WaitFor("Using Configuration : "));
  EXPECT_EQ(log_->Matching("Starting Kestrelhaus service tracking").size(), 1u);
}

TEST_F(ServiceTest, ShutdownStopsLikeStop) {
  service::serviceImpl* host = MakeHost();
  Requests requests;
  Reports changes;
  requests.Push(platform::kControlShutdown, kRunning);
  host->Execute({}, requests, changes);
  ASSERT_EQ(changes.reports.size(), 4u);
  EXPECT_EQ(changes.reports[2], (ServiceStatus{platform::kServiceStopPending, 0, 0, 2000}));
  EXPECT_EQ(changes.reports[3], (ServiceStatus{platform::kServiceStopPending, 0, 0, 0}));
  EXPECT_TRUE(log_->WaitFor("Using Configuration : "));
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
  service::serviceImpl* host = MakeHost();
  Requests requests;
  Reports changes;
  requests.Push(platform::kControlStop, kRunning);
  host->Execute({}, requests, changes);
  ASSERT_TRUE(log_->WaitFor("Using Configuration : "));
  const auto lines = log_->Matching("Using Configuration : ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ProxySetting:{IP:127.0.0.1 Port:3128 UserName:proxyuser Password:******** Protocol:http}"),
            std::string::npos)
      << lines[0];
  for (const std::string& line : log_->Lines()) EXPECT_EQ(line.find("S3ntinel-Pw"), std::string::npos);
}

TEST_F(ServiceTest, UnreadableConfigurationIsLoggedAndTheDefaultsUsed) {
  const std::string saved = conf::ConfigFilePath;
  // A command line without argument 3, whatever this test program was given.
  const std::vector<std::string> saved_args = platform::ProcessArguments();
  platform::SetProcessArguments({saved_args.empty() ? std::string("unit_tests") : saved_args[0], "Kestrelhaus"});
  service::serviceImpl* host = MakeHost();
  Requests requests;
  Reports changes;
  requests.Push(platform::kControlStop, kRunning);
  host->Execute({}, requests, changes);
  ASSERT_TRUE(log_->WaitFor("Using Configuration : "));
  // No argument 3: the path is empty.
  const auto errors = log_->Matching("Config_Error Config Initialization failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR  Config_Error Config Initialization failed as unable to read configuration file : "
                           ". Error: JSONEmptyFilePath\n"),
            std::string::npos)
      << errors[0];
  conf::ConfigFilePath = saved;
  platform::SetProcessArguments(saved_args);
}

TEST_F(ServiceTest, MainRoutineFaultIsRecordedRunOnceMoreThenItsTaskEnds) {
  monitors_expected_ = false;
  service::initConfig = []() -> conf::Config { throw std::runtime_error("config exploded"); };
  lib::exec::with::Log = &lib::runtime::logger::Get();  // to see the runner finish
  // The main routine's task ends here, so the host can end with the test.
  std::unique_ptr<service::serviceImpl> host(MakeHost());
  Requests requests;
  Reports changes;
  std::thread execute([&] { host->Execute({}, requests, changes); });
  ASSERT_TRUE(log_->WaitFor("handleRecovered : Routine Kestrelhaus manager service, error config exploded"));
  requests.Push(platform::kControlStop, kRunning);
  execute.join();
  lib::exec::with::Log = nullptr;

  const fakes::EventEntry crashed{"KestrelhausManager", 103, "Kestrelhaus Manager Service Crashed config exploded"};
  const auto entries = HostEntries();
  ASSERT_EQ(entries.size(), 4u);
  // The main routine runs on its own task: its entries and "Started" (102)
  // may come in either order; "Stopped" (110) comes last.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), crashed), 2);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const fakes::EventEntry& e) { return e.id == 102; }), 1);
  EXPECT_EQ(entries[3].id, 110u);
  EXPECT_EQ(log_->Matching("Starting Kestrelhaus service tracking").size(), 2u);
  // The service kept answering: it reported running and stopped only on request.
  EXPECT_EQ(changes.reports[1], kRunning);
}

TEST_F(ServiceTest, MainRoutineStartsBothMonitorsWithTransactionIds) {
  service::serviceImpl* host = MakeHost();
  Requests requests;
  Reports changes;
  requests.Push(platform::kControlStop, kRunning);
  host->Execute({}, requests, changes);
  const auto service_calls = service_monitor_->WaitForCalls(1);
  const auto health_calls = health_monitor_->WaitForCalls(1);
  ASSERT_EQ(service_calls.size(), 1u);
  ASSERT_EQ(health_calls.size(), 1u);
  EXPECT_EQ(service_calls[0].second, "Kestrelhaus");
  EXPECT_EQ(health_calls[0].second, "Kestrelhaus");
  EXPECT_EQ(service_calls[0].first.size(), 36u);
  EXPECT_NE(service_calls[0].first, health_calls[0].first);
}

TEST_F(ServiceTest, MonitorFaultIsLoggedTheFlagClearedAndTheLoopRunAgain) {
  service_monitor_ = std::make_shared<FakeMonitor>(1);
  ASSERT_TRUE(manager::GetManager().ClaimInProgress());  // held when the loop faulted
  service::serviceImpl* host = MakeHost();
  Requests requests;
  Reports changes;
  requests.Push(platform::kControlStop, kRunning);
  host->Execute({}, requests, changes);
  const auto calls = service_monitor_->WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].first, calls[1].first);  // a new transaction ID
  EXPECT_FALSE(manager::GetManager().GetInProgressStatus());
  const auto crashed = log_->Matching("Panic_Recovery");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_NE(crashed[0].find(" main "), std::string::npos);
  EXPECT_NE(crashed[0].find("ERROR  Panic_Recovery Service Monitor crashed. Restarting : Kestrelhaus service "
                            "monitor-Recovered:loop exploded Stack Trace :: "),
            std::string::npos)
      << crashed[0];
  EXPECT_NE(crashed[0].find("FakeMonitor::Track"), std::string::npos) << crashed[0];
  manager::GetManager().SetInProgressStatus(false);
}

TEST_F(ServiceTest, NoTransactionIdMeansTheFallbackName) {
  fakes::FakeRandom random;
  random.FailWith("no entropy");
  fakes::ScopedRandom installed(random);
  service::serviceImpl* host = MakeHost();
  Requests requests;
  Reports changes;
  requests.Push(platform::kControlStop, kRunning);
  host->Execute({}, requests, changes);
  const auto service_calls = service_monitor_->WaitForCalls(1);
  const auto health_calls = health_monitor_->WaitForCalls(1);
  ASSERT_EQ(service_calls.size(), 1u);
  EXPECT_EQ(service_calls[0].first, "serviceMonitor");
  ASSERT_EQ(health_calls.size(), 1u);
  EXPECT_EQ(health_calls[0].first, "healthMonitor");
  const auto lines = log_->Matching("TransactionID_Error Failed to create new TransactionID, Error : ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" main "), std::string::npos);
}

}  // namespace service_test
