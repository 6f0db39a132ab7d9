#include "src/status/status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/installable.h"
#include "base/version.h"
#include "platform/file.h"
#include "platform/host.h"
#include "src/conf/conf.h"
#include "src/monitor/monitor_health.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace status_test {

using lib::timeutil::Time;
namespace fs = std::filesystem;
constexpr std::int64_t kMin = 60LL * 1000000000;

TEST(SplitCommandLine, AsTheScmStoresIt) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // In the third row the first ".exe" is followed by ".bak", not by a blank, so the unquoted
  // program runs on to the next ".exe". In the row starting with prog, two backslashes before a
  // quote become one and the quote opens a part, giving a\b c, while \" is a plain quote, giving
  // d"e. A backslash with no quote after it stays, as in h\i. An empty line gives no parts at all,
  // not one empty part.
  const Case cases[] = {
      {R"("C:\Program Files\Kestrelhaus\bin\KestrelhausManager.exe" Kestrelhaus "C:\Program Files\Kestrelhaus\log\m.log" "C:\Program Files\Kestrelhaus\conf\manager.json")",
       {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager.exe)", "Kestrelhaus",
        R"(C:\Program Files\Kestrelhaus\log\m.log)", R"(C:\Program Files\Kestrelhaus\conf\manager.json)"}},
      // Installers that leave the program unquoted: it ends at ".exe".
      {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager.EXE Kestrelhaus "C:\a b\m.log" C:\c.json)",
       {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager.EXE)", "Kestrelhaus", R"(C:\a b\m.log)",
        R"(C:\c.json)"}},
      {R"(C:\x.exe.bak\m.exe a)", {R"(C:\x.exe.bak\m.exe)", "a"}},
      // The arguments split as the manager splits its own command line: a
      // doubled quote inside a quoted part is a literal quote that closes
      // the part, so the last quote opens one that runs to the end.
      {R"(prog a\\"b c" d\"e "f""g" h\i)", {"prog", R"(a\b c)", R"(d"e)", R"(f"g h\i)"}},
      {"  prog\t a  ", {"prog", "a"}},
      {"", {}},
      {R"("unterminated)", {"unterminated"}},
  };
  for (const Case& c : cases) EXPECT_EQ(status::splitCommandLine(c.line), c.want) << c.line;
}

// An install tree of its own, an SCM with both services, a fixed clock.
class StatusTest : public testing::Test {
 protected:
  StatusTest()
      : scm_installed_(platform::ServiceControlManagerFacility, scm_),
        clock_installed_(platform::ClockFacility, clock_) {
    dir_ = root_ + "/Kestrelhaus";
    fs::create_directories(dir_ + "/log");
    fs::create_directories(dir_ + "/conf");
    fs::create_directories(dir_ + "/bin");
    exe_ = dir_ + "/bin/KestrelhausManager.exe";
    conf::KestrelhausDirectory = dir_;
    clock_.SetNow(Time::FromCivil({2026, 12, 21, 12, 0, 0, 0}).UnixNanos());
    scm_.AddService("KestrelhausManager", platform::kServiceRunning);
    scm_.AddService("Kestrelhaus", platform::kServiceRunning);
  }
  Time Now() { return Time::FromUnixNanos(clock_.NowUnixNanos()); }
  int Run(const std::vector<std::string>& options) {
    std::vector<std::string> args = {exe_, "status"};
    args.insert(args.end(), options.begin(), options.end());
    return status::Run(args);
  }
  Time MinutesAgo(std::int64_t m) { return Now().Add(lib::timeutil::Duration(-m * kMin)); }
  void Write(const std::string& path, const std::string& text) { ASSERT_FALSE(platform::WriteFile(path, text)); }
  void WriteHealth(const Time& t, const std::string& action) {
    Write(dir_ + "/log/agent_health.json",
          "{\"timestampUTC\": \"" + t.RFC3339() + "\", \"recommendedAction\": \"" + action + "\"}");
  }

