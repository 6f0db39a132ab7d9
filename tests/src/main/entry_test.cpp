#include "src/main/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/installable.h"
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "platform/host.h"
#include "src/main/resources/version.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace entry_test {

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
  EXPECT_EQ(Run({"Kestrelhaus"}), 0);
  const auto entries = events_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (fakes::EventEntry{"Kestrelhaus", 101, "Initializing Kestrelhaus Manager Service"}));
  // Not started by a service manager: the dispatcher fails at once.
  EXPECT_EQ(entries[1].id, 103u);
  EXPECT_EQ(entries[1].source, "Kestrelhaus");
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
