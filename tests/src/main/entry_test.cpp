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
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "platform/host.h"
#include "src/conf/conf.h"
#include "src/main/resources/version.h"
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
  ~EntryTest() override { platform::SetProcessArguments(saved_); }

  int Run(std::vector<std::string> rest) {
    std::vector<std::string> args = {saved_.empty() ? std::string("unit_tests") : saved_[0]};
    args.insert(args.end(), rest.begin(), rest.end());
    platform::SetProcessArguments(args);
    return entry::Main(args);
  }

  std::vector<std::string> saved_ = platform::ProcessArguments();
  fakes::FakeEventLog events_;
  base::ScopedOverride<base::Installable<platform::EventLog>> installed_;
  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
};

TEST_F(EntryTest, WithoutAKnownVerbNothingHappens) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"kestrelhaus", testing::TempDir() + "entry.log"},
      {"KESTRELHAUS"},
      {"Version"},
      {"help"},
      {"Stopservice"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_TRUE(events_.Entries().empty()) << (args.empty() ? "(none)" : args[0]);
  }
  EXPECT_EQ(scm_.dispatches, 0);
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

// The stop verb's exit status: 1, with a line on standard error, only when
// another's event holds the stop event's name (nothing was stopped); its
// other failures are in its log alone.
TEST_F(EntryTest, StopServiceFailsTheProcessOnlyForAnEventThatIsNotTheManagers) {
  const fakes::ScopedTempDir dir("km-entry-stop");
  const std::string config = dir.Path("manager.json");
  // A proxy in the file: the legacy agent's settings are not consulted.
  ASSERT_FALSE(platform::WriteFile(
      config, R"({"EndpointID": "ep-entry", "ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "Protocol": "http"}})"));
  struct Case {
    const char* what;
    std::function<void(fakes::FakeKernelEvents&)> arrange;
    int status;
    std::string stderr_text;
    std::size_t reports;
  };
  const Case cases[] = {
      {"the manager's own event", [](fakes::FakeKernelEvents& e) { e.Precreate(kStopEvent); }, 0, "", 1},
      {"no event: the service is not running", [](fakes::FakeKernelEvents&) {}, 0, "", 0},
      {"a squatter's event",
       [](fakes::FakeKernelEvents& e) { e.Squat(kStopEvent, fakes::OpenSecurity(), -1); }, 1,
       "stopservice: named event Global\\StopKestrelhausManager is not the manager's own (owner "
       "S-1-5-21-1004336348-1177238915-682003330-1002; no DACL: everyone has access): nothing was signalled, the "
       "service was not stopped\n",
       0},
      {"a mutex", [](fakes::FakeKernelEvents& e) { e.HoldByOtherType(kStopEvent, -1); }, 1,
       "stopservice: named event Global\\StopKestrelhausManager is not the manager's own (the name belongs to an "
       "object that is not an event: The handle is invalid.): nothing was signalled, the service was not stopped\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeClock clock;
    base::ScopedOverride clock_installed(platform::ClockFacility, clock);
    fakes::FakeKernelEvents events;
    base::ScopedOverride events_installed(platform::KernelEventsFacility, events);
    fakes::FakeSecurity security;
    base::ScopedOverride security_installed(platform::SecurityFacility, security);
    fakes::FakeProcessRunner runner;
    base::ScopedOverride runner_installed(platform::ProcessRunnerFacility, runner);
    auto sender = std::make_shared<fakes::FakeSender>();
    base::ScopedOverride sender_kept(notification::newSender);
    notification::newSender = [sender] { return sender; };
    base::ScopedOverride<std::string> config_path_kept(conf::ConfigFilePath);
    base::ScopedOverride<std::string> directory_kept(conf::KestrelhausDirectory);
    fakes::CaptureProcessLog log;
    c.arrange(events);

    testing::internal::CaptureStderr();
    const int status = Run({"stopservice", dir.Path("stop.log"), config});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(sender->Sent().size(), c.reports);
    EXPECT_EQ(events.Stats(kStopEvent).sets, c.reports);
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