  // Members are built in this order and destroyed in reverse: the globals are captured before the
  // constructor body changes them, and each fake is declared before the override that installs it,
  // so it outlives its installation.
  base::ScopedOverride<std::string> directory_kept_{conf::KestrelhausDirectory};
  base::ScopedOverride<std::string> config_path_kept_{conf::ConfigFilePath};
  fakes::ScopedTempDir temp_{"km-status"};
  std::string root_ = temp_.Path();
  std::string dir_, exe_;
  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  fakes::FakeClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
};

TEST_F(StatusTest, HealthyAgentWithLedgerAndConfiguredProxy) {
  WriteHealth(MinutesAgo(3), "NoAction");
  // The ledger stamp opens a window of 24 hours: 02:00 on the 21st gives an end at 02:00 on the
  // 22nd, which is still ahead at the fixture's noon, so both restarts count.
  Write(dir_ + "/log/restart_attempts.json", "{\n \"timestampUTC\": \"2026-12-21T02:00:00Z\",\n \"numberOfRestarts\": 2\n}");
  Write(dir_ + "/conf/manager.json",
        R"({"ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "UserName": "u", "Password": "s3cret-pw", "Protocol": "http"}})");

  const status::Report r = status::Gather();
  EXPECT_EQ(r.Manager.State, "Running");
  EXPECT_EQ(r.Agent.State, "Running");
  EXPECT_EQ(r.InstallDirectory, dir_);
  // No registered command line: the install tree's own configuration.
  const std::string sep(1, platform::PathSeparator());
  EXPECT_EQ(r.ConfigFile, dir_ + sep + "conf" + sep + "manager.json");
  EXPECT_EQ(r.ConfigError, "");
  EXPECT_EQ(r.Health.Verdict, status::kHealthy);
  ASSERT_TRUE(r.Health.AgeMinutes.has_value());
  EXPECT_DOUBLE_EQ(*r.Health.AgeMinutes, 3);
  EXPECT_EQ(r.Ledger.RestartsUsed, 2);
  EXPECT_EQ(r.Ledger.RestartsAllowed, 5);
  ASSERT_TRUE(r.Ledger.WindowEndsUTC.has_value());
  EXPECT_EQ(r.Ledger.WindowEndsUTC->RFC3339(), "2026-12-22T02:00:00Z");
  EXPECT_EQ(r.ProxyRoute, (std::vector<std::string>{"configured proxy http://127.0.0.1:3128 (with credentials)",
                                                     "direct", "the user's Internet settings"}));
  EXPECT_TRUE(r.Healthy);

  const std::string text = status::Text(r);
  EXPECT_NE(text.find("Agent core service:          Kestrelhaus, Running\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  written:                   2026-12-21T11:57:00Z (3.0 minutes ago)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  restarts used:             2 of 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  window ends:               2026-12-22T02:00:00Z\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Agent core:                  running and healthy\n"), std::string::npos) << text;
  const std::string json = status::JSON(r);
  EXPECT_NE(json.find("\"healthy\": true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"restartsUsed\": 2"), std::string::npos) << json;
  EXPECT_NE(json.find("\"verdict\": \"Healthy\""), std::string::npos) << json;
  // Credentials are never shown.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
}

TEST_F(StatusTest, VerdictTable) {
  struct Case {
    const char* name;
    std::uint32_t agent_state;
    std::int64_t age_minutes;  // < 0: no health file
    const char* action;
    const char* verdict;
    bool healthy;
  };
  // The limit lies between 16 and 17 minutes of age. A request for a restart counts even from a
  // fresh file. The last row separates the two results: the verdict judges the health file alone
  // and stays healthy, while the report as a whole is not healthy because the service is stopped.
  const Case cases[] = {
      {"healthy", platform::kServiceRunning, 16, "NoAction", status::kHealthy, true},
      {"hung", platform::kServiceRunning, 17, "NoAction", status::kHung, false},
      {"asks for a restart", platform::kServiceRunning, 1, "Restart", status::kRestartRecommended, false},
      {"no health file", platform::kServiceRunning, -1, "", status::kUnreadable, false},
      {"stopped", platform::kServiceStopped, 1, "NoAction", status::kHealthy, false},
  };
  for (const Case& c : cases) {
    scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) { s.state = c.agent_state; });
    // Clears the file of the row before, so that the row with a negative age finds none. Removing
    // an absent file only returns false, which the first row relies on.
    fs::remove(dir_ + "/log/agent_health.json");
    if (c.age_minutes >= 0) WriteHealth(MinutesAgo(c.age_minutes), c.action);
    const status::Report r = status::Gather();
    EXPECT_EQ(r.Health.Verdict, c.verdict) << c.name;
    EXPECT_EQ(r.Healthy, c.healthy) << c.name;
  }
}

