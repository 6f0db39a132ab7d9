/*
 * Cuts paths at their last separator as plain text, and keeps process-wide facts in function-local
 * statics that later calls reuse.
 */
#include "lib/runtime/util/util.h"

#include <mutex>
#include <optional>

#include "platform/host.h"

namespace lib::runtime::util {
namespace {

std::string Argument0() {
  const std::vector<std::string> args = platform::ProcessArguments();
  return args.empty() ? std::string() : args[0];
}

}  // namespace

std::string BaseName(const std::string& path) {
  const std::size_t pos = path.find_last_of("/\\");
  // A trailing separator leaves an empty name: "C:/x/" has pos 4, and substr(5) is "".
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string DirName(const std::string& path) {
  const std::size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return ".";
  // The root keeps its separator: "/a.log" gives "/", where a cut at pos would give "".
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

const std::string& ProcessName() {
  static const std::string name = BaseName(Argument0());
  return name;
}

const std::string& InvocationPath() {
  static const std::string dir = DirName(Argument0());
  return dir;
}

std::string Hostname(const std::string& fallback) {
  static std::mutex mu;
  static std::optional<std::string> known;
  // Guards both the check and the assignment, since known may be set on any call, not just the
  // first.
  std::lock_guard<std::mutex> lock(mu);
  if (!known) {
    known = platform::HostName();
    if (!known) return fallback;
  }
  return *known;
}

}  // namespace lib::runtime::util
