#include "src/monitor/monitor_service.h"

#include <gtest/gtest.h>

#include "base/installable.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/fake_sender.h"

namespace monitor_service_test {

// Must stay 64-bit: one minute is already 60,000,000,000 ns, which does not fit in 32 bits.
constexpr std::int64_t kSec = 1000000000;
constexpr std::int64_t kMin = 60 * kSec;

class ServiceMonitorTest : public testing::Test {
 protected:
  // The adapter the monitors share, new for each test.
  const std::unique_ptr<manager::Manager> adapter_ = manager::GetManager();

  ServiceMonitorTest()
      : scm_installed_(platform::ServiceControlManagerFacility, scm_),
        clock_installed_(platform::ClockFacility, clock_),
        events_installed_(platform::EventLogFacility, events_) {
  }

  // Runs Track until the simulated clock reaches `minutes` after the start.
  void RunFor(std::int64_t minutes, const std::string& service = "Kestrelhaus") {
    clock_.SetHorizon(start_ + minutes * kMin);
    monitor::serviceMonitorImpl m(*adapter_, sender_, lib::runtime::logger::Get());
    EXPECT_THROW(m.Track("tx-sm", service, {}), fakes::HorizonReached);
  }

  // The sleeps in minutes (seconds shown as fractions are not expected).
  std::vector<std::int64_t> SleepsInSeconds() {
    std::vector<std::int64_t> out;
    // Integer division turns nanoseconds into whole seconds, so a fraction of a second would not
    // show.
    for (std::int64_t s : clock_.Sleeps()) out.push_back(s / kSec);
    return out;
  }

