#include "src/monitor/monitor_health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <stop_token>

#include "base/installable.h"
#include "lib/exception/exception.h"
#include "platform/file.h"
#include "src/conf/conf.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/fake_sender.h"
#include "tests/fakes/flaky_reader.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace monitor_health_test {

using lib::timeutil::Time;
constexpr std::int64_t kSec = 1000000000;
constexpr std::int64_t kMin = 60 * kSec;
namespace fs = std::filesystem;

// The fake clock with a hook that runs after each sleep: an agent that
// writes its health file while the monitor waits, a clock set back, a stop.
class HookedClock final : public fakes::FakeClock {
 public:
  std::function<void(std::int64_t nanos)> on_sleep;
  void Sleep(std::int64_t nanos) override {
    FakeClock::Sleep(nanos);
    if (on_sleep) on_sleep(nanos);
  }
};

// An install directory of its own with a "log" folder (unless asked not to).
class HealthTest : public testing::Test {
 protected:
  // The adapter the monitors share, new for each test.
  const std::unique_ptr<manager::Manager> adapter_ = manager::GetManager();

  HealthTest()
      : scm_installed_(platform::ServiceControlManagerFacility, scm_),
        clock_installed_(platform::ClockFacility, clock_),
        events_installed_(platform::EventLogFacility, events_),
        processes_installed_(platform::ProcessRunnerFacility, processes_) {
    fs::create_directories(dir_ + "/log");
    conf::KestrelhausDirectory = dir_;
    scm_.AddService("Kestrelhaus", platform::kServiceRunning);
  }

  std::unique_ptr<monitor::healthMonitorImpl> Make() {
    return std::make_unique<monitor::healthMonitorImpl>(*adapter_, sender_, reader_,
                                                        lib::runtime::logger::Get());
  }

  Time Now() { return Time::FromUnixNanos(clock_.NowUnixNanos()); }
  // A negative m gives a time ahead of the clock: -5 lies five minutes in the future. The product
  // is formed in double before the cast to nanoseconds, so a fraction such as 16.9 minutes is not
  // cut to 16.
  Time MinutesAgo(double m) { return Now().Add(lib::timeutil::Duration(static_cast<std::int64_t>(-m * kMin))); }

  void WriteHealth(const std::string& json) {
    ASSERT_FALSE(platform::WriteFile(monitor::agentHealthPath(), json));
  }
  void WriteHealthAt(const Time& t, const std::string& action = "NoAction") {
    WriteHealth("{\"timestampUTC\": \"" + t.RFC3339() + "\", \"recommendedAction\": \"" + action + "\"}");
  }
  // The ledger's bytes as the manager writes them (pinned byte for byte in
  // LedgerBytesAndReportBody).
  static std::string LedgerText(const Time& t, int n) {
    return "{\n \"timestampUTC\": \"" + t.RFC3339() + "\",\n \"numberOfRestarts\": " + std::to_string(n) + "\n}";
  }
  void WriteLedger(const Time& t, int n) {
    ASSERT_FALSE(platform::WriteFile(monitor::restartAttemptsPath(), LedgerText(t, n)));
  }
  std::string ReadLedger() {
    auto [text, error] = platform::ReadFile(monitor::restartAttemptsPath());
    EXPECT_FALSE(error);
    return text;
  }
  void RunFor(std::int64_t minutes) {
    clock_.SetHorizon(clock_.NowUnixNanos() + minutes * kMin);
    EXPECT_THROW(Make()->Track("tx-hm", "Kestrelhaus", {}), fakes::HorizonReached);
  }
  // An agent that writes its health file anew during every wait of a
  // minute or more, `ahead_minutes` ahead of the clock.
  void AgentWritesEveryPeriod(double ahead_minutes = 0, const std::string& action = "NoAction") {
    clock_.on_sleep = [this, ahead_minutes, action](std::int64_t nanos) {
      if (nanos >= kMin) WriteHealthAt(MinutesAgo(-ahead_minutes), action);
    };
  }

