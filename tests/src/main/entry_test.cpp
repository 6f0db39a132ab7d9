#include "src/main/entry.h"

#include <gtest/gtest.h>

#include "platform/host.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_scm.h"

namespace entry_test {

// Runs the entry with `args` as the process's arguments (argument 0 stays
// the test program's own).
class EntryTest : public testing::Test {
 protected:
  EntryTest() : installed_(events_), scm_installed_(scm_) {}
  ~EntryTest() override { platform::SetProcessArguments(saved_); }

  int Run(std::vector<std::string> rest) {
    std::vector<std::string> args = {saved_.empty() ? std::string("unit_tests") : saved_[0]};
    args.insert(args.end(), rest.begin(), rest.end());
    platform::SetProcessArguments(args);
    return entry::Main(args);
  }

  std::vector<std::string> saved_ = platform::ProcessArguments();
  fakes::FakeEventLog events_;
  fakes::ScopedEventLog installed_;
  fakes::FakeScm scm_;
  fakes::ScopedScm scm_installed_;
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

}  // namespace entry_test
