// Ending the process of a service that a stop could not end: which process
// is ended, which are left alone, and the wait, measured on the clock, for
// the SCM to see it gone.
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/installable.h"
#include "src/eventlog/eventlog.h"
#include "src/service/manager/manager_windows.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_scm.h"

namespace manager_end_test {

using fakes::OsFailure;
constexpr std::int64_t kSecond = 1000000000;
constexpr std::uint32_t kPid = 1234;
constexpr const char* kImage = "C:\\Program Files\\Kestrelhaus\\bin\\agent.exe";
constexpr const char* kCommandLine = "\"C:\\Program Files\\Kestrelhaus\\bin\\agent.exe\" -service";

class EndTest : public testing::Test {
 protected:
  EndTest()
      : scm_installed_(platform::ServiceControlManagerFacility, scm_),
        clock_installed_(platform::ClockFacility, clock_),
        processes_installed_(platform::ProcessRunnerFacility, processes_),
        events_installed_(platform::EventLogFacility, events_) {
    auto& agent = scm_.AddService("Kestrelhaus", platform::kServiceStopPending);
    agent.process_id = kPid;
    agent.command_line = kCommandLine;
    fakes::FakeProcess process;
    process.image = kImage;
    // The SCM notices the end `notice_after` of the clock's seconds later.
    process.on_terminate = [this] { ended_at_ = clock_.NowUnixNanos(); };
    processes_.AddProcess(kPid, process);
    scm_.Update("Kestrelhaus", [this](fakes::FakeService& s) {
      s.on_query = [this](fakes::FakeService& service) {
        if (ended_at_ >= 0 && clock_.NowUnixNanos() - ended_at_ >= notice_after_ * kSecond) {
          service.state = platform::kServiceStopped;
          service.process_id = 0;
        }
      };
    });
  }

  std::vector<std::string> Errors() { return log_->Matching("ERROR  Windows_Manager_Error"); }

  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  fakes::FakeClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  fakes::FakeProcessRunner processes_;
  base::ScopedOverride<base::Installable<platform::ProcessRunner>> processes_installed_;
  fakes::FakeEventLog events_;
  base::ScopedOverride<base::Installable<platform::EventLog>> events_installed_;
  fakes::CaptureProcessLog log_;
  const std::unique_ptr<manager::Manager> adapter_ = manager::GetManager();
  manager::Manager& m_ = *adapter_;
  std::int64_t ended_at_ = -1;
  int notice_after_ = 30;
};

TEST_F(EndTest, EndsTheProcessOfAServiceStuckInEachState) {
  struct Case {
    std::uint32_t state;
    const char* name;
  };
  for (const Case& c : {Case{platform::kServiceRunning, "Running"}, Case{platform::kServiceStopPending, "Stop Pending"},
                        Case{platform::kServiceStartPending, "Start Pending"}}) {
    SCOPED_TRACE(c.name);
    scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
      s.state = c.state;
      s.process_id = kPid;
    });
    ended_at_ = -1;
    clock_.ClearSleeps();
    const std::size_t lines_before = log_->Lines().size();
    const std::size_t events_before = events_.Entries().size();

    EXPECT_FALSE(m_.End("tx-9", "Kestrelhaus", {}));