  base::ScopedOverride<std::string> directory_kept_{conf::KestrelhausDirectory};
  fakes::ScopedTempDir temp_{"km-health"};
  std::string dir_ = temp_.Path();
  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  HookedClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  fakes::FakeEventLog events_;
  base::ScopedOverride<base::Installable<platform::EventLog>> events_installed_;
  fakes::FakeProcessRunner processes_;
  base::ScopedOverride<base::Installable<platform::ProcessRunner>> processes_installed_;
  std::vector<fakes::EventEntry> EventsWithId(std::uint32_t id) {
    std::vector<fakes::EventEntry> out;
    for (const fakes::EventEntry& e : events_.Entries()) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<fakes::FlakyReader> reader_ = std::make_shared<fakes::FlakyReader>();
  fakes::CaptureProcessLog log_;
  std::shared_ptr<fakes::FakeSender> sender_ = std::make_shared<fakes::FakeSender>();
};

TEST_F(HealthTest, VerdictTable) {
  struct Case {
    const char* name;
    double age;           // minutes since the file's timestamp (negative: future)
    double since_last;    // minutes since the previous verdict
    const char* recommended;
    const char* action;
    const char* reason;
  };
  // The rows pin the edges of a hang. An age of 16.9 minutes is healthy and exactly 17 is hung,
  // but a file 40 minutes old still passes when the previous verdict lies 19 minutes back, while a
  // gap of 17.2 does not excuse it. When the agent is hung and also asks for a restart, the hang
  // supplies the reason. The request is matched with its case, so "restart" is ignored.
  const Case cases[] = {
      {"16.9 old, last run 17.2 ago", 16.9, 17.2, "NoAction", "NoAction", "Agent_Healthy"},
      {"16.9 old, agent asks", 16.9, 17.2, "Restart", "Restart", "Agent_Recommended_Action: Restart"},
      {"exactly 17 old", 17, 17.2, "NoAction", "Restart", "Agent_Hung_Error: 17.000000"},
      {"40 old, last run exactly 19 ago", 40, 19, "NoAction", "NoAction", "Agent_Healthy"},
      {"future timestamp", -5, 17, "NoAction", "NoAction", "Agent_Healthy"},
      {"lower-case restart", 1, 17, "restart", "NoAction", "Agent_Healthy"},
      {"hung and asking", 30, 17, "Restart", "Restart", "Agent_Hung_Error: 30.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHealthAt(MinutesAgo(c.age), c.recommended);
    auto m = Make();
    m->SetLastRun(MinutesAgo(c.since_last));
    const auto [action, reason] = m->checkHealth("tx");
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(reason, c.reason);
    // The check stamps its own time as the last run, from which the next verdict's gap is
    // measured.
    EXPECT_EQ(m->LastRun(), Now());
  }
}

TEST_F(HealthTest, MissingTimestampIsTheZeroDateAndHung) {
  WriteHealth("{\"recommendedAction\": \"NoAction\"}");
  auto m = Make();
  m->SetLastRun(MinutesAgo(17));
  const auto [action, reason] = m->checkHealth("tx");
  EXPECT_EQ(action, "Restart");
  // The difference from year 1 saturates at the largest int64 count of nanoseconds.
  EXPECT_EQ(reason, "Agent_Hung_Error: 153722867.280913");
  // Integer division gives 153722867 whole minutes, and the remainder over 60e9 adds the fraction
  // of about 0.280913 seen in the reason above.
  EXPECT_DOUBLE_EQ(monitor::getTimeDifferenceInMinutes(Now(), Time()),
            static_cast<double>(std::numeric_limits<std::int64_t>::max() / kMin) +
                static_cast<double>(std::numeric_limits<std::int64_t>::max() % kMin) / 60e9);
  // A time ahead of the clock gives a negative age, which cannot reach the 17-minute limit.
  EXPECT_LT(monitor::getTimeDifferenceInMinutes(Now(), Now().Add(lib::timeutil::Minute * 2)), 0);
}

TEST_F(HealthTest, UnreadableFileMeansRestart) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* code;
  };
  // The three failure codes tell a missing file, an empty one and broken JSON apart. The last
  // input breaks off inside the timestamp, like a file read while half written.
  const Case cases[] = {{nullptr, "JSONFileNotFound"}, {"", "JSONInvalidStream"}, {"not json", "JSONFailedToDeserialize"},
                        {"{\"timestampUTC\": \"2025-06-18T17:5", "JSONFailedToDeserialize"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Removing a file that does not exist is no error for fs::remove, so the first case gets past
    // this line as well. The nullptr case then runs with no file left over.
    fs::remove(monitor::agentHealthPath());
    if (c.content) WriteHealth(c.content);
    auto m = Make();
    const auto [action, reason] = m->checkHealth("tx");
    EXPECT_EQ(action, "Restart");
    EXPECT_EQ(reason, std::string("Agent_Health_Read_Error: ") + c.code);
    EXPECT_EQ(m->LastRun(), Now());  // set also when the read fails
  }
  // The filter includes the code, so one of the four cases matches: the one without a file.
  const auto errors = log_->Matching("File_Error Could not read Agent Health file. Error : JSONFileNotFound\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(". Defaulting to Restart Action"), std::string::npos);
}

TEST_F(HealthTest, LedgerBytesAndReportBody) {
  const Time t = Time::FromUnixNanos(1750269276250000000);
  EXPECT_EQ(monitor::marshalRestarts({t, 3}).value(),
            "{\n \"timestampUTC\": \"2025-06-18T17:54:36.25Z\",\n \"numberOfRestarts\": 3\n}");
  clock_.SetNow(1750269276250000000);
  Make()->sendStatus("tx", "Succeeded_To_Restart Kestrelhaus : a<b&c>");
  const auto sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.Body,
            "{\"agentFailTsUTC\":\"2025-06-18T17:54:36.25Z\",\"agentFailRemark\":\"Succeeded_To_Restart Kestrelhaus : "
            "a\\u003cb\\u0026c\\u003e\",\"failureSource\":\"Monitor_Health\"}");
  EXPECT_EQ(sent[0].payload.PathSuffix, "/agentStartupFailure");
}

// Nine verdicts fit into the run: the ninth falls at 3 + 17 x 9 = 156 minutes plus 50 seconds of
// restarts, and a tenth would lie beyond the horizon of 161. Verdicts 1 to 5 spend the budget and
// 6 to 9 just log the breach. The report goes out when the count reaches 4, so the fifth restart
// sends no second one.
TEST_F(HealthTest, HangingAgentIsRestartedFiveTimesAndReportedOnce) {
  WriteHealthAt(Now());  // never refreshed: hung from the first verdict on
  const std::int64_t start = clock_.NowUnixNanos();
  RunFor(3 + 17 * 9 + 5);
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 5);
  EXPECT_EQ(scm_.Service("Kestrelhaus").starts, 5);
  // The five restarts, one per verdict, 17 minutes (plus the restart's own 10 s) apart.
  const auto sleeps = clock_.Sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0], 180 * kSec);
  EXPECT_EQ(sleeps[1], 17 * kMin);
  EXPECT_EQ(sleeps[2], 5 * kSec);
  EXPECT_EQ(sleeps[3], 5 * kSec);
  EXPECT_EQ(sleeps[4], 17 * kMin);
  const auto sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Right after the fourth restart: 3 + 4 x 17 minutes and four restarts of 10 s.
  EXPECT_EQ(sent[0].at_unix_nanos - start, (3 + 4 * 17) * kMin + 40 * kSec);
  EXPECT_NE(sent[0].payload.Body.find("\"agentFailRemark\":\"Succeeded_To_Restart Kestrelhaus : Agent_Hung_Error: "),
            std::string::npos)
      << sent[0].payload.Body;
  EXPECT_NE(sent[0].payload.Body.find("\"failureSource\":\"Monitor_Health\""), std::string::npos);
  const auto threshold = log_->Matching("Daily restart threshold of 5 breached. Restart recommended. Reason : Agent_Hung_Error: ");
  EXPECT_EQ(threshold.size(), 4u);  // verdicts 6 to 9
  EXPECT_NE(ReadLedger().find("\"numberOfRestarts\": 5\n}"), std::string::npos);
  EXPECT_EQ(log_->Matching("INFO   Successfully restarted Kestrelhaus service\n").size(), 5u);
}

TEST_F(HealthTest, NoLedgerAtStartIsCreated) {
  WriteHealthAt(Now());
  RunFor(3);
  // The run leaves the clock 3 minutes past its start. Taking them off again shows that the new
  // ledger is stamped before the start delay and not after it.
  EXPECT_EQ(ReadLedger(), LedgerText(Now().Add(-lib::timeutil::Minute * 3), 0));
  const auto lines = log_->Matching("INFO   Could not read file restart_attempts.json. Writing {TimestampUTC:2024-01-01 "
                                    "00:00:00 +0000 UTC NumberOfRestarts:0} to it.\n");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(HealthTest, OldWindowIsResetBeforeTheFirstWait) {
  // 1441 minutes is one minute more than 24 hours, so the window is already over when the monitor
  // starts.
  WriteLedger(MinutesAgo(1441), 5);
  WriteHealthAt(Now(), "NoAction");
  RunFor(3 + 1);
  EXPECT_EQ(log_->Matching("Resetting the counter, 24 hours completed").size(), 1u);
  EXPECT_NE(ReadLedger().find("\"numberOfRestarts\": 0\n}"), std::string::npos);
  // The 17-minute wait is recorded although the 4-minute horizon cuts it short. With nothing
  // between the two sleeps, the reset costs no cycle of its own.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::int64_t>{180 * kSec, 17 * kMin}));
}

TEST_F(HealthTest, SpentBudgetHoldsUntilTheWindowEnds) {
  WriteLedger(MinutesAgo(180), 5);  // five restarts three hours ago
  WriteHealthAt(Now());             // hung at every verdict
  // The window is 180 minutes old at the start and at most 180 + 1255 = 1435 at the end, five
  // minutes short of the 1440 that would end it.
  RunFor(21 * 60 - 5);
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 0);
  EXPECT_TRUE(sender_->Sent().empty());
  // ...and it restarts again once the window has passed.
  clock_.ClearSleeps();
  // This run uses a new monitor, which finds the spent budget in the ledger. The 60 minutes cover
  // the rest of the old window, the reset and a verdict in the new one.
  RunFor(60);
  EXPECT_GE(scm_.Service("Kestrelhaus").stops, 1);
}

