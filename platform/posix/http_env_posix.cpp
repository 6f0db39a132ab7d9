// The proxy environment variables through the C library's environment.
#include <stdlib.h>

#include "platform/http_env_proxy.h"

namespace platform::http {

std::optional<std::string> ProxyVariable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetProxyVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) return ::setenv(name.c_str(), value->c_str(), 1) == 0;
  return ::unsetenv(name.c_str()) == 0;
}

}  // namespace platform::http
