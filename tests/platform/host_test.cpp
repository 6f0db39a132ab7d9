#include "platform/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/strings.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string LowerStem(const std::string& path) {
  std::u8string stem = FromUtf8(path).stem().u8string();
  return base::ToLowerAscii(std::string(stem.begin(), stem.end()));
}

TEST(HostTest, HostNameIsKnown) {
  const std::optional<std::string> name = HostName();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

TEST(HostTest, ExecutablePathNamesTheRunningFile) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(FromUtf8(path).is_absolute()) << path;
  EXPECT_TRUE(fs::is_regular_file(FromUtf8(path))) << path;
  EXPECT_NE(path.find(PathSeparator()), std::string::npos) << path;
}

TEST(HostTest, ArgumentsComeFromTheSystemUntilTheEntrySetsThem) {
  SetProcessArguments({});  // whatever an earlier test set
  const std::vector<std::string> system = ProcessArguments();
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(LowerStem(system[0]), LowerStem(ExecutablePath())) << system[0];

  SetProcessArguments({"KestrelhausManager.exe", "run", "C:\\logs\\m\xC3\xBC.log", ""});
  EXPECT_EQ(ProcessArguments(),
            (std::vector<std::string>{"KestrelhausManager.exe", "run", "C:\\logs\\m\xC3\xBC.log", ""}));
  SetProcessArguments({});
  EXPECT_EQ(ProcessArguments(), system);
}

}  // namespace
}  // namespace platform