TEST_F(HealthTest, ClaimHeldElsewhereNeitherRestartsNorCounts) {
  WriteLedger(Now(), 4);
  WriteHealthAt(Now());
  const char service_monitor = 's';  // it is starting the service
  const manager::InProgressClaim held = adapter_->ClaimInProgress(&service_monitor);
  ASSERT_TRUE(held);
  RunFor(3 + 17 + 1);
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 0);
  EXPECT_NE(ReadLedger().find("\"numberOfRestarts\": 4\n}"), std::string::npos);
  EXPECT_EQ(log_->Matching("ERROR  Operation_Error Service Kestrelhaus cannot be restarted, process already in "
                           "progress\n")
                .size(),
            1u);
  // The count stands at 4: the report goes out with the prefix.
  const auto sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].payload.Body.find("\"agentFailRemark\":\"Restart already in progress : Agent_Hung_Error: "),
            std::string::npos);
}

// Over a simulated day and more of a hung agent: every restart is an
// Information entry, and the spent budget one Warning per window although
// its line follows every verdict.
TEST_F(HealthTest, RestartsAndTheSpentBudgetInTheEventLogOncePerWindow) {
  WriteHealthAt(Now());  // never refreshed: hung at every verdict
  RunFor(1440 + 17 * 12);
  const fakes::EventEntry restarted{"KestrelhausManager", 120, "Successfully restarted Kestrelhaus service",
                                    platform::EventType::kInformation};
  EXPECT_EQ(EventsWithId(120), std::vector<fakes::EventEntry>(10, restarted));
  const std::string spentLine = "Daily restart threshold of 5 breached. Restart recommended. Reason : Agent_Hung_Error: ";
  const auto spent = EventsWithId(122);
  ASSERT_EQ(spent.size(), 2u) << "one per window";
  const auto messages = fakes::Messages(log_->Lines());
  for (const fakes::EventEntry& e : spent) {
    EXPECT_EQ(e.source, "KestrelhausManager");
    EXPECT_EQ(e.type, platform::EventType::kWarning);
    EXPECT_EQ(e.message.rfind(spentLine, 0), 0u) << e.message;
    EXPECT_NE(std::find(messages.begin(), messages.end(), e.message), messages.end()) << "the line's message";
  }
  EXPECT_GT(log_->Matching(spentLine).size(), 70u) << "the line follows every verdict";
  EXPECT_EQ(events_.Entries().size(), 12u) << "nothing else";
}

// A window read again from the ledger is the same window: a manager that
// read a spent ledger writes its entry once.
TEST_F(HealthTest, ASpentLedgerAtStartIsOneEntry) {
  WriteLedger(MinutesAgo(60), 5);
  WriteHealthAt(Now());
  RunFor(3 + 17 * 6 + 1);
  EXPECT_EQ(EventsWithId(122).size(), 1u);
  EXPECT_EQ(log_->Matching("Daily restart threshold of 5 breached.").size(), 6u);
}

TEST_F(HealthTest, AFailedRestartIsAWarningEntry) {
  struct Case {
    bool stopFails;
    std::string message;
  };
  const std::vector<Case> cases = {
      {true, "Windows_Manager_Error Failed to stop Kestrelhaus service, error: Failed to Stop : State - Running, "
             "Stop Error - fake failure 1051"},
      {false, "Windows_Manager_Error Failed to start Kestrelhaus service, error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fakes::FakeEventLog events;
    const base::ScopedOverride installed(platform::EventLogFacility, events);
    scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
      s.state = platform::kServiceRunning;
      for (int i = 0; i < 3; ++i) (c.stopFails ? s.stop_results : s.start_results).push_back(fakes::OsFailure(1051));
    });
    WriteLedger(Now(), 0);
    WriteHealthAt(Now());
    RunFor(3 + 17 + 1);
    const auto entries = events.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, 121u);
    EXPECT_EQ(entries[0].type, platform::EventType::kWarning);
    EXPECT_EQ(entries[0].message.rfind(c.message, 0), 0u) << entries[0].message;
    EXPECT_EQ(log_->Matching("ERROR  " + entries[0].message + "\n").size(), 1u) << "the line's message";
  }
}

TEST_F(HealthTest, FailedStopCountsAndStartsNothing) {
  scm_.Update("Kestrelhaus", [](fakes::FakeService& s) {
    for (int i = 0; i < 3; ++i) s.stop_results.push_back(fakes::OsFailure(1051));
  });
  WriteHealthAt(Now());
  RunFor(3 + 17 + 1);
  EXPECT_EQ(scm_.Service("Kestrelhaus").starts, 0);
  EXPECT_NE(ReadLedger().find("\"numberOfRestarts\": 1\n}"), std::string::npos);
  EXPECT_EQ(log_->Matching("Windows_Manager_Error Failed to stop Kestrelhaus service, error: Failed to Stop : State - "
                           "Running, Stop Error - fake failure 1051\n")
                .size(),
            1u);
  EXPECT_FALSE(adapter_->GetInProgressStatus());
}

TEST_F(HealthTest, MissingLogFolderFailsEveryWriteButTheBudgetHolds) {
  fs::remove_all(dir_ + "/log");
  // Eight verdicts fit, and the budget of 5 still stops the restarts. As the ledger cannot be
  // written, the count has to be kept in the monitor's memory during the run.
  RunFor(3 + 17 * 8 + 5);  // no health file either: every verdict is Restart
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 5);
  // The first write (no ledger at start) and one per restart.
  EXPECT_EQ(log_->Matching("File_Error Failed to write restart attempts to file ").size(), 6u);
  // The monitor does not create the missing folder itself.
  EXPECT_FALSE(fs::exists(dir_ + "/log"));
}

