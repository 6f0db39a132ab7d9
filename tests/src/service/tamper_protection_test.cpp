#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/installable.h"
#include "src/service/service_windows.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_kernel_event.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/log_lines.h"

namespace tamper_protection_test {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kService = "KestrelhausManager";
constexpr const char* kEvent = "Global\\StopKestrelhausManager";
constexpr const char* kStopped = "KestrelhausManager service stopped!";

class TamperProtectionTest : public testing::Test {
 protected:
  TamperProtectionTest()
      : scm_installed_(platform::ServiceControlManagerFacility, scm_),
        runner_installed_(platform::ProcessRunnerFacility, runner_),
        events_installed_(platform::KernelEventsFacility, events_) {
    scm_.AddService(kService, platform::kServiceRunning).failure_actions = {300, {{1, 60000}, {1, 60000}, {1, 60000}}};
  }
  // The stop-event task runs on after setAgentTamperProtection returns: end
  // it by signalling, then join it.
  void EndStopEventTask() {
    // The wait comes first because the event is created in another task; signalling earlier could
    // find no event. Stop then joins the task, after which the log and the counts no longer
    // change.
    events_.AwaitWaiter(kEvent);
    ASSERT_TRUE(events_.Signal(kEvent));
    tasks_.Stop();
    EXPECT_EQ(log_->Matching(kStopped).size(), 1u);
  }

  // The stop-event task uses the fakes and the log until it is joined, so all of them are declared
  // ahead of tasks_ and outlive it.
  fakes::FakeScm scm_;
  fakes::FakeProcessRunner runner_;
  fakes::FakeKernelEvents events_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  base::ScopedOverride<base::Installable<platform::ProcessRunner>> runner_installed_;
  base::ScopedOverride<base::Installable<platform::KernelEvents>> events_installed_;
  fakes::CaptureProcessLog log_;
  lib::exec::with::Supervisor tasks_;  // joins the stop-event task first
};

TEST_F(TamperProtectionTest, RecoveryIsSettledBeforeTheStopEventExistsAndAFailureDoesNotPreventIt) {
  runner_.Script("qfailureflag", {"[SC] OpenService FAILED 1060:", 1060});

  std::vector<std::string> starts;
  service::setAgentTamperProtection(tasks_,
                                    [&starts](const lib::errors::Error& err) { starts.push_back(err.Message()); });
  EXPECT_EQ(starts, (std::vector<std::string>{"<nil>"}));  // the stop-event task's start, handed on

  // The recovery routine ran in the calling task, to its error.
  const std::string flagFailure =
      "ErrFailedToSetServiceRecovery Failed to get Recovery on non crash failure. Error: exit status 1060";
  EXPECT_EQ(fakes::CountEntries(log_->Lines(), "utility", "ERROR", flagFailure), 1);
  EXPECT_EQ(runner_.ArgVectors(), (std::vector<Args>{{"qfailureflag", kService}}));

  EndStopEventTask();
  EXPECT_EQ(events_.Stats(kEvent).creates, 1);
  EXPECT_EQ(runner_.ArgVectors(), (std::vector<Args>{{"qfailureflag", kService}, {"stop", kService}}));
  const std::vector<std::string> messages = fakes::Messages(log_->Lines());
  const auto flag = std::find(messages.begin(), messages.end(), flagFailure);
  const auto created = std::find(messages.begin(), messages.end(),
                                 "Creating named event Global\\StopKestrelhausManager with infinite wait.");
  EXPECT_LT(flag, created);
}

TEST_F(TamperProtectionTest, AFaultInEitherRoutineIsLoggedAndTheRoutineRunsOnceMore) {
  runner_.Script("qfailureflag", {"FAILURE_ACTIONS_ON_NONCRASH_FAILURES: TRUE", 0});
  std::atomic<int> qfailureflag{0};
  std::atomic<int> stop{0};
  runner_.OnRun([&](const fakes::RunCall& run) {
    if (run.args[0] == "qfailureflag" && qfailureflag++ == 0) throw std::runtime_error("recovery fault");
    if (run.args[0] == "stop" && stop++ == 0) throw std::runtime_error("stop fault");
  });

  service::setAgentTamperProtection(tasks_, [](const lib::errors::Error& err) { EXPECT_FALSE(err); });

  EXPECT_EQ(qfailureflag.load(), 2);
  const std::vector<std::string> recovery =
      log_->Matching("Panic_Recovery SetServiceRecoveryOptions crashed. Restarting : ");
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_NE(recovery[0].find(" main "), std::string::npos);
  EXPECT_NE(recovery[0].find("recovery fault"), std::string::npos);

  // The first stop request faults; the routine creates and waits once more.
  events_.AwaitWaiter(kEvent);
  ASSERT_TRUE(events_.Signal(kEvent));
  ASSERT_TRUE(log_->WaitFor("Panic_Recovery StopServiceNamedEvent crashed. Restarting : "));
  EndStopEventTask();
  EXPECT_EQ(stop.load(), 2);
  EXPECT_EQ(events_.Stats(kEvent).creates, 2);
  EXPECT_EQ(events_.Stats(kEvent).waits, 2);
  const std::vector<std::string> stop_fault = log_->Matching("StopServiceNamedEvent crashed. Restarting : ");
  ASSERT_EQ(stop_fault.size(), 1u);
  EXPECT_NE(stop_fault[0].find(" main "), std::string::npos);
  EXPECT_NE(stop_fault[0].find("stop fault"), std::string::npos);
}

}  // namespace
}  // namespace tamper_protection_test
