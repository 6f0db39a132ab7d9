// Host facts on Windows: the DNS host name, the command line and the module
// path, converted to UTF-8.
#include <windows.h>

#include <utility>

#include "platform/command_line.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/win32/wide.h"

namespace platform {

std::optional<std::string> HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);  // asks for the size
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);  // on success `size` leaves out the terminating NUL
  if (name.empty()) return std::nullopt;
  return win32::WideToUtf8(name);
}

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::WideToUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);  // cut off: try a larger buffer
  }
}

char PathSeparator() { return '\\'; }

namespace internal {

std::vector<std::string> SystemProcessArguments() {
  // Split here rather than with shell32's CommandLineToArgvW: loading shell32
  // costs the service start time and private memory for this one call.
  std::vector<std::string> args = SplitOwnCommandLine(win32::WideToUtf8(GetCommandLineW()), ExecutablePath());
  // As the system's splitter: an empty line names the executable.
  if (args.empty()) {
    std::string self = ExecutablePath();
    if (!self.empty()) args.push_back(std::move(self));
  }
  return args;
}

}  // namespace internal
}  // namespace platform