TEST_F(HealthTest, TornTemporaryFileNeverReplacesTheLedger) {
  WriteLedger(MinutesAgo(60), 3);
  // What a crash in the middle of a replace leaves behind.
  ASSERT_FALSE(platform::WriteFile(monitor::restartAttemptsPath() + ".tmp-0123456789abcdef", "{\n \"timestampUTC\": \"20"));
  auto m = Make();
  // Loading reads the ledger under its own name and pays no attention to the temporary file beside
  // it, so the count of 3 survives.
  m->initializeRestartsData("tx");
  EXPECT_EQ(m->Attempts().NumberOfRestarts, 3);
  EXPECT_NE(ReadLedger().find("\"numberOfRestarts\": 3\n}"), std::string::npos);
  // A later write replaces the ledger whole.
  m->updateRestartsToFile("tx");
  EXPECT_EQ(ReadLedger(), LedgerText(MinutesAgo(60), 3));
}

TEST_F(HealthTest, RestartReasonsNameWhatHappened) {
  struct Case {
    const char* name;
    int stop_failures;   // scripted failures of the SCM's Stop (3 attempts)
    int start_failures;  // and of its Start
    const char* reason;
    const char* logged;  // the error line, or nullptr for the success line
  };
  const Case cases[] = {
      {"stop fails", 3, 0,
       "Failed_To_Stop Kestrelhaus : Failed to Stop : State - Running, Stop Error - fake failure 1051 : Agent_Hung_Error: "
       "20.000000",
       "ERROR  Windows_Manager_Error Failed to stop Kestrelhaus service, error: Failed to Stop : State - Running, Stop "
       "Error - fake failure 1051\n"},
      {"start fails", 0, 3,
       "Failed_To_Start Kestrelhaus : Failed to start, State : Stopped, Start Error : fake failure 1053 : "
       "Agent_Hung_Error: 20.000000",
       "ERROR  Windows_Manager_Error Failed to start Kestrelhaus service, error: Failed to start, State : Stopped, Start "
       "Error : fake failure 1053\n"},
      {"both succeed", 0, 0, "Succeeded_To_Restart Kestrelhaus : Agent_Hung_Error: 20.000000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
      s.state = platform::kServiceRunning;
      for (int i = 0; i < c.stop_failures; ++i) s.stop_results.push_back(fakes::OsFailure(1051));
      for (int i = 0; i < c.start_failures; ++i) s.start_results.push_back(fakes::OsFailure(1053));
    });
    const std::size_t before = log_->Lines().size();
    {
      const char holder = 'h';
      const manager::InProgressClaim claim = adapter_->ClaimInProgress(&holder);
      ASSERT_TRUE(claim);
      EXPECT_EQ(Make()->attemptRestart("tx", "Kestrelhaus", "Agent_Hung_Error: 20.000000"), c.reason);
    }
    EXPECT_FALSE(adapter_->GetInProgressStatus());
    const auto lines = log_->Lines();
    const std::string wanted = c.logged ? c.logged : "INFO   Successfully restarted Kestrelhaus service\n";
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                            [&](const std::string& l) { return l.ends_with(wanted); }),
              1);
  }
}

// An agent whose control handler is stuck: the stop is accepted but never
// finishes, and the process ends only when it is ended. The SCM sees it end
// `notice_seconds` of the clock later.
TEST_F(HealthTest, AnAgentThatIgnoresStopIsEndedThenStarted) {
  constexpr std::uint32_t kAgentPid = 700;
  constexpr const char* kAgentExe = "C:\\Program Files\\Kestrelhaus\\bin\\agent.exe";
  struct Case {
    const char* name;
    bool ignores_stop;
    int notice_seconds;  // -1: the SCM never sees it end
    std::string reason;
    int terminations;
    int starts;
  };
  const Case cases[] = {
      {"stops normally: restarted as ever, nothing ended", false, 0,
       "Succeeded_To_Restart Kestrelhaus : Agent_Recommended_Action: Restart", 0, 1},
      {"ignores the stop: ended, seen 40 s later, started", true, 40,
       "Succeeded_To_Restart Kestrelhaus : Agent_Recommended_Action: Restart", 1, 1},
      // The start is tried after the 60 seconds, and tells: here the SCM
      // still holds the service as stopping (Wine's would start it anew).
      {"ignores the stop: ended, never seen stopped, the start tried", true, -1,
       "Failed_To_Start Kestrelhaus : Failed to start, State : Stop Pending, Start Error : An instance of the service "
       "is already running. : Agent_Recommended_Action: Restart",
       1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t ended_at = -1;
    fakes::FakeProcess agent;
    agent.image = kAgentExe;
    agent.on_terminate = [&] { ended_at = clock_.NowUnixNanos(); };
    processes_.AddProcess(kAgentPid, agent);
    scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
      s = fakes::FakeService{};
      s.state = platform::kServiceRunning;
      s.process_id = kAgentPid;
      s.command_line = std::string("\"") + kAgentExe + "\"";
      if (c.ignores_stop) {
        s.after_stop = platform::kServiceStopPending;
        // The first stop is taken and never finishes; the next ones find it
        // under way.
        s.stop_results = {platform::OsError{}, fakes::OsFailure(1061), fakes::OsFailure(1061)};
      }
      s.on_query = [&](fakes::FakeService& service) {
        if (ended_at >= 0 && c.notice_seconds >= 0 && clock_.NowUnixNanos() - ended_at >= c.notice_seconds * kSec) {
          service.state = platform::kServiceStopped;
          service.process_id = 0;
          ended_at = -1;  // seen
        }
      };
    });
    const std::size_t lines_before = log_->Lines().size();
    WriteHealthAt(Now(), "Restart");

    EXPECT_EQ(Make()->attemptRestart("tx", "Kestrelhaus", "Agent_Recommended_Action: Restart"), c.reason);

    EXPECT_EQ(processes_.Process(kAgentPid).terminations, c.terminations);
    EXPECT_EQ(scm_.Service("Kestrelhaus").starts, c.starts);
    const std::vector<std::string> all = log_->Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end());
    const auto count = [&](const std::string& text) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
    };
    EXPECT_EQ(count("WARN   Ended process 700 of Kestrelhaus service: it was stuck in Stop Pending and did not "
                    "stop\n"),
              c.terminations);
    EXPECT_EQ(count("INFO   Successfully restarted Kestrelhaus service\n"), c.reason.starts_with("Succeeded") ? 1 : 0);
  }
}

