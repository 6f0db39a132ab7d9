// The proxy environment variables through the process environment block
// (the variables that GetEnvironmentVariableW sees; names are
// case-insensitive there).
#include <windows.h>

#include <vector>

#include "platform/http_env_proxy.h"
#include "platform/win32/wide.h"

namespace platform::http {

std::optional<std::string> ProxyVariable(const std::string& name) {
  const std::wstring wide_name = win32::Utf8ToWide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty value also returns 0, and success need not reset the last error; a stale
    // ERROR_ENVVAR_NOT_FOUND would make a set but empty variable look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return win32::WideToUtf8(std::wstring_view(buffer.data(), n));
    // Too small: n now counts the NUL, so 300 characters give 301 and the next call returns 300.
    // The loop covers a value that grows between calls.
    buffer.resize(n + 1);
  }
}

bool SetProxyVariable(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = win32::Utf8ToWide(name);
  // A null value deletes the variable, whereas an empty string keeps it set but empty.
  if (!value) return SetEnvironmentVariableW(wide_name.c_str(), nullptr) != 0;
  return SetEnvironmentVariableW(wide_name.c_str(), win32::Utf8ToWide(*value).c_str()) != 0;
}

}  // namespace platform::http
