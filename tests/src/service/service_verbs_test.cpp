#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/installable.h"
#include "platform/file.h"
#include "platform/host.h"
#include "src/conf/conf.h"
#include "src/notification/agent_notification.h"
#include "src/service/service_windows.h"
#include "src/utility/utils_windows.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_kernel_event.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/fake_security.h"
#include "tests/fakes/fake_sender.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace service_verbs_test {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kService = "KestrelhausManager";
constexpr const char* kEvent = "Global\\StopKestrelhausManager";

enum class Verb { kStop, kEnable, kDisable };

// A verb process: its command line names a configuration file of its own;
// the operating system and the agent service are fakes.
class VerbTest : public testing::Test {
 protected:
  VerbTest()
      : clock_installed_(platform::ClockFacility, clock_),
        runner_installed_(platform::ProcessRunnerFacility, runner_),
        events_installed_(platform::KernelEventsFacility, events_),
        security_installed_(platform::SecurityFacility, security_),
        event_log_installed_(platform::EventLogFacility, event_log_) {
    const std::string config = (dir_ / "manager.json").string();
    // A proxy in the file: the legacy agent's settings are not consulted.
    EXPECT_FALSE(platform::WriteFile(config,
                                     R"({"EndpointID": "ep-verb", "DCRegID": "dc-verb",
                            "ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "Protocol": "http"}})"));
    args_ = {"KestrelhausManager.exe", "verb", (dir_ / "verb.log").string(), config};
    notification::newSender = [this] { return sender_; };
    // The report carries the time of the fake clock.
    clock_.SetNow(fakes::FakeClock::kDefaultStart);
  }

  lib::errors::Error Run(Verb verb) {
    service::serviceImpl svc(args_);
    switch (verb) {
      case Verb::kStop:
        return svc.SetNamedEvent();
      case Verb::kEnable:
        return svc.SetServiceStartupType(false);
      case Verb::kDisable:
        return svc.SetServiceStartupType(true);
    }
    return {};
  }
  std::vector<std::string> Errors() { return log_->Matching(" ERROR  "); }
  int Count(const std::string& tx, const std::string& level, const std::string& message) {
    return fakes::CountEntries(log_->Lines(), tx, level, message);
  }

  // The verb's command line: its log and its configuration file.
  std::vector<std::string> args_;
  fakes::FakeClock clock_;
  fakes::FakeProcessRunner runner_;
  fakes::FakeKernelEvents events_;
  fakes::FakeSecurity security_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  base::ScopedOverride<base::Installable<platform::ProcessRunner>> runner_installed_;
  base::ScopedOverride<base::Installable<platform::KernelEvents>> events_installed_;
  base::ScopedOverride<base::Installable<platform::Security>> security_installed_;
  fakes::FakeEventLog event_log_;
  base::ScopedOverride<base::Installable<platform::EventLog>> event_log_installed_;
  std::shared_ptr<fakes::FakeSender> sender_ = std::make_shared<fakes::FakeSender>();
  fakes::CaptureProcessLog log_;
  // Must stay ahead of dir_, which is initialised from its path.
  fakes::ScopedTempDir temp_{"km-verbs"};
  std::filesystem::path dir_{temp_.Path()};
  // Holds the factory from before the test, because the constructor and several tests assign
  // notification::newSender directly. The two configuration globals below are kept in the same
  // way, so a path set during one test does not reach the next.
  base::ScopedOverride<decltype(notification::newSender)> sender_kept_{notification::newSender};
  base::ScopedOverride<std::string> config_path_kept_{conf::ConfigFilePath};
  base::ScopedOverride<std::string> directory_kept_{conf::KestrelhausDirectory};
};

// ---------------------------------------------------------------- stopservice