TEST_F(HealthTest, FailedReportIsLoggedOnceAndDropped) {
  clock_.SetNow(1750269276250000000);
  sender_->FailNext(lib::errors::New("ErrClientOffline"));
  Make()->sendStatus("tx", "Succeeded_To_Restart Kestrelhaus : Agent_Healthy");
  // The fake records the failed attempt too, so a size of 1 means that the report was tried once
  // and not repeated.
  ASSERT_EQ(sender_->Sent().size(), 1u);
  const auto lines = log_->Matching("Communication_Error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      ": ERROR  Communication_Error Failed to send message :: {\"agentFailTsUTC\":\"2025-06-18T17:54:36.25Z\","
      "\"agentFailRemark\":\"Succeeded_To_Restart Kestrelhaus : Agent_Healthy\",\"failureSource\":\"Monitor_Health\"} "
      "with Error :: ErrClientOffline\n"))
      << lines[0];
}

TEST_F(HealthTest, LedgerThatCannotBeMadeLeavesTheFileAsItIs) {
  WriteLedger(Now(), 3);
  const std::string before = ReadLedger();
  auto m = Make();
  m->initializeRestartsData("tx");
  const base::ScopedOverride failing(monitor::serializer, [](const monitor::Restarts&) {
    return lib::errors::Result<std::string>(lib::errors::New("cannot make it"));
  });
  m->updateRestartsToFile("tx");
  EXPECT_EQ(ReadLedger(), before);  // not cut to nothing: the budget stays spent
  EXPECT_EQ(log_->Matching("ERROR  JSON_Error Failed to marshal restart attempts : {TimestampUTC:2024-01-01 00:00:00 "
                           "+0000 UTC NumberOfRestarts:3}. Error : cannot make it\n")
                .size(),
            1u);
  EXPECT_TRUE(log_->Matching("Failed to write restart attempts").empty());
  // The real writer refuses a time it cannot write in RFC 3339.
  EXPECT_FALSE(monitor::marshalRestarts({Time::FromCivil({.year = 10000}), 0}).ok());
}

TEST_F(HealthTest, ThresholdLineFollowsEveryVerdictOnceTheBudgetIsSpent) {
  WriteLedger(MinutesAgo(60), 5);
  AgentWritesEveryPeriod(600);  // ahead of the clock but written anew: never hung, never asking
  RunFor(3 + 17 * 2 + 1);
  EXPECT_EQ(log_->Matching("INFO   Daily restart threshold of 5 breached. NoAction recommended. Reason : "
                           "Agent_Healthy\n")
                .size(),
            2u);
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 0);
}