TEST_F(StatusTest, LedgerAsTheNextCheckTakesIt) {
  struct Case {
    std::string ledger;
    bool readable;
    int used;
    bool window;
  };
  // At noon on the 21st a count of 9 is cut to the 5 allowed. The ended row began on the 20th at
  // 11:00, so its 24 hours ran out one hour ago and nothing counts as used. A stamp a year ahead
  // is readable but opens no window, whereas 30 seconds ahead still does. A negative count makes
  // the ledger unreadable, just like text that is no JSON.
  const Case cases[] = {
      {"{\"timestampUTC\": \"2026-12-21T02:00:00Z\", \"numberOfRestarts\": 9}", true, 5, true},   // spent
      {"{\"timestampUTC\": \"2027-12-21T02:00:00Z\", \"numberOfRestarts\": 5}", true, 0, false},  // future
      {"{\"timestampUTC\": \"2026-12-20T11:00:00Z\", \"numberOfRestarts\": 5}", true, 0, false},  // ended
      {"{\"timestampUTC\": \"2026-12-21T02:00:00Z\", \"numberOfRestarts\": -20}", false, 0, false},
      // A few seconds ahead: the skew of a clock, the window still runs.
      {"{\"timestampUTC\": \"2026-12-21T12:00:30Z\", \"numberOfRestarts\": 3}", true, 3, true},
      {"not json", false, 0, false},
  };
  for (const Case& c : cases) {
    Write(dir_ + "/log/restart_attempts.json", c.ledger);
    const status::Report r = status::Gather();
    EXPECT_EQ(r.Ledger.Readable, c.readable) << c.ledger;
    EXPECT_EQ(r.Ledger.RestartsUsed, c.used) << c.ledger;
    EXPECT_EQ(r.Ledger.WindowEndsUTC.has_value(), c.window) << c.ledger;
  }
}

TEST_F(StatusTest, RegisteredCommandLineNamesAgentAndConfiguration) {
  const std::string other = root_ + "/elsewhere.json";
  Write(other, R"({"ProxySetting": {"IP": "127.0.0.9", "Port": 8080}})");
  scm_.Update("KestrelhausManager", [&](fakes::FakeService& s) {
    // The last argument names the configuration, and the report must give it back unchanged
    // instead of the path in the install tree. The paths are quoted because a blank in the
    // temporary folder's path would otherwise split them.
    s.command_line = "\"" + exe_ + "\" Kestrelhaus \"" + dir_ + "/log/m.log\" \"" + other + "\"";
  });
  scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) { s.state = platform::kServiceStopped; });
  const status::Report r = status::Gather();
  EXPECT_EQ(r.ConfigFile, other);
  EXPECT_EQ(r.Agent.State, "Stopped");
  EXPECT_EQ(r.ProxyRoute.front(), "configured proxy http://127.0.0.9:8080");
}

