// Host facts on POSIX: gethostname, /proc/self/cmdline and /proc/self/exe.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/host.h"
#include "platform/host_internal.h"

namespace platform {

std::optional<std::string> HostName() {
  // The extra zero byte is never offered to gethostname, so even a cut-off name ends with a NUL.
  char buffer[256 + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer);
  if (name.empty()) return std::nullopt;
  return name;
}

std::string ExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    // readlink cuts silently and adds no NUL, so only a result shorter than the buffer is surely
    // whole. A 300-byte path fills 256 bytes and is read again with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut off: try a larger buffer
  }
}

char PathSeparator() { return '/'; }

namespace internal {

std::vector<std::string> SystemProcessArguments() {
  std::vector<std::string> args;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here; what was read so far is still split.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // Each argument ends with a NUL byte; empty arguments are kept.
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    // A last argument without its NUL runs to the end of the data.
    if (end == std::string::npos) end = data.size();
    args.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace internal
}  // namespace platform