TEST_F(HealthTest, WindowAheadOfTheClockIsOverAtStart) {
  struct Case {
    const char* name;
    std::int64_t ahead_seconds;
    bool over;
  };
  // The first cycle comes after the 3-minute start delay, which shrinks the lead: 600 seconds
  // become 420 and end the window, while 210 become 30 and are tolerated as a skew. A tolerated
  // window keeps its spent budget.
  const Case cases[] = {
      {"a year ahead", 366LL * 24 * 3600, true},
      {"ten minutes ahead", 600, true},
      // 30 s ahead at the first cycle, after the start delay: a skew.
      {"three and a half minutes ahead", 210, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops and log lines add up over the cases, so both are compared with their values from
    // before the run.
    const auto before = scm_.Service("Kestrelhaus").stops;
    const Time ahead = Now().Add(lib::timeutil::Second * c.ahead_seconds);
    WriteLedger(ahead, 5);
    WriteHealthAt(Now());  // hung from the first verdict on
    const std::size_t resets = log_->Matching("Resetting the counter, the window started at " + ahead.RFC3339() +
                                              ", ahead of the clock\n")
                                   .size();
    // The reset happens once the start delay is over, so the new window begins 3 minutes from now.
    const Time reset_at = Now().Add(lib::timeutil::Minute * 3);
    RunFor(3 + 17 + 1);
    EXPECT_EQ(log_->Matching("Resetting the counter, the window started at " + ahead.RFC3339() +
                             ", ahead of the clock\n")
                  .size(),
              resets + (c.over ? 1 : 0));
    EXPECT_EQ(scm_.Service("Kestrelhaus").stops - before, c.over ? 1 : 0);
    if (c.over) {
      // A new window from the reset on, with the one restart in it.
      EXPECT_EQ(ReadLedger(), LedgerText(reset_at, 1));
    } else {
      EXPECT_EQ(ReadLedger(), LedgerText(ahead, 5));
    }
  }
}

// A clock that is set back once, by `back` nanoseconds, when a sleep ends at
// or after `at`; the horizon then lies `run_after` nanoseconds later.
class SetBackClock final : public fakes::FakeClock {
 public:
  SetBackClock(std::int64_t at, std::int64_t back, std::int64_t run_after)
      : at_(at), back_(back), run_after_(run_after) {}
  // The sleep ends first and the clock is set back afterwards, so the monitor wakes to the
  // corrected time. The horizon is set last because it counts from that time. done_ keeps a later
  // sleep that passes at_ from setting the clock back again.
  void Sleep(std::int64_t nanos) override {
    FakeClock::Sleep(nanos);
    if (!done_ && NowUnixNanos() >= at_) {
      done_ = true;
      Advance(-back_);
      SetHorizon(NowUnixNanos() + run_after_);
    }
  }

 private:
  std::int64_t at_, back_, run_after_;
  bool done_ = false;
};

TEST_F(HealthTest, WindowAheadOfACorrectedClockIsOverInTheNextCycle) {
  // The clock ran ahead when the window began and the budget was spent; it is
  // set back during the first verdict's wait.
  struct Case {
    const char* name;
    std::int64_t back;  // how far the clock is set back
    bool over;
  };
  // After the set-back, the window's start lies ahead by the amount set back less the 20 minutes
  // already run. Two days leave 2860 minutes and end the window; 20 minutes 30 seconds leave 30
  // seconds, which are tolerated.
  const Case cases[] = {
      {"set back two days", 2 * 24 * 60 * kMin, true},
      {"set back to 30 s before the window's start", (3 + 17) * kMin + 30 * kSec, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = clock_.NowUnixNanos();
    SetBackClock clock(start + (3 + 17) * kMin, c.back, (17 + 1) * kMin);
    // Replaces the fixture's clock for this case. It is declared after the new clock and is
    // therefore undone before that clock is destroyed.
    const base::ScopedOverride installed(platform::ClockFacility, clock);
    const std::size_t before = log_->Lines().size();
    const int stops = scm_.Service("Kestrelhaus").stops;
    // Now() still reads the fixture's clock, which stands still while Track runs on the other one.
    // The window thus begins at start in both cases.
    WriteLedger(Now(), 5);
    // Shifted by the same amount as the clock, the file is 20 minutes old at the first verdict and
    // 37 at the second: hung both times.
    WriteHealthAt(Time::FromUnixNanos(start - c.back));  // hung, on the corrected clock
    // RunFor would set the horizon on the fixture's clock, so Track is called directly and
    // SetBackClock sets its own horizon.
    EXPECT_THROW(Make()->Track("tx-hm", "Kestrelhaus", {}), fakes::HorizonReached);
    const auto lines = log_->Lines();
    const auto count = [&](const std::string& text) {
      return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const std::string reset = "Resetting the counter, the window started at " + Time::FromUnixNanos(start).RFC3339() +
                              ", ahead of the clock\n";
    if (c.over) {
      // Verdict 1 finds the budget spent; the cycle after it opens a new
      // window, and verdict 2 restarts.
      EXPECT_EQ(count("Daily restart threshold of 5 breached. Restart recommended."), 1);
      EXPECT_EQ(count(reset), 1);
      EXPECT_EQ(scm_.Service("Kestrelhaus").stops - stops, 1);
      // The new window is stamped when verdict 1 ends, 20 minutes after start less the set-back.
      // Verdict 2 comes 17 minutes later and makes the one restart, inside the 18 minutes left to
      // run.
      EXPECT_EQ(ReadLedger(), LedgerText(Time::FromUnixNanos(start + (3 + 17) * kMin - c.back), 1));
    } else {
      EXPECT_EQ(count("Daily restart threshold of 5 breached. Restart recommended."), 2);
      EXPECT_EQ(count("Resetting the counter"), 0);
      EXPECT_EQ(scm_.Service("Kestrelhaus").stops - stops, 0);
      EXPECT_EQ(ReadLedger(), LedgerText(Time::FromUnixNanos(start), 5));
    }
  }
}

// A negative count is replaced by a new window with a count of 0. Taken at its word, -20 would
// allow 25 restarts before reaching 5.
TEST_F(HealthTest, NegativeCountIsAnUnreadableLedger) {
  for (const int count : {-1, -20}) {
    SCOPED_TRACE(count);
    WriteLedger(MinutesAgo(60), count);
    auto m = Make();
    // The clock does not move between the two cases, so the second logs the same text as the
    // first. Counting from here tells them apart.
    const std::size_t before = log_->Matching("Could not read file restart_attempts.json.").size();
    m->initializeRestartsData("tx");
    EXPECT_EQ(m->Attempts().NumberOfRestarts, 0);
    EXPECT_EQ(m->Attempts().TimestampUTC, Now());
    EXPECT_EQ(ReadLedger(), LedgerText(Now(), 0));
    EXPECT_EQ(log_->Matching("INFO   Could not read file restart_attempts.json. Writing {TimestampUTC:" +
                             Now().String() + " NumberOfRestarts:0} to it.\n")
                  .size(),
              before + 1);
  }
  // ...and the budget is the usual one: 5 restarts for an agent hung all day.
  WriteLedger(MinutesAgo(60), -20);
  WriteHealthAt(Now());
  // Ten verdicts fit, twice the budget, so a larger allowance would show up as more than 5 stops.
  RunFor(3 + 17 * 10 + 5);
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 5);
}

TEST_F(HealthTest, CountAboveTheLimitIsASpentBudget) {
  const Time window = MinutesAgo(60);
  WriteLedger(window, 9);
  auto m = Make();
  m->initializeRestartsData("tx");
  // A count of 9 is lowered to the limit of 5 instead of being treated as unreadable, which would
  // open a new window and hand out five more restarts.
  EXPECT_EQ(m->Attempts().NumberOfRestarts, 5);
  EXPECT_EQ(m->Attempts().TimestampUTC, window);  // the window's start is kept
  WriteHealthAt(Now());
  // Verdicts fall at 20, 37 and 54 minutes. The window is then under two hours old, so no reset
  // gets in the way.
  RunFor(3 + 17 * 3 + 1);
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 0);
  EXPECT_EQ(log_->Matching("Daily restart threshold of 5 breached. Restart recommended.").size(), 3u);
}

// Agents rewrite the health file in place, and backup tools and scanners
// hold it without sharing for a moment: a read that fails is tried again,
// every 100 ms for 2 s by the clock, and only the last failure is judged.
TEST_F(HealthTest, FailedHealthReadIsTriedAgainForTwoSeconds) {
  const char* torn = "{\"timestampUTC\": \"20";
  struct Case {
    const char* name;
    std::vector<fakes::ScriptedRead> reads;  // then the file as it is: healthy
    bool file;                               // whether there is a file after them
    const char* reason;
    int read_count;
  };
  const auto times = [](fakes::ScriptedRead r, int n) { return std::vector<fakes::ScriptedRead>(n, r); };
  const auto join = [](std::vector<fakes::ScriptedRead> a, const std::vector<fakes::ScriptedRead>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"torn once", {fakes::Torn(torn)}, true, "Agent_Healthy", 2},
      {"torn, held, denied, torn", {fakes::Torn(torn), fakes::Held(32), fakes::Held(5), fakes::Torn("")}, true,
       "Agent_Healthy", 5},
      {"held without sharing for 1.9 s", times(fakes::Held(32), 20), true, "Agent_Healthy", 21},
      {"held without sharing for 3 s", times(fakes::Held(32), 30), true,
       "Agent_Health_Read_Error: JSONInvalidFilePathOrUnableToRead", 21},
      {"torn, then held: the last failure is judged", join(times(fakes::Torn(torn), 15), times(fakes::Held(32), 15)),
       true, "Agent_Health_Read_Error: JSONInvalidFilePathOrUnableToRead", 21},
      {"held, then torn", join(times(fakes::Held(32), 15), times(fakes::Torn(torn), 15)), true,
       "Agent_Health_Read_Error: JSONFailedToDeserialize", 21},
      {"no file at all", {}, false, "Agent_Health_Read_Error: JSONFileNotFound", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(monitor::agentHealthPath());
    if (c.file) WriteHealthAt(MinutesAgo(1));
    auto reader = std::make_shared<fakes::FlakyReader>();
    reader->Script(monitor::agentHealthPath(), c.reads);
    monitor::healthMonitorImpl m(*adapter_, sender_, reader, lib::runtime::logger::Get());
    m.SetLastRun(MinutesAgo(17));
    const std::size_t errors = log_->Matching("Could not read Agent Health file").size();
    const Time start = Now();
    const auto [action, reason] = m.checkHealth("tx");
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(action, std::string(c.reason) == "Agent_Healthy" ? "NoAction" : "Restart");
    EXPECT_EQ(reader->Reads(monitor::agentHealthPath()), c.read_count);
    EXPECT_LE(Now().Sub(start), lib::timeutil::Second * 2);
    // One line, for the last failure alone.
    EXPECT_EQ(log_->Matching("Could not read Agent Health file").size() - errors,
              std::string(c.reason) == "Agent_Healthy" ? 0u : 1u);
  }
}

// The retries end with the window even when the clock is set back during
// it, and at once when the service stops: no restart follows then.
TEST_F(HealthTest, HealthReadRetriesEndWithTheClockOrAStop) {
  auto m = Make();
  bool set_back = false;
  clock_.on_sleep = [&](std::int64_t) {
    if (!std::exchange(set_back, true)) clock_.Advance(-60 * kMin);
  };
  const auto [action, reason] = m->checkHealth("tx");  // no file
  EXPECT_EQ(reason, "Agent_Health_Read_Error: JSONFileNotFound");
  EXPECT_EQ(reader_->Reads(monitor::agentHealthPath()), 2);

  std::stop_source stop;
  clock_.on_sleep = [&](std::int64_t nanos) {
    if (nanos == monitor::kHealthReadRetryEvery.count()) stop.request_stop();
  };
  clock_.SetHorizon(clock_.NowUnixNanos() + 60 * kMin);
  Make()->Track("tx-hm", "Kestrelhaus", stop.get_token());  // returns: no horizon
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 0);
  EXPECT_TRUE(log_->Matching("Successfully restarted").empty());
}