// 0 only when the manager service runs and the agent core runs and is
// healthy.
TEST_F(StatusTest, ExitCodeTable) {
  struct Agent {
    const char* what;
    std::uint32_t state;
    std::int64_t age_minutes;  // < 0: no health file
    bool healthy;
  };
  const Agent agents[] = {
      {"healthy", platform::kServiceRunning, 2, true},
      {"hung", platform::kServiceRunning, 30, false},
      {"stopped", platform::kServiceStopped, 2, false},
      {"health file unreadable", platform::kServiceRunning, -1, false},
  };
  for (const std::uint32_t manager : {platform::kServiceStopped, platform::kServiceRunning}) {
    for (const Agent& a : agents) {
      const bool running = manager == platform::kServiceRunning;
      SCOPED_TRACE(std::string(a.what) + (running ? ", manager running" : ", manager stopped"));
      scm_.Update("KestrelhausManager", [&](fakes::FakeService& s) { s.state = manager; });
      scm_.Update("Kestrelhaus", [&](fakes::FakeService& s) { s.state = a.state; });
      fs::remove(dir_ + "/log/agent_health.json");
      if (a.age_minutes >= 0) WriteHealth(MinutesAgo(a.age_minutes), "NoAction");
      const int want = running && a.healthy ? 0 : 1;
      const status::Report r = status::Gather();
      EXPECT_EQ(status::ExitCode(r), want);
    }
  }
}