TEST_F(VerbTest, StopServiceSignalsTheRunningServiceOnceAndReportsStop) {
  // Precreate is not counted as a create, so the zero creates expected below speak for the verb
  // alone: it must open the service's event, as one it made itself would have nobody waiting on
  // it.
  events_.Precreate(kEvent);  // the running service's event

  EXPECT_FALSE(Run(Verb::kStop));

  const fakes::KernelEventStats stats = events_.Stats(kEvent);
  EXPECT_EQ(stats.opens, 1);
  EXPECT_EQ(stats.sets, 1);
  EXPECT_EQ(stats.creates, 0);
  EXPECT_EQ(Count("utility", "INFO", "Stopping KestrelhausManager service!"), 1);
  EXPECT_TRUE(runner_.Runs().empty());
  // The streamed front() is evaluated only when the check fails, which is when the list has an
  // element.
  EXPECT_TRUE(Errors().empty()) << Errors().front();

  ASSERT_EQ(sender_->Sent().size(), 1u);
  const fakes::SentMessage sent = sender_->Sent()[0];
  EXPECT_EQ(sent.transactionID, "main");
  EXPECT_EQ(sent.payload.PathSuffix, "/agentTamperProtection");
  const std::string& body = sent.payload.Body;
  // The fragments are compared as raw JSON text, so spacing and escapes count. The user name
  // literal stands for CORP\\admin1 in the body, which is CORP\admin1 once parsed. The two IDs
  // come from the configuration file and the time from the fake clock.
  for (const char* want : {"\"endpointID\": \"ep-verb\"", "\"legacyRegID\": \"dc-verb\"",
                           "\"invocationTimeUTC\": \"2024-01-01T00:00:00Z\"", "\"actionType\": \"Stop\"",
                           "\"username\": \"CORP\\\\admin1\"", "\"name\": \"First Admin\""}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << " in " << body;
  }
}

TEST_F(VerbTest, StopServiceFailuresAreLoggedTwiceAndNothingIsReported) {
  struct Case {
    const char* what;
    std::function<void(fakes::FakeKernelEvents&)> arrange;
    std::string utility_entry;  // transaction "utility"
    std::string cause;
  };
  const Case cases[] = {
      {"the service is not running: no event", [](fakes::FakeKernelEvents&) {},
       "ErrFailedToOpenNamedEvent Failed to open named event Global\\StopKestrelhausManager. Error: The system "
       "cannot find the file specified.",
       "The system cannot find the file specified."},
      {"the event cannot be set",
       [](fakes::FakeKernelEvents& e) {
         e.Precreate(kEvent);
         e.FailNextSet(fakes::OsFailure(6));
       },
       "ErrFailedToSetNamedEvent Failed to set named event Global\\StopKestrelhausManager. Error: fake failure 6",
       "fake failure 6"},
      // Whoever holds the name would get the signal, and the manager would run on.
      {"a squatter's event holds the name",
       [](fakes::FakeKernelEvents& e) { e.Squat(kEvent, fakes::OpenSecurity(), -1); },
       "ErrFailedToSetNamedEvent Named event Global\\StopKestrelhausManager is not the manager's own (owner "
       "S-1-5-21-1004336348-1177238915-682003330-1002; no DACL: everyone has access). Not signalling it.",
       "named event Global\\StopKestrelhausManager is not the manager's own (owner "
       "S-1-5-21-1004336348-1177238915-682003330-1002; no DACL: everyone has access)"},
      {"a mutex holds the name", [](fakes::FakeKernelEvents& e) { e.HoldByOtherType(kEvent, -1); },
       "ErrFailedToSetNamedEvent Named event Global\\StopKestrelhausManager is not the manager's own (the name "
       "belongs to an object that is not an event: The handle is invalid.). Not signalling it.",
       "named event Global\\StopKestrelhausManager is not the manager's own (the name belongs to an object that is "
       "not an event: The handle is invalid.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeKernelEvents events;
    base::ScopedOverride installed(platform::KernelEventsFacility, events);
    c.arrange(events);
    fakes::CaptureProcessLog log;

    const lib::errors::Error err = Run(Verb::kStop);

    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.cause);
    const std::vector<std::string> errors = log->Matching(" ERROR  ");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(fakes::CountEntries(errors, "utility", "ERROR", c.utility_entry), 1) << errors[0];
    EXPECT_EQ(fakes::CountEntries(errors, "main", "ERROR",
                                  "ErrFailedToSetNamedEvent Failed to set named event, error is " + c.cause),
              1)
        << errors[1];
    EXPECT_TRUE(sender_->Sent().empty());
    EXPECT_EQ(events.Stats(kEvent).sets, 0);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "INFO", "Stopping KestrelhausManager service!"), 0);
  }
}

