// What the two HTTP transports share: the platform's own transport and the
// pieces of a URL they need (the request checks, redirects and error texts
// that callers use too are in platform/http.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/http.h"

namespace platform::http::internal {

// The platform's own transport (posix/ or win32/).
std::unique_ptr<Transport> NewPlatformTransport(const TransportConfig& config);

// The error Do gives for `request` failed at `url` (a redirect's hop, or the
// request's own URL when empty): `kind` with RequestError's text.
OsError RequestFailure(OsError::Kind kind, const Request& request, std::string_view url, std::string_view detail);

// An absolute http(s) URL taken apart. `scheme` and `host` are lower case,
// `host` is without brackets for IPv6, `port` is the default port of the
// scheme when the URL names none, `path` holds path and query ("/" when
// empty; the fragment is dropped).
struct UrlParts {
  bool ok = false;
  std::string scheme;
  std::string user;      // percent-decoded user info
  std::string password;
  bool has_user = false;
  std::string host;
  int port = 0;
  bool explicit_port = false;
  std::string path;
};
UrlParts SplitUrl(std::string_view url);

// `reference` (a Location header: absolute, "//host/path", "/path",
// "path", "?query") resolved against the absolute URL `base` (RFC 3986,
// section 5.2); the fragment is dropped.
std::string ResolveReference(std::string_view base, std::string_view reference);

// "host:port", with brackets for an IPv6 host.
std::string HostPort(std::string_view host, int port);

// A header line or value without its surrounding blanks and line end.
inline std::string HeaderTrim(std::string_view text) { return base::Trim(text, " \t\r\n"); }

// Idle connections kept per host: 0 means 2, a negative value none.
int IdlePerHostLimit(const TransportConfig& config);

}  // namespace platform::http::internal
