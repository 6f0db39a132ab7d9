// Where the legacy agent keeps its INI file: the registry first, then a
// fixed place beside the install directory, as Windows paths.
#include "base/strings.h"
#include "platform/registry.h"
#include "src/conf/conf.h"
#include "src/utility/utils.h"

namespace utility {
namespace {

constexpr const char* kRegistryKey = "SOFTWARE\\RUVEDE";
constexpr const char* kRegistryValue = "InstallationPath";
constexpr const char* kIniFileName = "QUIBMobile.ini";
constexpr const char* kFallbackRelativePath = "../RUVEDE/QUIBMobile.ini";

}  // namespace

std::string getRUVEDEInstallationPath() {
  auto [installation, err] = platform::ReadStringValue(kRegistryKey, kRegistryValue);
  if (!err) {
    // The stored folder usually ends with a backslash; one that does not
    // still names the folder. The path is otherwise taken as stored.
    return base::AppendWindowsPath(installation, kIniFileName);
  }
  return base::JoinWindowsPath(conf::KestrelhausDirectory, kFallbackRelativePath);
}

}  // namespace utility
