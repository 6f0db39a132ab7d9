// Where the legacy agent keeps its INI file: the registry first, then a
// fixed place beside the install directory, as Windows paths.
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "src/conf/conf.h"
#include "src/utility/utils.h"

namespace utility {
namespace {

constexpr const char* kRegistryKey = "SOFTWARE\\RUVEDE";
constexpr const char* kRegistryValue = "InstallationPath";
constexpr const char* kIniFileName = "QUIBMobile.ini";
constexpr const char* kFallbackRelativePath = "../RUVEDE/QUIBMobile.ini";

// Length of the volume at the start of `path` ("C:", "\\host\share"), 0 when
// it has none. `path` uses backslashes only.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
    const std::size_t host_end = path.find('\\', 2);
    if (host_end == std::string_view::npos || host_end + 1 >= path.size() || path[host_end + 1] == '\\') return 0;
    const std::size_t share_end = path.find('\\', host_end + 1);
    return share_end == std::string_view::npos ? path.size() : share_end;
  }
  return 0;
}

// The shortest equivalent Windows path: "/" becomes "\", repeated
// separators and "." go, ".." takes away the element before it (never the
// root of a rooted path).
std::string cleanWindowsPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  const std::size_t volume = volumeLength(path);
  const std::string_view rest = std::string_view(path).substr(volume);
  const bool rooted = !rest.empty() && rest.front() == '\\';

  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view element = rest.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string out = path.substr(0, volume);
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '\\';
    out += elements[i];
  }
  if (out.empty()) return std::string(".");
  return out;
}

// `dir` and `relative` joined as path elements and cleaned. An empty `dir`
// leaves `relative` alone; a bare drive ("C:") is not followed by a separator.
std::string joinWindowsPath(const std::string& dir, const std::string& relative) {
  if (dir.empty()) return cleanWindowsPath(relative);
  if (dir.size() == 2 && volumeLength(dir) == 2) return cleanWindowsPath(dir + relative);
  return cleanWindowsPath(dir + "\\" + relative);
}

}  // namespace

std::string getRUVEDEInstallationPath() {
  auto [installation, err] = platform::ReadStringValue(kRegistryKey, kRegistryValue);
  // The stored path is expected to end with a backslash: nothing is inserted.
  if (!err) return installation + kIniFileName;
  return joinWindowsPath(conf::KestrelhausDirectory, kFallbackRelativePath);
}

}  // namespace utility