TEST_F(StatusTest, AnUnknownOptionIsAUsageErrorAndGathersNothing) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--bogus"}, {"--json", "--bogus"}, {"--JSON"}, {"json"}}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = Run(options);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "status: unknown option " + options.back() + "\nusage: KestrelhausManager.exe status [--json]\n");
  }
  EXPECT_EQ(scm_.Service("KestrelhausManager").queries, 0);
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(StatusTest, ManagerServiceEndpointAndVersion) {
  const std::string log = "D:/Kestrelhaus logs/m.log";  // as registered (no backslash: JSON escapes those)
  scm_.Update("KestrelhausManager", [&](fakes::FakeService& s) {
    s.process_id = 4242;
    s.start_type = {platform::kStartAuto, true};
    s.command_line = "\"" + exe_ + "\" Kestrelhaus \"" + log + "\" \"" + dir_ + "/conf/manager.json\"";
  });
  Write(dir_ + "/conf/manager.json",
        R"({"EndpointID": "ep-7", "AgentServiceURL": "https://svc:s3cret-url@localhost:8443/agent",
      "ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "UserName": "u", "Password": "s3cret-pw"}})");
  const status::Report r = status::Gather();
  EXPECT_EQ(r.Version, KM_VERSION_TEXT);
  EXPECT_EQ(r.Manager.ProcessID, 4242u);
  EXPECT_EQ(r.Manager.StartType, "Automatic (Delayed Start)");
  EXPECT_EQ(r.Manager.LogFile, log);
  EXPECT_EQ(r.EndpointID, "ep-7");
  EXPECT_EQ(r.AgentServiceURL, "https://********@localhost:8443/agent");

  const std::string text = status::Text(r);
  const std::string want_text = "Version:                     " KM_VERSION_TEXT "\n"
                                "Manager service:             KestrelhausManager, Running\n"
                                "  process id:                4242\n"
                                "  start type:                Automatic (Delayed Start)\n"
                                "  log file:                  " + log + "\n";
  EXPECT_EQ(text.rfind(want_text, 0), 0u) << text;
  EXPECT_NE(text.find("Endpoint ID:                 ep-7\n"
                      "Agent service URL:           https://********@localhost:8443/agent\n"),
            std::string::npos)
      << text;
  const std::string json = status::JSON(r);
  EXPECT_EQ(json.rfind("{\n   \"version\": \"" KM_VERSION_TEXT "\",\n", 0), 0u) << json;
  EXPECT_NE(json.find("\"manager\": {\n      \"name\": \"KestrelhausManager\",\n      \"state\": \"Running\",\n"
                      "      \"processId\": 4242,\n      \"startType\": \"Automatic (Delayed Start)\",\n"
                      "      \"logFile\": \"" + log + "\"\n   },"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"endpointID\": \"ep-7\",\n"
                      "   \"agentServiceURL\": \"https://********@localhost:8443/agent\",\n"),
            std::string::npos)
      << json;
  for (const std::string& out : {text, json}) EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

TEST_F(StatusTest, ManagerStartTypeAndProcessTable) {
  struct Case {
    const char* what;
    std::uint32_t state;
    std::uint32_t pid;
    platform::StartType start;
    bool start_query_fails;
    const char* start_type;
    const char* pid_text;
    const char* pid_json;
  };
  constexpr std::uint32_t kRunning = platform::kServiceRunning, kStopped = platform::kServiceStopped;
  constexpr std::uint32_t kAuto = platform::kStartAuto, kDemand = platform::kStartDemand;
  const Case cases[] = {
      {"automatic", kRunning, 88, {kAuto, false}, false, "Automatic", "88", "88"},
      {"delayed", kRunning, 88, {kAuto, true}, false, "Automatic (Delayed Start)", "88", "88"},
      {"manual, stopped", kStopped, 0, {kDemand, false}, false, "Manual", "(none)", "null"},
      {"disabled", kStopped, 0, {platform::kStartDisabled, false}, false, "Disabled", "(none)", "null"},
      // The flag means nothing without an automatic start.
      {"manual with the flag", kStopped, 0, {kDemand, true}, false, "Manual", "(none)", "null"},
      {"a driver's start", kRunning, 9, {platform::kStartBoot, false}, false, "Unknown", "9", "9"},
      {"unreadable", platform::kServiceStopPending, 9, {}, true, "Unknown", "9", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scm_.Update("KestrelhausManager", [&](fakes::FakeService& s) {
      s.state = c.state;
      s.process_id = c.pid;
      s.start_type = c.start;
      if (c.start_query_fails) s.start_type_results.push_back(fakes::OsFailure(5));
    });
    const status::Report r = status::Gather();
    EXPECT_EQ(r.Manager.StartType, c.start_type);
    const std::string text = status::Text(r);
    EXPECT_NE(text.find(std::string("  start type:                ") + c.start_type + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("  process id:                ") + c.pid_text + "\n"), std::string::npos) << text;
    // No registered command line: no log file.
    EXPECT_NE(text.find("  log file:                  (none)\n"), std::string::npos) << text;
    const std::string json = status::JSON(r);
    EXPECT_NE(json.find(std::string("\"processId\": ") + c.pid_json + ",\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"logFile\": \"\"\n"), std::string::npos) << json;
  }
  // Not installed: nothing to tell.
  fakes::FakeScm empty;
  base::ScopedOverride installed(platform::ServiceControlManagerFacility, empty);
  const status::Report r = status::Gather();
  EXPECT_EQ(r.Manager.State, "Invalid");
  EXPECT_EQ(r.Manager.StartType, "Unknown");
  EXPECT_FALSE(r.Manager.ProcessID.has_value());
  EXPECT_EQ(status::ExitCode(r), 1);
}

TEST(MaskUserInfo, OnlyTheAuthoritysUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@localhost:8443/agent", "https://********@localhost:8443/agent"},
      {"https://user@localhost", "https://********@localhost"},
      {"https://a@b@localhost/x", "https://********@localhost/x"},
      {"user:pw@localhost/x", "********@localhost/x"},
      // An "@" after the authority is the path's, the query's or the fragment's.
      {"https://localhost/x@y", "https://localhost/x@y"},
      {"https://localhost?u=a@b", "https://localhost?u=a@b"},
      {"https://localhost#a@b", "https://localhost#a@b"},
      {"https://localhost:8443/agent/v1", "https://localhost:8443/agent/v1"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(status::maskUserInfo(url), want) << url;
}

TEST_F(StatusTest, ServicesThatCannotBeQueried) {
  // Each queued result makes one connection fail with Windows error 5, access denied. A service
  // that cannot be asked about gets the state Invalid and the system's error text, and Gather()
  // still returns a report.
  scm_.connect_results.push_back(fakes::OsFailure(5));
  scm_.connect_results.push_back(fakes::OsFailure(5));
  scm_.connect_results.push_back(fakes::OsFailure(5));
  const status::Report r = status::Gather();
  EXPECT_EQ(r.Manager.State, "Invalid");
  EXPECT_EQ(r.Agent.State, "Invalid");
  EXPECT_EQ(r.Agent.Error, "Access is denied.");
  EXPECT_FALSE(r.Healthy);
}

}  // namespace status_test