// An agent rewriting its file in place and a scanner holding it, at every
// verdict: a week of them restarts nothing.
TEST_F(HealthTest, RewrittenAndHeldHealthFileRestartsNothing) {
  AgentWritesEveryPeriod();
  for (int verdict = 0; verdict < 7; ++verdict) {
    reader_->Script(monitor::agentHealthPath(),
                    {fakes::Held(32), fakes::Torn("{\"timestampUTC\": \"2024-01-01T00:0"), fakes::Held(32),
                     fakes::Torn(""), fakes::kReal});
  }
  RunFor(3 + 17 * 7 + 1);
  EXPECT_EQ(scm_.Service("Kestrelhaus").stops, 0);
  EXPECT_EQ(log_->Matching("Agent is healthy. NoAction recommended").size(), 7u);
  EXPECT_TRUE(log_->Matching("Could not read Agent Health file").empty());
}

// A timestamp ahead of the clock never ages by the arithmetic: when it has
// not changed since the previous verdict, the agent is hung.
TEST_F(HealthTest, TimestampAheadThatNoLongerChangesIsAHang) {
  struct Case {
    const char* name;
    double ahead;     // minutes ahead of the clock at the first verdict
    double gap;       // minutes between the two verdicts
    bool rewritten;   // written anew (as far ahead) before the second
    const char* second_reason;
  };
  const Case cases[] = {
      {"a year ahead, frozen", 525600, 17, false, "Agent_Hung_Error: -525583.000000"},
      {"a year ahead, rewritten", 525600, 17, true, "Agent_Healthy"},
      {"two minutes ahead of a clock set back, frozen", 2, 0.5, false, "Agent_Hung_Error: -1.500000"},
      {"within the skew allowed, frozen", 1.4, 0.5, false, "Agent_Healthy"},
      {"a year ahead, frozen, previous verdict long ago", 525600, 19, false, "Agent_Healthy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time stamp = MinutesAgo(-c.ahead);
    WriteHealthAt(stamp);
    auto m = Make();
    m->SetLastRun(MinutesAgo(17));
    EXPECT_EQ(m->checkHealth("tx").second, "Agent_Healthy");  // nothing to compare with yet
    clock_.Advance(static_cast<std::int64_t>(c.gap * kMin));
    if (c.rewritten) WriteHealthAt(MinutesAgo(-c.ahead));
    const std::size_t lines = log_->Matching("ahead of the clock and has not changed").size();
    const auto [action, reason] = m->checkHealth("tx");
    EXPECT_EQ(reason, c.second_reason);
    const bool hung = std::string(c.second_reason) != "Agent_Healthy";
    EXPECT_EQ(action, hung ? "Restart" : "NoAction");
    EXPECT_EQ(log_->Matching("ahead of the clock and has not changed").size() - lines, hung ? 1u : 0u);
  }
  // The line names the timestamp and how far ahead it lies.
  EXPECT_EQ(log_->Matching("INFO   Timestamp " + Time::FromUnixNanos(fakes::FakeClock::kDefaultStart)
                                                    .Add(lib::timeutil::Minute * 525600)
                                                    .RFC3339() +
                           " lies 525583.000000 minutes ahead of the clock and has not changed since the previous "
                           "check, Restart action\n")
                .size(),
            1u);
}

// A ledger that is there but cannot be read now keeps its window and count:
// it is never written over, and no restart happens until it reads.
TEST_F(HealthTest, LedgerHeldBackIsKeptAndRestartsNothing) {
  struct Case {
    const char* name;
    std::vector<fakes::ScriptedRead> reads;  // of the ledger, then real ones
    bool folder;                             // a folder in the ledger's place
    int count;                               // restarts in the ledger
    int errors;                              // "Could not read restart attempts file" lines
    int stops;
  };
  const Case cases[] = {
      {"held without sharing at start and at the first verdict", {fakes::Held(32), fakes::Held(32)}, false, 5, 2, 0},
      {"access denied at start", {fakes::Held(5)}, false, 5, 1, 0},
      {"a folder in its place", {}, true, 5, 4, 0},
      {"held at start, budget left", {fakes::Held(32)}, false, 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(monitor::restartAttemptsPath());
    const Time window = MinutesAgo(60);
    if (c.folder) {
      fs::create_directories(monitor::restartAttemptsPath());
    } else {
      WriteLedger(window, c.count);
    }
    reader_ = std::make_shared<fakes::FlakyReader>();
    reader_->Script(monitor::restartAttemptsPath(), c.reads);
    WriteHealthAt(Now());  // hung from the first verdict on
    const int stops = scm_.Service("Kestrelhaus").stops;
    const std::size_t errors = log_->Matching("ERROR  File_Error Could not read restart attempts file " +
                                              monitor::restartAttemptsPath() + ". Error : ")
                                   .size();
    RunFor(3 + 17 * 3 + 1);
    EXPECT_EQ(scm_.Service("Kestrelhaus").stops - stops, c.stops);
    const auto lines = log_->Matching("ERROR  File_Error Could not read restart attempts file " +
                                      monitor::restartAttemptsPath() + ". Error : ");
    ASSERT_EQ(lines.size() - errors, static_cast<std::size_t>(c.errors));
    EXPECT_TRUE(lines.back().ends_with(". Keeping it as it is; no restart until it can be read\n")) << lines.back();
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(monitor::restartAttemptsPath()));
    } else {
      EXPECT_EQ(ReadLedger(), LedgerText(window, c.count + c.stops));
    }
  }
  EXPECT_TRUE(log_->Matching("Could not read file restart_attempts.json. Writing").empty());
}

