#include "platform/registry.h"

#include <gtest/gtest.h>

#include "base/installable.h"
#include "platform/host.h"
#include "tests/fakes/fake_registry.h"

namespace platform {
namespace {

bool OnWindows() { return PathSeparator() == '\\'; }

constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kWindowsCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

TEST(RegistryTest, ReadsAStringValueOfTheMachine) {
  if (!OnWindows()) GTEST_SKIP() << "no registry on this system";
  auto [version, err] = SystemRegistry().ReadStringValue(kCurrentVersion, "CurrentVersion");
  ASSERT_FALSE(err) << err.code << " " << err.message;
  // "6.1" and the like: digits, a dot, digits.
  const std::size_t dot = version.find('.');
  ASSERT_NE(dot, std::string::npos) << version;
  EXPECT_GT(dot, 0u);
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
  EXPECT_EQ(version.find('\0'), std::string::npos);
}

TEST(RegistryTest, AnExpandableStringComesAsStored) {
  if (!OnWindows()) GTEST_SKIP() << "no registry on this system";
  auto [text, err] = SystemRegistry().ReadStringValue(kWindowsCurrentVersion, "ProgramFilesPath");
  ASSERT_FALSE(err) << err.code << " " << err.message;
  EXPECT_EQ(text, "%ProgramFiles%");
}

TEST(RegistryTest, MissingKeysAndValuesAreNotFoundOtherTypesAreErrors) {
  struct Case {
    const char* subkey;
    const char* value;
    OsError::Kind kind;
  };
  const Case cases[] = {
      {"SOFTWARE\\RUVEDE-no-such-key", "InstallationPath", OsError::Kind::kNotFound},
      {kCurrentVersion, "NoSuchValue", OsError::Kind::kNotFound},
      {kCurrentVersion, "CurrentMajorVersionNumber", OsError::Kind::kOther},  // REG_DWORD
      {kWindowsCurrentVersion, "FirstInstallDateTime", OsError::Kind::kOther},  // REG_BINARY
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto [text, err] = SystemRegistry().ReadStringValue(c.subkey, c.value);
    EXPECT_EQ(text, "");
    // Without a registry every value is missing.
    EXPECT_EQ(err.kind, OnWindows() ? c.kind : OsError::Kind::kNotFound) << err.code << " " << err.message;
    EXPECT_FALSE(err.message.empty());
  }
}

TEST(RegistryTest, DeletingAMissingKeyIsNotFound) {
  const OsError err = SystemRegistry().DeleteKey("SOFTWARE\\RUVEDE-no-such-key");
  EXPECT_EQ(err.kind, OsError::Kind::kNotFound) << err.code << " " << err.message;
  EXPECT_FALSE(err.message.empty());
}

TEST(RegistryTest, TheAccessorServesTheInstalledRegistry) {
  fakes::FakeRegistry fake;
  fake.Set("SOFTWARE\\RUVEDE", "InstallationPath", "C:\\RUVEDE\\");
  {
    base::ScopedOverride scoped(platform::RegistryFacility, fake);
    auto [text, err] = ReadStringValue("SOFTWARE\\RUVEDE", "InstallationPath");
    EXPECT_FALSE(err);
    EXPECT_EQ(text, "C:\\RUVEDE\\");
  }
  EXPECT_EQ(&GetRegistry(), &SystemRegistry());
}

}  // namespace
}  // namespace platform
