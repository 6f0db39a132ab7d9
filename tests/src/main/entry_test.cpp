#include "src/main/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/installable.h"
#include "base/version.h"
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "platform/host.h"
#include "src/conf/conf.h"
#include "src/notification/agent_notification.h"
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

namespace entry_test {

constexpr const char* kStopEvent = "Global\\StopKestrelhausManager";

// Runs the entry with `args` as the process's arguments (argument 0 stays
// the test program's own).
class EntryTest : public testing::Test {
 protected:
  EntryTest()
      : installed_(platform::EventLogFacility, events_),
        scm_installed_(platform::ServiceControlManagerFacility, scm_) {}

  int Run(std::vector<std::string> rest) {
    std::vector<std::string> args = {own_.empty() ? std::string("unit_tests") : own_[0]};
    args.insert(args.end(), rest.begin(), rest.end());
    return entry::Main(args);
  }

  std::vector<std::string> own_ = platform::ProcessArguments();
  fakes::FakeEventLog events_;
  base::ScopedOverride<base::Installable<platform::EventLog>> installed_;
  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
};

// What the process printed and how it ended.
struct Ended {
  int status;
  std::string out;
  std::string err;
};

// Every form of the command line that is no verb's work: the usage, on
// standard output for a request for help (exit 0), on standard error for a
// usage error (exit 2); nothing else happens, nothing is logged.
TEST_F(EntryTest, HelpAndUsageErrorsPrintTheUsageAndDoNothingElse) {
  const fakes::ScopedTempDir dir("km-entry-usage");
  fakes::FakeKernelEvents events;
  base::ScopedOverride events_installed(platform::KernelEventsFacility, events);
  events.Precreate(kStopEvent);
  fakes::FakeProcessRunner runner;
  base::ScopedOverride runner_installed(platform::ProcessRunnerFacility, runner);
  auto sender = std::make_shared<fakes::FakeSender>();
  base::ScopedOverride sender_kept(notification::newSender);
  notification::newSender = [sender] { return sender; };
  const std::string usage = entry::Usage();
  struct Case {
    std::vector<std::string> args;
    bool help;  // else a usage error
  };
  const Case cases[] = {
      {{"help"}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"/?"}, true},
      {{"help", "stopservice"}, true},
      // After a verb that takes paths, a request for help is one, and the verb does not act.
      {{"stopservice", "--help"}, true},
      {{"disableservice", dir.Path("d.log"), "/?"}, true},
      {{}, false},
      {{""}, false},
      {{"Version"}, false},
      {{"STATUS"}, false},
      {{"KESTRELHAUS"}, false},
      {{"kestrelhaus", dir.Path("entry.log")}, false},
      {{"Stopservice"}, false},
      {{"/help"}, false},
      {{"--json"}, false},
      {{"-?"}, false},
      {{"stopservice", "-f"}, false},
      {{"enableservice", dir.Path("e.log"), "--config"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    fakes::CaptureProcessLog log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = Run(c.args);
    const Ended ended{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    EXPECT_EQ(ended.status, c.help ? 0 : 2);
    EXPECT_EQ(ended.out, c.help ? usage : "");
    EXPECT_EQ(ended.err, c.help ? "" : usage);
    EXPECT_TRUE(log->Lines().empty()) << log->Lines().front();
  }
  EXPECT_TRUE(events_.Entries().empty());
  EXPECT_EQ(scm_.dispatches, 0);
  EXPECT_EQ(events.Stats(kStopEvent).opens, 0);
  EXPECT_TRUE(runner.Runs().empty());
  EXPECT_TRUE(sender->Sent().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "a log file was made";
}

TEST(UsageTest, NamesTheOperatorsVerbsTheirArgumentsAndTheExitCodes) {
  const std::string usage = entry::Usage();
  for (const char* want :
       {"Usage: KestrelhausManager.exe <verb> [<arguments>]\n", "\n  stopservice [<log file> [<config file>]]  ",
        "\n  enableservice [<log file> [<config file>]]  ", "\n  disableservice [<log file> [<config file>]]  ",
        "\n  status [--json]  ", "\n  help  ", "--help, -h and /?", "\n  Kestrelhaus <log file> <config file>  ",
        "registered command line", "Exit status: 0 done and reported", "1 failed", "2 usage error",
        "3 done, but its report to the agent service failed"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want << " in\n" << usage;
  }
  // The installer's step is no operator's verb.
  EXPECT_EQ(usage.find("installconfig"), std::string::npos) << usage;
  EXPECT_TRUE(usage.ends_with(".\n"));
}

TEST_F(EntryTest, TheServiceVerbRunsTheServiceHost) {
  // Only the verb: the log goes to the default file, the configuration path is empty.
  fakes::CaptureProcessLog log;
  EXPECT_EQ(Run({"Kestrelhaus"}), 0);
  const auto entries = events_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (fakes::EventEntry{"Kestrelhaus", 101, "Initializing Kestrelhaus Manager Service"}));
  // Not started by a service manager: the dispatcher fails at once.
  EXPECT_EQ(entries[1].id, 103u);
  EXPECT_EQ(entries[1].source, "Kestrelhaus");
  EXPECT_EQ(entries[1].type, platform::EventType::kError);
  // The service's first line names the program and its version.
  const auto lines = log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" main "), std::string::npos) << lines[0];
  EXPECT_EQ(fakes::Messages(lines)[0], "KestrelhausManager " KM_VERSION_TEXT " starting");
  EXPECT_EQ(scm_.dispatches, 1);
}

// The status verb's own exit status is the process's: 2 for an option it
// does not know, 1 while the manager service is not running.
TEST_F(EntryTest, StatusExitStatusIsTheVerbs) {
  base::ScopedOverride<std::string> config_path_kept(conf::ConfigFilePath);
  base::ScopedOverride<std::string> directory_kept(conf::KestrelhausDirectory);
  testing::internal::CaptureStderr();
  const int usage = Run({"status", "--bogus"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(usage, 2);
  EXPECT_NE(err.find("usage: KestrelhausManager.exe status [--json]"), std::string::npos) << err;

  scm_.AddService("KestrelhausManager", platform::kServiceStopped);
  scm_.AddService("Kestrelhaus", platform::kServiceRunning);
  testing::internal::CaptureStdout();
  const int stopped = Run({"status", "--json"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stopped, 1);
  EXPECT_NE(out.find("\"state\": \"Stopped\""), std::string::npos) << out;
}

TEST(ProcessLoggerConfigTest, FixedButForTheLogFile) {
  namespace logger = lib::runtime::logger;
  const logger::Config service = entry::ProcessLoggerConfig({"KestrelhausManager.exe", "Kestrelhaus",
                                                             "C:\\Program Files\\Kestrelhaus\\log\\KestrelhausManager.log",
                                                             "C:\\Program Files\\Kestrelhaus\\conf\\manager.json"});
  EXPECT_EQ(service.Name, "");  // the process name, so that Get() returns it
  EXPECT_EQ(service.FileName, "C:\\Program Files\\Kestrelhaus\\log\\KestrelhausManager.log");
  EXPECT_EQ(service.MaxSize, 10);
  EXPECT_EQ(service.MaxAge, 0);
  EXPECT_EQ(service.MaxBackups, 5);
  EXPECT_EQ(service.ServiceName, "KestrelhausManager");
  EXPECT_EQ(service.Filler, "");
  EXPECT_EQ(service.LogLevel, logger::kInfo);
  EXPECT_EQ(service.Destination, logger::Destination{});
  EXPECT_EQ(service.CallDepth, 0);
  // Without a log file argument the logger's default file is used.
  EXPECT_EQ(entry::ProcessLoggerConfig({"KestrelhausManager.exe", "stopservice"}).FileName, "");
  EXPECT_EQ(entry::ProcessLoggerConfig({}).FileName, "");

  // What a logger made from it runs with (under a name of its own: the
  // process name is taken in this program).
  static int counter = 0;
  const fakes::ScopedTempDir dir("km-entry-logger");
  const std::string file = dir.Path("logs") + "/manager.log";  // the logger makes the folder
  logger::Config config = entry::ProcessLoggerConfig({"x.exe", "Kestrelhaus", file});
  config.Name = "entry-test-" + std::to_string(counter++);
  const auto [log, err] = logger::Create(config);
  ASSERT_FALSE(err) << err.Message();
  const logger::Config used = log->GetConfig();
  EXPECT_EQ(used.FileName, file);
  EXPECT_EQ(used.MaxSize, 10);
  EXPECT_EQ(used.MaxAge, 30);
  EXPECT_EQ(used.MaxBackups, 5);
  EXPECT_EQ(used.Filler, "-");
  EXPECT_EQ(used.Destination, logger::kFile);
  EXPECT_EQ(log->LogLevel(), logger::kInfo);
  log->Info("main", "Initializing");
  const auto [text, read_error] = platform::ReadFile(file);
  ASSERT_FALSE(read_error);
  EXPECT_NE(text.find(" KestrelhausManager main main/entry_test.cpp:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": INFO   Initializing\n")) << text;
  EXPECT_FALSE(log->GetWriter()->Close());
}

// An administrative verb run through the entry, with the operating system
// and the agent service faked: the configuration file given on the command
// line names the endpoint "ep-entry".
class VerbEntryTest : public EntryTest {
 protected:
  VerbEntryTest() {
    // A proxy in the file: the legacy agent's settings are not consulted.
    EXPECT_FALSE(platform::WriteFile(config_, Config("ep-entry")));
    notification::newSender = [this] { return sender_; };
  }
  static std::string Config(const std::string& endpoint) {
    return R"({"EndpointID": ")" + endpoint +
           R"(", "ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "Protocol": "http"}})";
  }
  Ended RunVerb(const std::vector<std::string>& args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = Run(args);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, std::move(out), testing::internal::GetCapturedStderr()};
  }
  // The endpoint IDs the reports were sent for.
  std::vector<std::string> ReportedEndpoints() {
    std::vector<std::string> out;
    for (const fakes::SentMessage& sent : sender_->Sent()) {
      const std::string& body = sent.payload.Body;
      const std::string key = "\"endpointID\": \"";
      const std::size_t at = body.find(key);
      out.push_back(at == std::string::npos ? "?" : body.substr(at + key.size(), body.find('"', at + key.size()) -
                                                                                       at - key.size()));
    }
    return out;
  }

  fakes::ScopedTempDir dir_{"km-entry-verb"};
  std::string config_ = dir_.Path("manager.json");
  fakes::FakeClock clock_;
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_{platform::ClockFacility, clock_};
  base::ScopedOverride<decltype(notification::newSender)> sender_kept_{notification::newSender};
  std::shared_ptr<fakes::FakeSender> sender_ = std::make_shared<fakes::FakeSender>();
  base::ScopedOverride<std::string> config_path_kept_{conf::ConfigFilePath};
  base::ScopedOverride<std::string> directory_kept_{conf::KestrelhausDirectory};
};

// The operating system of one verb's run, fresh for each case.
struct World {
  explicit World(fakes::FakeSender& s) : sender(s) {}
  fakes::FakeKernelEvents kernel;
  base::ScopedOverride<base::Installable<platform::KernelEvents>> kernel_installed{platform::KernelEventsFacility,
                                                                                   kernel};
  fakes::FakeSecurity security;
  base::ScopedOverride<base::Installable<platform::Security>> security_installed{platform::SecurityFacility, security};
  fakes::FakeProcessRunner runner;
  base::ScopedOverride<base::Installable<platform::ProcessRunner>> runner_installed{platform::ProcessRunnerFacility,
                                                                                    runner};
  fakes::FakeSender& sender;
};

// Each administrative verb's ways to end: 0 carried out and reported; 1
// failed, with one line on standard error that says what failed; 3 carried
// out but not reported, with a line saying so. Nothing on standard output.
TEST_F(VerbEntryTest, EachWayAVerbEndsHasItsExitStatusAndItsLine) {
  const std::string notRunning =
      "stopservice: the stop event Global\\StopKestrelhausManager does not exist (The system cannot find the file "
      "specified.): the KestrelhausManager service is not running; nothing was signalled\n";
  const std::string notAdmin =
      ": not run as an elevated administrator (use a prompt started with \"Run as administrator\"); nothing was "
      "done\n";
  const lib::errors::Error refused = lib::errors::New("Post \"https://127.0.0.1:9\": connection refused");
  struct Case {
    const char* what;
    const char* verb;
    std::function<void(World&)> arrange;
    int status;
    std::string stderr_text;
    std::size_t reports;  // attempted
  };
  const Case cases[] = {
      {"stop: the manager's own event", "stopservice", [](World& t) { t.kernel.Precreate(kStopEvent); }, 0,
       "", 1},
      {"stop: no event, the service is not running", "stopservice", [](World&) {}, 1, notRunning, 0},
      {"stop: the event cannot be set", "stopservice",
       [](World& t) {
         t.kernel.Precreate(kStopEvent);
         t.kernel.FailNextSet(fakes::OsFailure(6));
       },
       1,
       "stopservice: the stop event Global\\StopKestrelhausManager could not be signalled (fake failure 6); the "
       "service was not stopped\n",
       0},
      {"stop: a squatter's event", "stopservice",
       [](World& t) { t.kernel.Squat(kStopEvent, fakes::OpenSecurity(), -1); }, 1,
       "stopservice: named event Global\\StopKestrelhausManager is not the manager's own (owner "
       "S-1-5-21-1004336348-1177238915-682003330-1002; no DACL: everyone has access): nothing was signalled, the "
       "service was not stopped\n",
       0},
      {"stop: a mutex", "stopservice", [](World& t) { t.kernel.HoldByOtherType(kStopEvent, -1); }, 1,
       "stopservice: named event Global\\StopKestrelhausManager is not the manager's own (the name belongs to an "
       "object that is not an event: The handle is invalid.): nothing was signalled, the service was not stopped\n",
       0},
      {"stop: the report fails", "stopservice",
       [refused](World& t) {
         t.kernel.Precreate(kStopEvent);
         t.sender.FailNext(refused);
       },
       3,
       "stopservice: the stop event was signalled (the KestrelhausManager service stops itself), but its report to "
       "the agent service failed: Post \"https://127.0.0.1:9\": connection refused\n",
       1},
      {"stop: not an elevated administrator", "stopservice",
       [](World& t) {
         t.kernel.Precreate(kStopEvent);
         t.security.admin = false;
       },
       1, std::string("stopservice") + notAdmin, 0},
      {"stop: the administrator test fails", "stopservice",
       [](World& t) {
         t.kernel.Precreate(kStopEvent);
         t.security.admin_error = fakes::OsFailure(1008);
       },
       1,
       "stopservice: could not tell whether it runs as an elevated administrator (fake failure 1008); nothing was "
       "done\n",
       0},
      {"disable: done", "disableservice", [](World&) {}, 0, "", 1},
      {"enable: done", "enableservice", [](World&) {}, 0, "", 1},
      {"disable: the open descriptor", "disableservice",
       [](World& t) { t.runner.Script("sdset", {"", 1}); }, 1,
       "disableservice: the startup type could not be set to disabled: sc.exe failed (exit status 1)\n", 0},
      {"disable: sc config", "disableservice", [](World& t) { t.runner.Script("config", {"", 1}); }, 1,
       "disableservice: the startup type could not be set to disabled: sc.exe failed (exit status 1)\n", 0},
      {"enable: sc.exe cannot start", "enableservice",
       [](World& t) { t.runner.Script("sdset", fakes::RunResult::StartFailure(2)); }, 1,
       "enableservice: the startup type could not be set to delayed-auto: sc.exe failed (start " +
           std::string(fakes::FakeProcessRunner::kSystemDir) +
           "sc.exe: The system cannot find the file specified.)\n",
       0},
      // The change happened and is reported; the service is left open.
      {"disable: the locked descriptor", "disableservice",
       [](World& t) {
         t.runner.Script("sdset", {"", 0});
         t.runner.Script("sdset", {"", 87});
       },
       1,
       "disableservice: the startup type was set to disabled, but the service's locked permissions could not be put "
       "back: sc.exe failed (exit status 87)\n",
       1},
      {"disable: the locked descriptor and the report", "disableservice",
       [refused](World& t) {
         t.runner.Script("sdset", {"", 0});
         t.runner.Script("sdset", {"", 87});
         t.sender.FailNext(refused);
       },
       1,
       "disableservice: the startup type was set to disabled, but the service's locked permissions could not be put "
       "back: sc.exe failed (exit status 87); its report failed too: Post \"https://127.0.0.1:9\": connection "
       "refused\n",
       1},
      {"enable: the report fails", "enableservice", [refused](World& t) { t.sender.FailNext(refused); }, 3,
       "enableservice: the startup type was set to delayed-auto, but its report to the agent service failed: Post "
       "\"https://127.0.0.1:9\": connection refused\n",
       1},
      {"disable: not an elevated administrator", "disableservice",
       [](World& t) { t.security.admin = false; }, 1, std::string("disableservice") + notAdmin, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sender_ = std::make_shared<fakes::FakeSender>();
    World world(*sender_);
    fakes::CaptureProcessLog log;
    c.arrange(world);

    const Ended ended = RunVerb({c.verb, dir_.Path("verb.log"), config_});

    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, c.stderr_text);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(sender_->Sent().size(), c.reports);
    // The dispatcher's entry for every verb that did not end well.
    EXPECT_EQ(log->Matching(" ERROR  Application_Error Unable to process Request ").size(), c.status == 0 ? 0u : 1u);
  }
}

// Given no configuration file, a verb takes the one on the manager
// service's registered command line; one given on its own command line wins.
TEST_F(VerbEntryTest, WithoutAConfigurationFileAVerbTakesTheRegisteredOne) {
  const std::string registered = dir_.Path("registered.json");
  ASSERT_FALSE(platform::WriteFile(registered, Config("ep-registered")));
  const std::string line = "\"" + dir_.Path("bin") + "/KestrelhausManager.exe\" Kestrelhaus \"" +
                           dir_.Path("log") + "/KestrelhausManager.log\" \"" + registered + "\"";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string command_line;  // empty: the service is not registered
    std::string endpoint;      // reported for
  };
  const Case cases[] = {
      {"no paths", {"stopservice"}, line, "ep-registered"},
      {"only a log file", {"stopservice", dir_.Path("only-log.log")}, line, "ep-registered"},
      {"an empty configuration path", {"disableservice", dir_.Path("empty.log"), ""}, line, "ep-registered"},
      {"its own configuration file", {"enableservice", dir_.Path("own.log"), config_}, line, "ep-entry"},
      // The defaults, as before: a report for no endpoint.
      {"the service is not registered", {"stopservice"}, "", ""},
      {"a registration without a configuration file", {"stopservice"}, "\"C:\\bin\\KestrelhausManager.exe\" Kestrelhaus",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeScm scm;
    base::ScopedOverride scm_installed(platform::ServiceControlManagerFacility, scm);
    if (!c.command_line.empty()) {
      scm.AddService("KestrelhausManager", platform::kServiceRunning).command_line = c.command_line;
    }
    sender_ = std::make_shared<fakes::FakeSender>();
    World world(*sender_);
    world.kernel.Precreate(kStopEvent);
    fakes::CaptureProcessLog log;

    const Ended ended = RunVerb(c.args);

    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ReportedEndpoints(), std::vector<std::string>{c.endpoint});
    EXPECT_EQ(scm.OpenHandles(), 0);
  }
}

}  // namespace entry_test

namespace entry_fault_test {
namespace {

// The process log of a death test's child goes to its standard error.
class StderrWriter final : public lib::runtime::logger::Writer {
 public:
  lib::errors::Error Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stderr);
    std::fflush(stderr);
    return {};
  }
};

std::filesystem::path FaultDirectory() { return std::filesystem::path(testing::TempDir()) / "km-entry-fault"; }

void TerminateWithTheHandler() {
  entry::InstallLastChanceHandler({"KestrelhausManager.exe", "Kestrelhaus", (FaultDirectory() / "m.log").string()});
  lib::runtime::logger::Get().SetWriter(std::make_shared<StderrWriter>());
  std::terminate();
}

TEST(EntryDeathTest, AFaultThatNothingCatchesLeavesOneFatalLineAndEndsTheProcessNonZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::create_directories(FaultDirectory());
  EXPECT_EXIT(TerminateWithTheHandler(), [](int status) { return status != 0; },
              " main .* FATAL  Unhandled_Fault std::terminate called \\(terminate\\) at -: the process ends\\. "
              "Version " KM_VERSION_TEXT ", build \\w\\w\\w\\w.*\\. Minidump: .*\\. Stack Trace :: .*\\+0x");
  // Where minidumps are written (Windows), one beside the log.
  int dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FaultDirectory())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("KestrelhausManager-", 0), 0u) << name;
    EXPECT_EQ(entry.path().extension(), ".dmp") << name;
    ++dumps;
  }
  EXPECT_LE(dumps, 1);
  std::filesystem::remove_all(FaultDirectory());
}

}  // namespace
}  // namespace entry_fault_test