// Only a missing ledger, or one that holds no ledger, starts a new window.
TEST_F(HealthTest, LedgerThatIsNoLedgerStartsANewWindow) {
  const std::string too_large = "{\"numberOfRestarts\": 5" + std::string(lib::json::kMaxFileSize, ' ') + "}";
  for (const std::string& content : {std::string("not json"), std::string("{\"numberOfRestarts\": \"five\"}"),
                                     std::string(), too_large}) {
    SCOPED_TRACE(content.substr(0, 30));
    ASSERT_FALSE(platform::WriteFile(monitor::restartAttemptsPath(), content));
    auto m = Make();
    m->initializeRestartsData("tx");
    EXPECT_TRUE(m->AttemptsKnown());
    EXPECT_EQ(ReadLedger(), LedgerText(Now(), 0));
  }
}

// The attempt is in the ledger before the agent is stopped: a manager ended
// during the restart does not lose it.
TEST_F(HealthTest, AttemptIsCountedBeforeTheStop) {
  struct Killed {};
  WriteLedger(MinutesAgo(60), 2);
  WriteHealthAt(Now());
  std::string at_stop;
  scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) {
    s.on_stop = [&](fakes::FakeService&) {
      at_stop = ReadLedger();
      throw Killed{};
    };
  });
  clock_.SetHorizon(clock_.NowUnixNanos() + (3 + 17 + 1) * kMin);
  EXPECT_THROW(Make()->Track("tx-hm", "Kestrelhaus", {}), Killed);
  EXPECT_EQ(at_stop, LedgerText(MinutesAgo(60 + 3 + 17), 3));
  EXPECT_EQ(ReadLedger(), at_stop);
  scm_.Update("Kestrelhaus", [](fakes::FakeService& s) { s.on_stop = nullptr; });
}

// The fourth restart's report is on disk while it is due: sent once and
// removed when the restart is done; a manager ended or stopped during that
// restart leaves it for the next start, which sends it, once.
TEST_F(HealthTest, TheFourthRestartsReportSurvivesTheManagersEnd) {
  struct Killed {};
  const auto reports = [&] { return sender_->Sent().size(); };
  const auto due = [&] { return fs::exists(monitor::restartReportPath()); };
  AgentWritesEveryPeriod(0, "Restart");
  WriteHealthAt(Now(), "Restart");

  // Done: the report goes, nothing stays due.
  WriteLedger(MinutesAgo(60), 3);
  RunFor(3 + 17 + 1);
  ASSERT_EQ(reports(), 1u);
  EXPECT_NE(sender_->Sent()[0].payload.Body.find(
                "\"agentFailRemark\":\"Succeeded_To_Restart Kestrelhaus : Agent_Recommended_Action: Restart\""),
            std::string::npos);
  EXPECT_FALSE(due());

  // Killed during the restart: due with the reason it was made for.
  WriteLedger(MinutesAgo(60), 3);
  scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) { s.on_stop = [](fakes::FakeService&) { throw Killed{}; }; });
  clock_.SetHorizon(clock_.NowUnixNanos() + (3 + 17 + 1) * kMin);
  EXPECT_THROW(Make()->Track("tx-hm", "Kestrelhaus", {}), Killed);
  scm_.Update("Kestrelhaus", [](fakes::FakeService& s) { s.on_stop = nullptr; });
  EXPECT_EQ(reports(), 1u);
  ASSERT_TRUE(due());
  auto [kept, read_err] = platform::ReadFile(monitor::restartReportPath());
  ASSERT_FALSE(read_err);
  EXPECT_NE(kept.find("\"agentFailRemark\":\"Restart_Cut_Short Kestrelhaus : Agent_Recommended_Action: Restart\","
                      "\"failureSource\":\"Monitor_Health\"}"),
            std::string::npos)
      << kept;

  // The next start sends it as it is, once; the one after sends nothing.
  RunFor(1);
  ASSERT_EQ(reports(), 2u);
  EXPECT_EQ(sender_->Sent()[1].payload.Body, kept);
  EXPECT_EQ(sender_->Sent()[1].payload.PathSuffix, "/agentStartupFailure");
  EXPECT_FALSE(due());
  EXPECT_EQ(log_->Matching("INFO   Sending the report of a restart that the manager's end cut short\n").size(), 1u);
  RunFor(1);
  EXPECT_EQ(reports(), 2u);

  // Stopped during the restart: due with the restart's outcome.
  WriteLedger(MinutesAgo(60), 3);
  std::stop_source stop;
  scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) { s.on_start = [&](fakes::FakeService&) { stop.request_stop(); }; });
  clock_.SetHorizon(clock_.NowUnixNanos() + (3 + 17 + 1) * kMin);
  Make()->Track("tx-hm", "Kestrelhaus", stop.get_token());
  scm_.Update("Kestrelhaus", [](fakes::FakeService& s) { s.on_start = nullptr; });
  EXPECT_EQ(reports(), 2u);
  auto [outcome, outcome_err] = platform::ReadFile(monitor::restartReportPath());
  ASSERT_FALSE(outcome_err);
  EXPECT_NE(outcome.find("\"agentFailRemark\":\"Succeeded_To_Restart Kestrelhaus : Agent_Recommended_Action: Restart\""),
            std::string::npos)
      << outcome;

  // A file there that holds no report is removed, and nothing sent.
  ASSERT_FALSE(platform::WriteFile(monitor::restartReportPath(), "{\"agentFailTsUTC\": 7"));
  RunFor(1);
  EXPECT_EQ(reports(), 2u);
  EXPECT_FALSE(due());
  EXPECT_EQ(log_->Matching("ERROR  JSON_Error The report due ").size(), 1u);
}

// What a manager ended in the middle of a ledger write leaves is removed
// when the monitor starts; the ledger is kept as it is.
TEST_F(HealthTest, LeftoverTemporaryFilesAreRemovedAtStart) {
  WriteLedger(MinutesAgo(60), 3);
  const std::string ledger = ReadLedger();
  for (const char* hex : {"0123456789abcdef", "fedcba9876543210"}) {
    ASSERT_FALSE(platform::WriteFile(monitor::restartAttemptsPath() + ".tmp-" + hex, "{\n \"timestampUTC\": \"20"));
  }
  ASSERT_FALSE(platform::WriteFile(dir_ + "/log/agent_health.json.tmp-0123456789abcdef", "not the manager's"));
  WriteHealthAt(Now());
  RunFor(1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ + "/log")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent_health.json", "agent_health.json.tmp-0123456789abcdef",
                                             "restart_attempts.json"}));
  EXPECT_EQ(ReadLedger(), ledger);
  EXPECT_EQ(log_->Matching("INFO   Removed 2 leftover temporary file(s) of restart_attempts.json\n").size(), 1u);
}


}  // namespace monitor_health_test