// ---------------------------------------------------------------- startup type

TEST_F(VerbTest, StartupTypeVerbsRunScThreeTimesInOrderThenReportOnce) {
  struct Case {
    Verb verb;
    const char* type;
    const char* action;
  };
  for (const Case& c : {Case{Verb::kDisable, "disabled", "Disable"}, Case{Verb::kEnable, "delayed-auto", "Enable"}}) {
    SCOPED_TRACE(c.type);
    fakes::FakeProcessRunner runner;
    base::ScopedOverride installed(platform::ProcessRunnerFacility, runner);
    auto sender = std::make_shared<fakes::FakeSender>();
    notification::newSender = [sender] { return sender; };
    std::vector<std::size_t> reports_before_run;
    // Notes how many reports had gone out at the moment of each run. Three runs with no report
    // before them give {0, 0, 0}; a report sent after the config run would give {0, 0, 1}.
    runner.OnRun([&](const fakes::RunCall&) { reports_before_run.push_back(sender->Sent().size()); });
    fakes::CaptureProcessLog log;

    EXPECT_FALSE(Run(c.verb));

    const std::string sc = std::string(fakes::FakeProcessRunner::kSystemDir) + "sc.exe";
    // "start=" and its value are separate arguments because sc expects a space after the equals
    // sign. Comparing whole vectors also rules out extra runs.
    const std::vector<Args> expected{
        {"sdset", kService, utility::kOpenServiceDescriptor},
        {"config", kService, "start=", c.type},
        {"sdset", kService, utility::kLockedServiceDescriptor},
    };
    EXPECT_EQ(runner.ArgVectors(), expected);
    // The program is named by its full path in the system directory, so the search path has no say
    // in which sc.exe runs.
    for (const fakes::RunCall& run : runner.Runs()) EXPECT_EQ(run.program, sc);
    EXPECT_EQ(reports_before_run, (std::vector<std::size_t>{0, 0, 0}));
    ASSERT_EQ(sender->Sent().size(), 1u);
    EXPECT_NE(sender->Sent()[0].payload.Body.find(std::string("\"actionType\": \"") + c.action + "\""),
              std::string::npos);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "main", "INFO",
                                  std::string("Startup Type set for KestrelhausManager service: ") + c.type),
              1);
    EXPECT_TRUE(log->Matching(" ERROR  ").empty());
  }
}