  // Minutes after the start at which each report was sent.
  std::vector<double> ReportMinutes() {
    std::vector<double> out;
    // The cast comes before the division, so a report sent off the whole minute shows up as a
    // fraction.
    for (const auto& m : sender_->Sent()) out.push_back(static_cast<double>(m.at_unix_nanos - start_) / kMin);
    return out;
  }

  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  fakes::FakeClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  fakes::FakeEventLog events_;
  base::ScopedOverride<base::Installable<platform::EventLog>> events_installed_;
  // Read from clock_, so it must stay declared after it. Horizons and report times are counted
  // from this instant.
  const std::int64_t start_ = clock_.NowUnixNanos();
  fakes::CaptureProcessLog log_;
  std::shared_ptr<fakes::FakeSender> sender_ = std::make_shared<fakes::FakeSender>();
};

TEST_F(ServiceMonitorTest, HealthyServiceIsCheckedEveryThreeMinutes) {
  scm_.AddService("Kestrelhaus", platform::kServiceRunning);
  RunFor(3 + 1 + 9);
  // Waits of 3 and 1 minutes precede the first check at minute 4; the next come at 7, 10 and 13,
  // which makes 4 queries. The sixth sleep, towards minute 16, is the one that crosses the
  // horizon.
  EXPECT_EQ(SleepsInSeconds(), (std::vector<std::int64_t>{180, 60, 180, 180, 180, 180}));
  EXPECT_EQ(scm_.Service("Kestrelhaus").queries, 4);
  EXPECT_TRUE(sender_->Sent().empty());
  ASSERT_EQ(log_->Matching("Monitoring Service :: Kestrelhaus \n").size(), 1u);
  EXPECT_NE(log_->Matching("Monitoring Service :: ")[0].find(" tx-sm "), std::string::npos);
}

TEST_F(ServiceMonitorTest, OtherStatesThanStoppedAreLeftAlone) {
  for (std::uint32_t state : std::vector<std::uint32_t>{platform::kServiceStartPending, platform::kServicePaused, 9u}) {
    fakes::FakeScm scm;
    base::ScopedOverride installed(platform::ServiceControlManagerFacility, scm);
    scm.AddService("Kestrelhaus", state);
    monitor::serviceMonitorImpl m(*adapter_, sender_, lib::runtime::logger::Get());
    EXPECT_EQ(m.track("tx", "Kestrelhaus"), 1);
    EXPECT_EQ(scm.Service("Kestrelhaus").starts, 0);
  }
}

TEST_F(ServiceMonitorTest, FailingFromTheFirstCheckReportsAfterAnHourThenWaitsADay) {
  // An unknown service fails every check.
  RunFor(3 + 63 + 1440 + 2 + 1);
  // After the first failure the wait doubles from 2 minutes: 2 + 4 + 8 + 16 + 32 = 62, so the
  // report goes out at minute 66. After the day's wait the doubling begins again at 2 minutes.
  EXPECT_EQ(SleepsInSeconds(), (std::vector<std::int64_t>{180, 60, 120, 240, 480, 960, 1920, 1440 * 60, 120, 240}));
  // The report 62 minutes after the first check (which came at 4 minutes).
  ASSERT_EQ(ReportMinutes(), (std::vector<double>{3 + 1 + 62}));
  const auto sent = sender_->Sent();
  EXPECT_EQ(sent[0].transactionID, "tx-sm");
  EXPECT_EQ(sent[0].payload.PathSuffix, "/agentStartupFailure");
  EXPECT_EQ(sent[0].payload.Method, "POST");
  EXPECT_EQ(sent[0].payload.Body,
            "{\"agentFailTsUTC\":\"2024-01-01T01:06:00Z\",\"agentFailRemark\":\"FailedToStart\","
            "\"failureSource\":\"Monitor_Service\"}");
  EXPECT_EQ(log_->Matching("ERROR  Operation_Error Cannot Start the Kestrelhaus Service from last 60 min, Sending "
                           "this Info to DUD\n")
                .size(),
            1u);
  EXPECT_EQ(log_->Matching("INFO   Manager will try to start the service after 24 hours now\n").size(), 1u);
  EXPECT_EQ(log_->Matching("INFO   Resetting the counter, 24 hours completed\n").size(), 1u);
  // The failing checks fall at minutes 4, 6, 10, 18, 34 and 66, then at 1506 and 1508 after the
  // day's wait.
  EXPECT_EQ(log_->Matching("Windows_Manager_Error Failed to find service Kestrelhaus Status, Error :: ").size(), 8u);
}

TEST_F(ServiceMonitorTest, FailingAfterAHealthyPeriodReportsNinetyMinutesAfterTheFirstFailure) {
  auto& agent = scm_.AddService("Kestrelhaus", platform::kServiceRunning);
  // Two good checks, then every query fails.
  agent.query_results = {platform::OsError{}, platform::OsError{}};
  // Five of these are used, at minutes 10, 16, 28, 52 and 100. The surplus matters because a query
  // with no queued result answers with the running state.
  for (int i = 0; i < 20; ++i) agent.query_results.push_back(fakes::OsFailure(6));
  RunFor(3 + 1 + 3 + 3 + 90 + 1);
  // Once a check has succeeded, the doubling starts from the 3-minute interval instead: 6 + 12 +
  // 24 + 48 = 90.
  EXPECT_EQ(SleepsInSeconds(), (std::vector<std::int64_t>{180, 60, 180, 180, 360, 720, 1440, 2880, 1440 * 60}));
  // The first failing check came at 3+1+3+3 = 10 minutes.
  EXPECT_EQ(ReportMinutes(), (std::vector<double>{10 + 90}));
}

TEST_F(ServiceMonitorTest, ServiceStoppedAgainAfterEveryStartIsStartedAtEachCheck) {
  auto& agent = scm_.AddService("Kestrelhaus", platform::kServiceStopped);
  agent.on_start = [](fakes::FakeService& s) {
    s.query_states = {platform::kServiceRunning, platform::kServiceStopped};  // runs, then dies again
    s.state = platform::kServiceStopped;
  };
  RunFor(3 + 1 + 3 * 20);
  EXPECT_EQ(scm_.Service("Kestrelhaus").starts, 20);
  EXPECT_TRUE(sender_->Sent().empty());
  const auto sleeps = SleepsInSeconds();
  ASSERT_GE(sleeps.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(sleeps.begin(), sleeps.begin() + 5), (std::vector<std::int64_t>{180, 60, 5, 180, 5}));
  EXPECT_EQ(log_->Matching("Service Kestrelhaus was in stopped State, Started Successfully\n").size(), 20u);
  EXPECT_EQ(log_->Matching("INFO   Service Kestrelhaus is in stopped State, Starting it Again \n").size(), 20u);
  EXPECT_FALSE(adapter_->GetInProgressStatus());
}

TEST_F(ServiceMonitorTest, FailedStartsCountAsFailuresAndClearTheFlag) {
  auto& agent = scm_.AddService("Kestrelhaus", platform::kServiceStopped);
  agent.after_start = platform::kServiceStopped;  // accepted, but it never runs
  monitor::serviceMonitorImpl m(*adapter_, sender_, lib::runtime::logger::Get());
  EXPECT_EQ(m.track("tx", "Kestrelhaus"), 2);
  EXPECT_FALSE(adapter_->GetInProgressStatus());
  EXPECT_EQ(log_->Matching("Windows_Manager_Error Failed to Start Kestrelhaus service. Error : Failed to start, "
                           "State : Stopped, Start Error : <nil>\n")
                .size(),
            1u);
}

// A start is an Information entry, each failed start a Warning, and the
// report with the day's pause one Error entry; each with its lines' messages.
TEST_F(ServiceMonitorTest, StartsFailedStartsAndTheReportInTheEventLog) {
  using platform::EventType;
  auto& agent = scm_.AddService("Kestrelhaus", platform::kServiceStopped);
  int starts = 0;
  agent.on_start = [&starts](fakes::FakeService& s) {
    // The first start holds until the next check; from then on starts are
    // accepted but the agent never runs.
    if (++starts == 1) s.query_states = {platform::kServiceRunning, platform::kServiceStopped};
    s.state = platform::kServiceStopped;
  };
  RunFor(3 + 1 + 3 + 3 + 90 + 1);
  const std::string failed = "Windows_Manager_Error Failed to Start Kestrelhaus service. Error : Failed to start, "
                             "State : Stopped, Start Error : <nil>";
  const std::size_t failedLines = log_->Matching("ERROR  " + failed + "\n").size();
  ASSERT_GT(failedLines, 2u);
  std::vector<fakes::EventEntry> expected(
      1, {"KestrelhausManager", 120, "Service Kestrelhaus was in stopped State, Started Successfully",
          EventType::kInformation});
  expected.insert(expected.end(), failedLines, {"KestrelhausManager", 121, failed, EventType::kWarning});
  expected.push_back({"KestrelhausManager", 123,
                      "Operation_Error Cannot Start the Kestrelhaus Service from last 60 min, Sending this Info to "
                      "DUD\nManager will try to start the service after 24 hours now",
                      EventType::kError});
  EXPECT_EQ(events_.Entries(), expected);
  EXPECT_EQ(sender_->Sent().size(), 1u);
}

TEST_F(ServiceMonitorTest, AnotherActionInProgressLeavesTheServiceAlone) {
  scm_.AddService("Kestrelhaus", platform::kServiceStopped);
  const char health_monitor = 'h';  // it is restarting the service
  const manager::InProgressClaim held = adapter_->ClaimInProgress(&health_monitor);
  ASSERT_TRUE(held);
  monitor::serviceMonitorImpl m(*adapter_, sender_, lib::runtime::logger::Get());
  EXPECT_EQ(m.track("tx", "Kestrelhaus"), 1);
  EXPECT_EQ(scm_.Service("Kestrelhaus").starts, 0);
  EXPECT_TRUE(adapter_->GetInProgressStatus());  // still the other holder's
  EXPECT_EQ(log_->Matching("ERROR  Operation_Error Another action already in progress on service Kestrelhaus \n").size(),
            1u);
}

TEST_F(ServiceMonitorTest, RefusedReportIsLoggedAndTheDayWaitFollows) {
  sender_->FailNext(lib::errors::New("Status :  503, 503 Service Unavailable"));
  // The report is due at minute 66, so a horizon of 67 lets it fail and then cuts off the day's
  // wait.
  RunFor(3 + 63 + 1);
  const auto errors = log_->Matching("Communication_Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR  Communication_Error Failed to send message :: {\"agentFailTsUTC\":"), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("} with Error :: Status :  503, 503 Service Unavailable\n"), std::string::npos);
  EXPECT_EQ(clock_.Sleeps().back(), 1440 * kMin);
}

TEST_F(ServiceMonitorTest, AStopEndsTheLoopAtItsNextWaitWithoutMovingTheClock) {
  scm_.AddService("Kestrelhaus", platform::kServiceStopped);
  std::stop_source stop;
  stop.request_stop();
  monitor::serviceMonitorImpl m(*adapter_, sender_, lib::runtime::logger::Get());
  m.Track("tx-sm", "Kestrelhaus", stop.get_token());
  EXPECT_EQ(SleepsInSeconds(), (std::vector<std::int64_t>{180}));
  EXPECT_EQ(clock_.NowUnixNanos(), start_);
  EXPECT_EQ(scm_.Service("Kestrelhaus").queries, 0);
}

}  // namespace monitor_service_test
