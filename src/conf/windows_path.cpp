/*
 * Resolves Windows paths by text alone, keeping no state between calls. Cleaning converts slashes,
 * sets the volume aside, settles the remaining elements left to right and reassembles them.
 * Joining only decides what goes between its two arguments and leaves the rest to cleaning.
 */
#include "src/conf/windows_path.h"

#include <vector>

namespace conf {

std::size_t WindowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
    const std::size_t host_end = path.find('\\', 2);
    // A host with no share after it is no volume: "\\host\" yields 0.
    if (host_end == std::string_view::npos || host_end + 1 >= path.size() || path[host_end + 1] == '\\') return 0;
    const std::size_t share_end = path.find('\\', host_end + 1);
    return share_end == std::string_view::npos ? path.size() : share_end;
  }
  return 0;
}

std::string CleanWindowsPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // Measured after the slash conversion because the volume test knows only backslashes. The views
  // taken from here on point into path, so it must stay unchanged until out is built.
  const std::size_t volume = WindowsVolumeLength(path);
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
      // Unrooted "a\..\..\b" keeps one climb and becomes "..\b"; rooted "C:\..\b" drops it and
      // becomes "C:\b".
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

std::string JoinWindowsPath(const std::string& dir, const std::string& relative) {
  if (dir.empty()) return CleanWindowsPath(relative);
  // A separator here would turn drive-relative "C:log" into rooted "C:\log".
  if (dir.size() == 2 && WindowsVolumeLength(dir) == 2) return CleanWindowsPath(dir + relative);
  return CleanWindowsPath(dir + "\\" + relative);
}

}  // namespace conf
