#include "src/service/manager/manager_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/installable.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_scm.h"

namespace manager_test {

using fakes::OsFailure;
constexpr std::int64_t kSecond = 1000000000;

class ManagerTest : public testing::Test {
 protected:
  ManagerTest()
      : scm_installed_(platform::ServiceControlManagerFacility, scm_),
        clock_installed_(platform::ClockFacility, clock_) {}
  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  fakes::FakeClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  fakes::CaptureProcessLog log_;
  const std::unique_ptr<manager::Manager> adapter_ = manager::GetManager();
  manager::Manager& m_ = *adapter_;
};

TEST_F(ManagerTest, GetStatusNamesEveryState) {
  scm_.AddService("agent", platform::kServiceRunning);
  const char* names[] = {"Stopped", "Start Pending", "Stop Pending", "Running", "Continue Pending",
                         "Pause Pending", "Paused"};
  // Runs one step past the named codes at both ends: 1 to 7 map to names[code - 1], while 0 and 8
  // must give "Invalid".
  for (std::uint32_t code = 0; code <= 8; ++code) {
    scm_.Update("agent", [&](fakes::FakeService& s) { s.state = code; });
    auto [status, err] = m_.GetStatus("tx", "agent");
    EXPECT_FALSE(err);
    EXPECT_EQ(status, code >= 1 && code <= 7 ? names[code - 1] : "Invalid") << code;
  }
  // A state without a name is an answer, not a failure, so nothing is logged as an error.
  EXPECT_TRUE(log_->Matching("ERROR").empty());
  // Each call must close what it opened, so nine calls leave no handle behind.
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(ManagerTest, StartOnARunningServiceSucceedsAfterOneAttempt) {
  scm_.AddService("agent", platform::kServiceRunning);
  // The command is sent without looking at the state first. It is refused and logged, but the
  // query after the wait finds the service running, so the call succeeds.
  EXPECT_FALSE(m_.Start("tx-1", "agent"));
  // The fake counts refused commands too, so 1 means a single attempt.
  EXPECT_EQ(scm_.Service("agent").starts, 1);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::int64_t>{5 * kSecond}));
  const auto errors = log_->Matching("Windows_Manager_Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" tx-1 "), std::string::npos);
  EXPECT_NE(errors[0].find("ERROR  Windows_Manager_Error Start :: Error starting service : agent, error : "
                           "An instance of the service is already running.\n"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(ManagerTest, StopOnAStoppedServiceReportsStopped) {
  scm_.AddService("agent", platform::kServiceStopped);
  auto [status, err] = m_.Stop("tx", "agent");
  EXPECT_FALSE(err);
  // The refused command is logged, but the queried state is already the wanted one, so no error is
  // returned.
  EXPECT_EQ(status, "Stopped");
  EXPECT_EQ(scm_.Service("agent").stops, 1);
  ASSERT_EQ(log_->Matching("Stop :: Error Sending Stop Command for agent, Error : The service has not been started.")
                .size(),
            1u);
}

TEST_F(ManagerTest, StuckInStartPendingGivesTheThirdAttemptsError) {
  auto& agent = scm_.AddService("agent", platform::kServiceStopped);
  // The first command is accepted and leaves the service pending, so the second and third are
  // refused as already running.
  agent.after_start = platform::kServiceStartPending;
  const lib::errors::Error err = m_.Start("tx", "agent");
  ASSERT_TRUE(err);
  // The start error named is the last attempt's; the first attempt had none.
  EXPECT_EQ(err.Message(),
            "Failed to start, State : Start Pending, Start Error : An instance of the service is already running.");
  EXPECT_EQ(scm_.Service("agent").starts, 3);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::int64_t>{5 * kSecond, 5 * kSecond, 5 * kSecond}));
}

TEST_F(ManagerTest, AcceptedStartThatNeverRunsNamesANilStartError) {
  auto& agent = scm_.AddService("agent", platform::kServiceStopped);
  agent.after_start = platform::kServiceStopped;  // dies at once, every time
  const lib::errors::Error err = m_.Start("tx", "agent");
  ASSERT_TRUE(err);
  // The last command was accepted, so there is no start error to name and <nil> stands in its
  // place.
  EXPECT_EQ(err.Message(), "Failed to start, State : Stopped, Start Error : <nil>");
  auto& other = scm_.AddService("odd", platform::kServiceRunning);
  other.after_stop = 9;  // a state without a name
  auto [status, stop_err] = m_.Stop("tx", "odd");
  EXPECT_EQ(status, "Invalid");
  // A state without a name is left empty in the message, although the returned status is
  // "Invalid".
  EXPECT_EQ(stop_err.Message(), "Failed to Stop : State - , Stop Error - <nil>");
}

TEST_F(ManagerTest, UnknownServiceFailsEveryOperationAtOpen) {
  auto [status, err] = m_.GetStatus("tx", "nope");
  EXPECT_EQ(status, "Invalid");
  EXPECT_EQ(err.Message(), "The specified service does not exist as an installed service.");
  EXPECT_TRUE(m_.Start("tx", "nope"));
  auto [stop_status, stop_err] = m_.Stop("tx", "nope");
  EXPECT_EQ(stop_status, "Invalid");
  EXPECT_TRUE(stop_err);
  for (const char* op : {"GetStatus", "Start", "Stop"}) {
    // Exactly one entry per operation: a service that cannot be opened is not tried again, which
    // is also why no sleep is recorded below.
    EXPECT_EQ(log_->Matching(std::string(op) + " :: Error opening service :nope. Error : The specified service does "
                                               "not exist as an installed service.\n")
                  .size(),
              1u)
        << op;
  }
  EXPECT_TRUE(clock_.Sleeps().empty());
  // The connection to the service manager must be closed even though the service itself never
  // opened.
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(ManagerTest, ConnectFailureIsLoggedPerOperation) {
  scm_.AddService("agent", platform::kServiceRunning);
  scm_.connect_results = {OsFailure(5), OsFailure(5), OsFailure(5)};
  EXPECT_EQ(m_.GetStatus("tx", "agent").error().Message(), "Access is denied.");
  EXPECT_TRUE(m_.Start("tx", "agent"));
  auto [stopped, stop_err] = m_.Stop("tx", "agent");
  EXPECT_EQ(stopped, "Invalid");
  EXPECT_TRUE(stop_err);
  EXPECT_EQ(log_->Matching("GetStatus :: Error connecting to service manager. Error : Access is denied.").size(), 1u);
  EXPECT_EQ(log_->Matching("Start :: Error connecting to service manager. Error : Access is denied.").size(), 1u);
  EXPECT_EQ(log_->Matching("Stop :: Error connecting to service manager. Error : Access is denied.").size(), 1u);
}

TEST_F(ManagerTest, QueryFailureEndsStartButNotStop) {
  auto& agent = scm_.AddService("agent", platform::kServiceStopped);
  agent.query_results = {OsFailure(6)};
  const lib::errors::Error start_err = m_.Start("tx", "agent");
  EXPECT_EQ(start_err.Message(), "fake failure 6");
  // The failed query ends Start in its first attempt, and the query's error is returned as it is.
  EXPECT_EQ(scm_.Service("agent").starts, 1);
  EXPECT_EQ(log_->Matching("Start :: Error Fetching service status for agent. Error : fake failure 6").size(), 1u);

  auto& other = scm_.AddService("other", platform::kServiceRunning);
  other.query_results = {OsFailure(6)};
  auto [status, err] = m_.Stop("tx", "other");
  // Stop carries on after a failed query: a later attempt that reads "Stopped" makes the whole
  // call succeed.
  EXPECT_FALSE(err);
  EXPECT_EQ(status, "Stopped");
  // The second attempt's stop fails (already stopped) but its query succeeds.
  EXPECT_EQ(scm_.Service("other").stops, 2);
  EXPECT_EQ(log_->Matching("Stop :: Error Fetching service status for other. Error : fake failure 6").size(), 1u);
}

TEST_F(ManagerTest, ExactlyOneOfTwoConcurrentClaimsProceeds) {
  const char a_holder = 'a', b_holder = 'b';
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> go{false};
    // Declared inside the loop, so the winner's claim is destroyed and the flag given back before
    // the next round begins.
    manager::InProgressClaim a_claim, b_claim;
    auto claim = [&](const char* holder, manager::InProgressClaim& out) {
      // Both threads spin until go is set, which brings their claims close together; threads
      // started one after the other might seldom overlap.
      while (!go.load()) {
      }
      out = m_.ClaimInProgress(holder);
    };
    // std::ref is needed because std::thread copies its arguments, and each claim has to land in
    // this round's variable.
    std::thread a(claim, &a_holder, std::ref(a_claim)), b(claim, &b_holder, std::ref(b_claim));
    go = true;
    a.join();
    b.join();
    // Unequal results mean exactly one claim succeeded. The threads are joined first, so the
    // claims are safe to read and a failing assertion leaves no running thread.
    ASSERT_NE(static_cast<bool>(a_claim), static_cast<bool>(b_claim)) << round;
    EXPECT_TRUE(m_.GetInProgressStatus());
  }
  EXPECT_FALSE(m_.GetInProgressStatus());  // both claims of the last round have gone
}

TEST_F(ManagerTest, OnlyTheHolderGivesTheFlagBack) {
  const char a = 'a', b = 'b';
  manager::InProgressClaim held = m_.ClaimInProgress(&a);
  ASSERT_TRUE(held);
  EXPECT_FALSE(m_.ClaimInProgress(&b));
  m_.ReleaseInProgress(&b);  // not b's to give back
  EXPECT_TRUE(m_.GetInProgressStatus());
  EXPECT_FALSE(manager::GetManager()->GetInProgressStatus());  // each adapter has a flag of its own

  manager::InProgressClaim moved = std::move(held);
  held.Release();  // an emptied claim gives nothing back
  EXPECT_TRUE(m_.GetInProgressStatus());
  moved.Release();
  EXPECT_FALSE(m_.GetInProgressStatus());

  // A claim that outlives its flag (cleared whoever held it, then claimed by
  // b) leaves b's claim alone when it goes.
  {
    manager::InProgressClaim stale = m_.ClaimInProgress(&a);
    ASSERT_TRUE(stale);
    m_.SetInProgressStatus(false);
    manager::InProgressClaim other = m_.ClaimInProgress(&b);
    ASSERT_TRUE(other);
    stale.Release();
    EXPECT_TRUE(m_.GetInProgressStatus());
  }
  EXPECT_FALSE(m_.GetInProgressStatus());
}

}  // namespace manager_test
