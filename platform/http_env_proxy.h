// The proxy environment variables HTTPS_PROXY, HTTP_PROXY and NO_PROXY
// (upper case first, then lower case), read at each request and matched the
// way their users know from Go programs: an https URL takes HTTPS_PROXY, an
// http URL HTTP_PROXY; NO_PROXY lists "*", host names (which also cover
// their subdomains), ".domain" and "*.domain" (subdomains only), IP
// addresses and CIDR ranges, each optionally with ":port". A request to
// "localhost" or a loopback address always goes direct. A value without a
// scheme ("proxy:3128") is an http proxy. Shared by both transports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

struct ProxyEnvironment {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
};

// The variables as this process sees them now.
ProxyEnvironment ReadProxyEnvironment();

struct EnvProxyChoice {
  bool direct = true;
  std::string url;  // "scheme://host:port" of the proxy, without user info
  std::string scheme;
  std::string host;
  int port = 0;
  std::string user;  // from the variable's user info, percent-decoded
  std::string password;
  bool has_user = false;
  std::string error;  // not empty: the variable's value is not a usable proxy
};

// The proxy for a request to `request_url` under `env`. With
// `loopback_direct` false a loopback target is treated like any other (the
// host build's stand-in for the user's Internet settings, which have no such
// rule).
EnvProxyChoice ChooseEnvironmentProxy(const ProxyEnvironment& env, std::string_view request_url,
                                      bool loopback_direct = true);

// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1, and
// 127.x.x.x mapped into IPv6); `host` is lower case, without brackets.
bool IsLoopbackHost(std::string_view host);

// True when the NO_PROXY list `no_proxy` exempts `host` (lower case, no
// brackets) at `port`.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

// A process environment variable (UTF-8; the system's rules for letter case
// apply: on Windows "https_proxy" and "HTTPS_PROXY" are one variable).
// nullopt when it is not set.
std::optional<std::string> ProxyVariable(const std::string& name);
// Sets the variable, or removes it for nullopt. False when the system refuses.
bool SetProxyVariable(const std::string& name, const std::optional<std::string>& value);

}  // namespace platform::http