// Once the open descriptor is on, the locked one is attempted whatever config does. A config
// failure is logged before the relock and again at the end, hence two equal entries; a failure of
// the first sdset ends the verb with one entry and no further run.
TEST_F(VerbTest, AFailedStartupTypeVerbLeavesTheLockedDescriptorOnAndReportsOnlyADoneChange) {
  const std::string verbEntry =
      "ErrSettingServiceStartup Failed to set KestrelhausManager service startup type. Error: ";
  const std::string relockEntry =
      "ErrFailedToSetSecurityDescriptor Failed to reset KestrelhausManager service security descriptor. Error: ";
  const std::string sc = std::string(fakes::FakeProcessRunner::kSystemDir) + "sc.exe";
  const Args open{"sdset", kService, utility::kOpenServiceDescriptor};
  const Args config{"config", kService, "start=", "disabled"};
  const Args locked{"sdset", kService, utility::kLockedServiceDescriptor};
  struct Case {
    const char* what;
    std::function<void(fakes::FakeProcessRunner&)> arrange;
    std::vector<std::string> errors;  // every Error entry, transaction "main", in order
    std::vector<Args> runs;
    bool reported;
  };
  const Case cases[] = {
      // Nothing was changed: the service keeps the descriptor it had.
      {"open descriptor", [](fakes::FakeProcessRunner& r) { r.Script("sdset", {"", 1}); },
       {verbEntry + "exit status 1"}, {open}, false},
      {"sc config exits 5",
       [](fakes::FakeProcessRunner& r) { r.Script("config", {"[SC] ChangeServiceConfig FAILED 5", 5}); },
       {verbEntry + "exit status 5", verbEntry + "exit status 5"}, {open, config, locked}, false},
      {"sc config cannot start",
       [](fakes::FakeProcessRunner& r) { r.Script("config", fakes::RunResult::StartFailure(2)); },
       {verbEntry + "start " + sc + ": The system cannot find the file specified.",
        verbEntry + "start " + sc + ": The system cannot find the file specified."},
       {open, config, locked}, false},
      {"sc config and the locked descriptor",
       [](fakes::FakeProcessRunner& r) {
         // Results scripted for the same command are used in order: the first sdset succeeds, the
         // second exits with 87. With config failing as well, the last entry still names 1639, so
         // the config error wins over the relock error.
         r.Script("sdset", {"", 0});
         r.Script("config", {"", 1639});
         r.Script("sdset", {"", 87});
       },
       {verbEntry + "exit status 1639", relockEntry + "exit status 87", verbEntry + "exit status 1639"},
       {open, config, locked}, false},
      // The startup type did change: that is reported, and the verb fails.
      {"locked descriptor",
       [](fakes::FakeProcessRunner& r) {
         // Config is not scripted and succeeds. The relock error is then the verb's own, so 87
         // shows up in both entries.
         r.Script("sdset", {"", 0});
         r.Script("sdset", {"", 87});
       },
       {relockEntry + "exit status 87", verbEntry + "exit status 87"}, {open, config, locked}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeProcessRunner runner;
    base::ScopedOverride installed(platform::ProcessRunnerFacility, runner);
    c.arrange(runner);
    auto sender = std::make_shared<fakes::FakeSender>();
    notification::newSender = [sender] { return sender; };
    fakes::CaptureProcessLog log;

    EXPECT_TRUE(Run(Verb::kDisable));

    EXPECT_EQ(runner.ArgVectors(), c.runs);
    const std::vector<std::string> errors = log->Matching(" ERROR  ");
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      // Passing one entry at a time checks the order too, which a count over the whole list would
      // miss.
      EXPECT_EQ(fakes::CountEntries({errors[i]}, "main", "ERROR", c.errors[i]), 1) << errors[i];
    }
    // Holds for the reported case as well: a changed startup type with a failed relock sends a
    // report but logs no success line.
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "main", "INFO",
                                  "Startup Type set for KestrelhausManager service: disabled"),
              0);
    ASSERT_EQ(sender->Sent().size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_NE(sender->Sent()[0].payload.Body.find("\"actionType\": \"Disable\""), std::string::npos);
    }
  }
}

TEST_F(VerbTest, AFailedReportIsLoggedAndReturnedButDoesNotUndoTheAction) {
  events_.Precreate(kEvent);
  for (const Verb verb : {Verb::kStop, Verb::kDisable}) {
    // A new runner for each verb keeps the run counts apart: none for stop, three for disable. The
    // events and the sender are shared, so their totals are checked after the loop.
    fakes::FakeProcessRunner runner;
    base::ScopedOverride installed(platform::ProcessRunnerFacility, runner);
    // Fails one send, so it is armed again for each verb.
    sender_->FailNext(lib::errors::New("Post \"https://127.0.0.1:9\": connection refused"));
    fakes::CaptureProcessLog log;

    const lib::errors::Error err = Run(verb);

    ASSERT_TRUE(err);
    const std::vector<std::string> errors = log->Matching(" ERROR  ");
    ASSERT_EQ(errors.size(), 3u);  // two of the notification, one of the verb
    EXPECT_EQ(fakes::CountEntries(errors, "main", "ERROR",
                                  "ErrFailedToSetNamedEvent Failed to send notification, error is Post "
                                  "\"https://127.0.0.1:9\": connection refused"),
              1)
        << errors.back();
    // The action stands: no rollback run, no second signal.
    EXPECT_EQ(runner.Runs().size(), verb == Verb::kStop ? 0u : 3u);
  }
  EXPECT_EQ(events_.Stats(kEvent).sets, 1);
  // A failed send is recorded too: one attempt for each of the two verbs, with no retry.
  EXPECT_EQ(sender_->Sent().size(), 2u);
}