    EXPECT_TRUE(processes_.Process(kPid).ended);
    EXPECT_EQ(processes_.Process(kPid).exit_code, manager::kEndedExitCode);
    // Looked at once a second until the SCM saw it, 30 seconds on.
    EXPECT_EQ(clock_.Sleeps(), std::vector<std::int64_t>(30, kSecond));
    const std::string warning = "Ended process 1234 of Kestrelhaus service: it was stuck in " + std::string(c.name) +
                                " and did not stop";
    const auto lines = log_->Lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_NE(lines.back().find(" tx-9 "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(" WARN   " + warning + "\n"), std::string::npos) << lines.back();
    const auto entries = events_.Entries();
    ASSERT_EQ(entries.size(), events_before + 1);
    EXPECT_EQ(entries.back(), (fakes::EventEntry{"KestrelhausManager", eventlog::kAgentProcessEnded, warning,
                                                 platform::EventType::kWarning}));
  }
  EXPECT_EQ(processes_.Process(kPid).terminations, 3);
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(EndTest, LeavesAloneWhatIsNotTheServicesOwnStuckProcess) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeService&, fakes::FakeProcess&)> setup;
    const char* logged;  // the Error line's message after its code; nullptr: none
    bool tried;          // a termination was asked for (and refused)
  };
  const Case cases[] = {
      {"another program", [](auto&, auto& p) { p.image = "C:\\Windows\\system32\\notepad.exe"; },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: process 1234 runs "
       "C:\\Windows\\system32\\notepad.exe, which is not the service's registered executable (\"C:\\Program "
       "Files\\Kestrelhaus\\bin\\agent.exe\" -service)",
       false},
      {"a program whose path the registered one begins with",
       [](auto&, auto& p) { p.image = "C:\\Program Files\\Kestrelhaus\\bin\\agent.exe.old"; },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: process 1234 runs "
       "C:\\Program Files\\Kestrelhaus\\bin\\agent.exe.old, which is not the service's registered executable "
       "(\"C:\\Program Files\\Kestrelhaus\\bin\\agent.exe\" -service)",
       false},
      {"no process", [](auto& s, auto&) { s.process_id = 0; },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: the service manager names no "
       "process",
       false},
      {"a shared process", [](auto& s, auto&) { s.shared_process = true; },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: process 1234 hosts other services "
       "too",
       false},
      {"the manager's own", [](auto& s, auto&) { s.process_id = fakes::FakeProcessRunner::kOwnPid; },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: process 4242 is the manager's own",
       false},
      {"no registered executable", [](auto& s, auto&) { s.command_line.clear(); },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: its registered executable cannot "
       "be told. Error : ",
       false},
      {"image unknown", [](auto&, auto& p) { p.image_results.push_back(OsFailure(5)); },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: the image of process 1234 cannot "
       "be told. Error : Access is denied.",
       false},
      {"a protected process", [](auto&, auto& p) { p.terminate_results.push_back(OsFailure(5)); },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: process 1234 cannot be ended. "
       "Error : Access is denied.",
       true},
      {"a process that will not end", [](auto&, auto& p) { p.terminate_results.push_back(OsFailure(258)); },
       "Could not end the process of Kestrelhaus service, stuck in Stop Pending: process 1234 cannot be ended. "
       "Error : fake failure 258",
       true},
      {"paused", [](auto& s, auto&) { s.state = platform::kServicePaused; }, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProcess process;
    process.image = kImage;
    fakes::FakeService service = scm_.Service("Kestrelhaus");
    service.state = platform::kServiceStopPending;
    service.process_id = kPid;
    service.shared_process = false;
    service.command_line = kCommandLine;
    c.setup(service, process);
    scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
      s.state = service.state;
      s.process_id = service.process_id;
      s.shared_process = service.shared_process;
      s.command_line = service.command_line;
    });
    processes_.AddProcess(kPid, process);
    processes_.AddProcess(fakes::FakeProcessRunner::kOwnPid, process);
    const std::size_t errors_before = Errors().size();
    const std::size_t events_before = events_.Entries().size();
    clock_.ClearSleeps();

    EXPECT_TRUE(m_.End("tx", "Kestrelhaus", {}));

    EXPECT_FALSE(processes_.Process(kPid).ended);
    EXPECT_FALSE(processes_.Process(fakes::FakeProcessRunner::kOwnPid).ended);
    EXPECT_EQ(processes_.Process(kPid).terminations, c.tried ? 1 : 0);
    const auto errors = Errors();
    if (c.logged == nullptr) {
      EXPECT_EQ(errors.size(), errors_before);
    } else {
      ASSERT_EQ(errors.size(), errors_before + 1);
      EXPECT_NE(errors.back().find("ERROR  Windows_Manager_Error " + std::string(c.logged)), std::string::npos)
          << errors.back();
    }
    EXPECT_EQ(events_.Entries().size(), events_before);
    EXPECT_TRUE(clock_.Sleeps().empty());
  }
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(EndTest, AStoppedServiceNeedsNothingEnded) {
  scm_.Update("Kestrelhaus", [](fakes::FakeService& s) {
    s.state = platform::kServiceStopped;
    s.process_id = 0;
  });
  EXPECT_FALSE(m_.End("tx", "Kestrelhaus", {}));
  EXPECT_EQ(processes_.Process(kPid).terminations, 0);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(EndTest, TheWaitForTheSCMIsMeasuredOnTheClock) {
  constexpr int kNever = 1 << 30;
  struct Case {
    const char* name;
    int notice_after;  // seconds until the SCM sees the end
    // At each query after the end, with the waits so far.
    std::function<void(fakes::FakeClock&, fakes::FakeService&, std::size_t)> meddle;
    bool seen;          // the SCM saw the end: no Warn line
    std::size_t waits;  // one-second waits
  };
  const Case cases[] = {
      {"seen at once", 0, nullptr, true, 0},
      {"seen after 59 seconds", 59, nullptr, true, 59},
      {"never seen: 60 seconds, then the start is tried", kNever, nullptr, false, 60},
      {"the clock set back an hour ends it", kNever,
       [](fakes::FakeClock& clock, fakes::FakeService&, std::size_t waits) {
         if (waits == 5) clock.Advance(-3600 * kSecond);
       },
       false, 5},
      {"started again in a new process", kNever,
       [](fakes::FakeClock&, fakes::FakeService& s, std::size_t waits) {
         if (waits != 3) return;
         s.state = platform::kServiceRunning;
         s.process_id = kPid + 1;
       },
       true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ended_at_ = -1;
    notice_after_ = c.notice_after;
    clock_.ClearSleeps();
    scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
      s.state = platform::kServiceStopPending;
      s.process_id = kPid;
      s.on_query = [this, &c](fakes::FakeService& service) {
        if (ended_at_ < 0) return;
        if (c.meddle) c.meddle(clock_, service, clock_.Sleeps().size());
        if (clock_.NowUnixNanos() - ended_at_ >= static_cast<std::int64_t>(notice_after_) * kSecond) {
          service.state = platform::kServiceStopped;
          service.process_id = 0;
        }
      };
    });
    const std::size_t warnings_before = log_->Matching(" WARN   Service ").size();

    // Ended either way: the start that follows is tried.
    const lib::errors::Error err = m_.End("tx", "Kestrelhaus", {});

    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(clock_.Sleeps(), std::vector<std::int64_t>(c.waits, kSecond));
    const auto warnings = log_->Matching(" WARN   Service ");
    if (c.seen) {
      EXPECT_EQ(warnings.size(), warnings_before);
    } else {
      ASSERT_EQ(warnings.size(), warnings_before + 1);
      EXPECT_TRUE(warnings.back().ends_with(" WARN   Service Kestrelhaus did not report Stopped within 60 seconds after "
                                            "its process 1234 was ended; it is Stop Pending. Starting it all the "
                                            "same\n"))
          << warnings.back();
    }
    EXPECT_TRUE(Errors().empty());
  }
}

TEST_F(EndTest, AStopOfTheManagerEndsTheWait) {
  notice_after_ = 1 << 30;
  std::stop_source stop;
  scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
    auto notice = s.on_query;
    s.on_query = [&, notice](fakes::FakeService& service) {
      if (clock_.Sleeps().size() == 2) stop.request_stop();
      notice(service);
    };
  });
  const lib::errors::Error err = m_.End("tx", "Kestrelhaus", stop.get_token());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the wait for Kestrelhaus to stop was cut short by the service's stop");
  EXPECT_TRUE(processes_.Process(kPid).ended);
  EXPECT_EQ(clock_.Sleeps().size(), 3u);  // the third wait saw the stop at once
}

}  // namespace manager_end_test
