// The process's arguments as handed over by the entry, falling back on the
// system's record of the command line; the rest is in posix/ or win32/.
#include "platform/host.h"

#include <mutex>
#include <utility>

#include "platform/host_internal.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_arguments;  // empty: not set

}  // namespace

std::vector<std::string> ProcessArguments() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_arguments.empty()) return g_arguments;
  }
  return internal::SystemProcessArguments();
}

void SetProcessArguments(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_arguments = std::move(args);
}

}  // namespace platform
