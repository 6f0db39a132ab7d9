// The rules of the user's Internet proxy settings, as both WinHTTP's answers
// and the settings themselves give them: a proxy list ("host:port", or
// "http=host:port;https=host:port" per scheme), a bypass list ("<local>",
// "*" and "?" patterns, optionally with a scheme and a port), and the plan
// of one request that follows from them. Portable: the WinHTTP transport
// reads the settings, this unit decides.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_internal.h"

namespace platform::http::internal {

// "*" matches any run of characters, "?" one (both texts lower case).
bool GlobMatch(std::string_view pattern, std::string_view text);

// True when the bypass list `list` (entries split by ';', ',' or blanks)
// exempts `target`: "<local>" is any host name without a dot, an entry may
// name a scheme ("https://*.corp") and a port ("*.corp:8443", ":*" any).
bool BypassMatches(std::string_view list, const UrlParts& target);

// The entry of the proxy list `list` for `scheme`: an entry "scheme=..."
// of that scheme, else the first entry that names no scheme; empty when
// neither exists.
std::string PickProxyEntry(std::string_view list, std::string_view scheme);

// The proxy of one request.
struct ProxyPlan {
  std::string error;  // not empty: no usable proxy
  bool direct = true;
  std::string server;  // "host:port" as WinHTTP takes it
  std::string host;
  int port = 0;
  bool has_user = false;
  std::string user;
  std::string password;
};

// `entry` ("host:port", "http://host:port", "host", with user info or not)
// as a plan through that proxy; only http proxies can be used, port 80 when
// the entry names none.
ProxyPlan NamedPlan(std::string entry);

// The plan for `target` under a proxy list and its bypass list: direct when
// the list is empty, the bypass list exempts the target or the list has no
// entry for its scheme.
ProxyPlan ListPlan(std::string_view list, std::string_view bypass, const UrlParts& target);

}  // namespace platform::http::internal
