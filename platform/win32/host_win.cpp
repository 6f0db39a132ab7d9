// Host facts on Windows: the DNS host name, the command line and the module
// path, converted to UTF-8.
#include <windows.h>
#include <shellapi.h>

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
  std::vector<std::string> args;
  int count = 0;
  // CommandLineToArgvW is in shell32, which the toolchains link by default.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::WideToUtf8(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace internal
}  // namespace platform