// ---------------------------------------------------------------- administrator test

// The verb's process records a verb carried out, its report sent or not,
// in its log and the Event Log; a verb that did nothing records nothing.
TEST_F(VerbTest, AVerbCarriedOutIsAnInformationEntryWithItsLine) {
  events_.Precreate(kEvent);
  struct Case {
    Verb verb;
    const char* action;
    bool reportFails;
  };
  for (const Case& c : {Case{Verb::kStop, "Stop", false}, Case{Verb::kEnable, "Enable", true},
                        Case{Verb::kDisable, "Disable", false}}) {
    SCOPED_TRACE(c.action);
    fakes::FakeEventLog eventLog;
    base::ScopedOverride installed(platform::EventLogFacility, eventLog);
    fakes::CaptureProcessLog log;
    if (c.reportFails) sender_->FailNext(lib::errors::New("connection refused"));
    EXPECT_EQ(static_cast<bool>(Run(c.verb)), c.reportFails);
    const std::string message = std::string("Administrative action ") + c.action + " carried out";
    EXPECT_EQ(eventLog.Entries(), (std::vector<fakes::EventEntry>{
                                      {"KestrelhausManager", 126, message, platform::EventType::kInformation}}));
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "main", "INFO", message), 1);
  }
  security_.admin = false;
  EXPECT_TRUE(Run(Verb::kStop));
  EXPECT_TRUE(event_log_.Entries().empty()) << "nothing carried out";
}

TEST_F(VerbTest, WithoutAnElevatedAdministratorNoVerbActs) {
  events_.Precreate(kEvent);
  for (const Verb verb : {Verb::kStop, Verb::kEnable, Verb::kDisable}) {
    security_.admin = false;
    fakes::CaptureProcessLog log;

    // The verb fails (its caller ends with a failure); the log keeps its one line.
    const lib::errors::Error err = Run(verb);
    const auto* failure = err.As<service::VerbError>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Outcome(), service::VerbOutcome::kFailed);
    EXPECT_EQ(err.Message(), "not an elevated administrator");

    EXPECT_EQ(fakes::CountEntries(log->Lines(), "main", "INFO", "Please invoke the command using Admin mode"), 1);
    EXPECT_TRUE(log->Matching(" ERROR  ").empty());
  }
  EXPECT_EQ(security_.admin_checks.load(), 3);
  EXPECT_EQ(events_.Stats(kEvent).opens, 0);
  EXPECT_TRUE(runner_.Runs().empty());
  EXPECT_TRUE(sender_->Sent().empty());
  EXPECT_EQ(security_.account_reads.load(), 0);
}

// Unlike a plain "not an administrator", a check that cannot be completed makes the verb fail. The
// error stays set, so both rounds meet it.
TEST_F(VerbTest, AFailedAdministratorTestEndsTheVerbWithItsError) {
  events_.Precreate(kEvent);
  security_.admin_error = fakes::OsFailure(1008);
  for (const Verb verb : {Verb::kStop, Verb::kDisable}) {
    fakes::CaptureProcessLog log;

    EXPECT_TRUE(Run(verb));

    EXPECT_EQ(fakes::CountEntries(log->Lines(), "main", "ERROR",
                                  "ErrFailedToProcess Failed to check is admin invoked, error is fake failure 1008"),
              1);
  }
  EXPECT_EQ(events_.Stats(kEvent).opens, 0);
  EXPECT_TRUE(runner_.Runs().empty());
  EXPECT_TRUE(sender_->Sent().empty());
}

}  // namespace
}  // namespace service_verbs_test
