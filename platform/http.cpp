// The platform's own transport factory and the parts both transports share;
// the transports themselves are in posix/ (libcurl) and win32/ (WinHTTP).
#include "platform/http.h"

#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/http_internal.h"

namespace platform::http {
namespace {

// Hands out the system's transports and holds the URL, header and redirect rules they share.
// CheckRequest and CheckUrl refuse malformed input with an error, while SplitUrl reports it
// through its `ok` flag. RedirectRequest turns a response into the next request, resolving the
// location with ResolveReference and comparing hosts through SplitUrl. Failure texts are built by
// RequestError, which masks a password in the URL. Apart from the one factory object, nothing here
// keeps state between calls.
class PlatformTransportFactory final : public TransportFactory {
 public:
  std::unique_ptr<Transport> New(const TransportConfig& config) override {
    return internal::NewPlatformTransport(config);
  }
};

OsError Invalid(std::string message) { return OsError{OsError::Kind::kInvalidRequest, 0, std::move(message)}; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `%41` to 4*16+1 = 65, `A`. A `%` without two hex digits after it is copied as it stands,
// so this never fails; CheckUrl is the place that refuses such escapes.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The factory is built on the first call and shared by all callers, who get a reference and do not
// own it.
TransportFactory& SystemTransportFactory() {
  static PlatformTransportFactory factory;
  return factory;
}

namespace internal {

// An empty `url` stands for the request's own; a caller passes another when the failure belongs to
// a different address.
OsError RequestFailure(OsError::Kind kind, const Request& request, std::string_view url, std::string_view detail) {
  return OsError{kind, 0, RequestError(request.method, url.empty() ? request.url : url, detail)};
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return parts;
  parts.scheme = base::ToLowerAscii(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last `@` ends the user part, so an unescaped `@` inside a password stays with the
  // password.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    parts.has_user = true;
    // Decoding comes after the split at the colon, so an escaped colon (`%3A`) in the user name
    // does not act as the separator. Without a colon the whole text is the user.
    parts.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = PercentDecode(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
  // closing bracket. The brackets are dropped from the host; HostPort puts them back.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return parts;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return parts;
  parts.host = base::ToLowerAscii(host);
  if (!port.empty()) {
    // At most five digits keeps std::stoi from overflowing: the largest value it can see is 99999,
    // which the range check below then refuses. An empty port, as in `host:`, takes the scheme's
    // default instead.
    if (!AllDigits(port) || port.size() > 5) return parts;
    parts.port = std::stoi(std::string(port));
    if (parts.port > 65535) return parts;
    parts.explicit_port = true;
  } else if (parts.scheme == "https") {
    parts.port = 443;
  } else if (parts.scheme == "http") {
    parts.port = 80;
  }

  const std::size_t fragment = tail.find('#');
  tail = tail.substr(0, fragment);
  // The path always begins with a slash: an empty tail becomes `/`, and `?q=1` becomes `/?q=1`.
  if (tail.empty() || tail.front() != '/') {
    parts.path = "/" + std::string(tail);
  } else {
    parts.path = std::string(tail);
  }
  parts.ok = true;
  return parts;
}

namespace {

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = path.empty() || path.front() != '/' ? 0 : 1;
  const bool absolute = start == 1;
  bool trailing = false;
  // `<=` lets the empty segment after a final slash be seen, so `/a/` keeps its slash.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    trailing = false;
    if (segment == ".") {
      trailing = true;
    } else if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.emplace_back(segment);
    }
    start = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += "/";
    result += out[i];
  }
  // A path ending in a dot segment names a folder: `/a/b/..` becomes `/a/`, not `/a`.
  if (trailing && (result.empty() || result.back() != '/')) result += "/";
  return result;
}

bool HasScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ResolveReference(std::string_view base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  const auto split_query = [](std::string_view text, std::string_view& path, std::string_view& query) {
    const std::size_t q = text.find('?');
    path = text.substr(0, q);
    query = q == std::string_view::npos ? std::string_view() : text.substr(q);
  };
  if (HasScheme(reference)) {
    const std::size_t scheme_end = reference.find("://");
    // A reference such as `mailto:x` has no authority or path to tidy and is returned unchanged
    // but for its fragment.
    if (scheme_end == std::string_view::npos) return std::string(reference);
    const std::size_t path_start = reference.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string_view::npos) return std::string(reference);
    std::string_view path, query;
    split_query(reference.substr(path_start), path, query);
    return std::string(reference.substr(0, path_start)) + RemoveDotSegments(path) + std::string(query);
  }
  base = base.substr(0, base.find('#'));
  const std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(reference);
  const std::string scheme(base.substr(0, scheme_end + 1));  // "https:"
  std::size_t authority_end = base.find_first_of("/?", scheme_end + 3);
  if (authority_end == std::string_view::npos) authority_end = base.size();
  const std::string origin(base.substr(0, authority_end));
  std::string_view base_path, base_query;
  // The base's query is cut off before merging, so a slash inside it cannot be mistaken for the
  // last one of the path.
  split_query(base.substr(authority_end), base_path, base_query);

  // This must come before the test for a single leading slash, which would take the host for a
  // path. With the scheme put in front, the second call ends in the branch for whole URLs.
  if (reference.rfind("//", 0) == 0) return ResolveReference(base, scheme + std::string(reference));
  // An empty reference keeps the base's query; one that starts with `?` replaces it.
  if (reference.empty()) return origin + std::string(base_path.empty() ? "/" : base_path) + std::string(base_query);
  if (reference.front() == '?') return origin + std::string(base_path.empty() ? "/" : base_path) + std::string(reference);
  std::string_view ref_path, ref_query;
  split_query(reference, ref_path, ref_query);
  std::string merged;
  if (reference.front() == '/') {
    merged = std::string(ref_path);
  } else {
    const std::size_t last = base_path.rfind('/');
    merged = (last == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, last + 1))) + std::string(ref_path);
  }
  return origin + RemoveDotSegments(merged) + std::string(ref_query);
}

std::string HostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

// Zero means the default of 2 and a negative value means none are kept: 0 gives 2, -1 gives 0, 5
// gives 5.
int IdlePerHostLimit(const TransportConfig& config) {
  if (config.max_idle_conns_per_host == 0) return 2;
  return config.max_idle_conns_per_host < 0 ? 0 : config.max_idle_conns_per_host;
}

}  // namespace internal

std::string RequestError(std::string_view method, std::string_view url, std::string_view detail) {
  if (method.empty()) method = "GET";
  // Only the first letter stays upper-case: `POST` is shown as `Post`.
  std::string op = base::ToUpperAscii(method.substr(0, 1)) + base::ToLowerAscii(method.substr(1));
  // A password in the URL does not reach the error text.
  std::string shown(url);
  const std::size_t scheme_end = shown.find("://");
  if (scheme_end != std::string::npos) {
    const std::size_t authority_end = shown.find_first_of("/?#", scheme_end + 3);
    const std::size_t at = shown.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
    if (at != std::string::npos && at > scheme_end) {
      const std::size_t colon = shown.find(':', scheme_end + 3);
      // A colon after the `@` belongs to the port, so `u@h:80` is left alone, while `u:pw@h`
      // becomes `u:***@h`. Taking the first colon masks a password that contains colons in full.
      if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
    }
  }
  return op + " \"" + shown + "\": " + std::string(detail);
}

namespace {

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool ok = std::isalnum(u) || (u < 0x80 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// An empty method passes, since it stands for GET, but an empty header name does not. The first
// offence found is reported; a default OsError means the request is accepted.
OsError CheckRequest(const Request& request) {
  if (!request.method.empty() && !IsToken(request.method)) return Invalid("net/http: invalid method \"" + request.method + "\"");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Invalid("net/http: invalid header field name \"" + name + "\"");
    for (char c : value) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Tab is the one control character allowed. Refusing CR and LF keeps a value from ending its
      // line and starting another header.
      if ((u < 0x20 && c != '\t') || u == 0x7f) return Invalid("net/http: invalid header field value for \"" + name + "\"");
    }
  }
  return {};
}


OsError CheckUrl(std::string_view url) {
  const std::string shown(url);
  for (char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Invalid("parse \"" + shown + "\": net/url: invalid control character in URL");
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // The length test comes first, so an escape cut off by the end of the text, like `%4`, is
    // refused without reading past it.
    if (i + 2 >= url.size() || HexValue(url[i + 1]) < 0 || HexValue(url[i + 2]) < 0) {
      return Invalid("parse \"" + shown + "\": invalid URL escape \"" + std::string(url.substr(i, 3)) + "\"");
    }
  }
  const std::size_t sep = url.find("://");
  // `sep > 0` also guarantees that `url[0]` exists.
  bool scheme_ok = sep != std::string_view::npos && sep > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  for (std::size_t i = 0; scheme_ok && i < sep; ++i) {
    const char c = url[i];
    scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return Invalid("parse \"" + shown + "\": missing protocol scheme");
  const std::string host = HostOf(url);
  if (host.empty()) return Invalid("parse \"" + shown + "\": no Host in request URL");
  for (char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}') {
      return Invalid("parse \"" + shown + "\": invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  return {};
}

std::string HostOf(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::size_t begin = sep + 3;
  const std::size_t end = url.find_first_of("/?#", begin);
  std::string_view authority = url.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// Names match without regard to case and the first match wins. A missing header and an empty one
// look the same to the caller.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::EqualFoldAscii(key, name)) return value;
  }
  return {};
}

// Returns nothing when the status is not one of the five redirects or no location is given.
std::optional<Request> RedirectRequest(const Request& current, const Response& response) {
  const int code = response.status_code;
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return std::nullopt;
  const std::string location = HeaderValue(response.headers, "Location");
  if (location.empty()) return std::nullopt;

  Request next;
  next.stop = current.stop;
  next.url = internal::ResolveReference(current.url, location);
  const std::string method = current.method.empty() ? std::string("GET") : current.method;
  if (code == 307 || code == 308) {
    next.method = method;
    next.body = current.body;
  } else {
    // For 301, 302 and 303 a POST turns into a GET and `next.body` stays empty; HEAD stays HEAD.
    next.method = (method == "GET" || method == "HEAD") ? method : "GET";
  }
  const internal::UrlParts from = internal::SplitUrl(current.url);
  const internal::UrlParts to = internal::SplitUrl(next.url);
  // A URL that cannot be split counts as another host, so the credential headers are dropped then
  // too.
  const bool same_host = from.ok && to.ok && from.host == to.host;
  for (const auto& [name, value] : current.headers) {
    // Credentials for one server do not go to another.
    if (!same_host && (base::EqualFoldAscii(name, "Authorization") || base::EqualFoldAscii(name, "Cookie") ||
                       base::EqualFoldAscii(name, "Www-Authenticate"))) {
      continue;
    }
    // Headers describing a body go when there is none, or a POST turned into a GET would still
    // announce the old length.
    if (next.body.empty() &&
        (base::EqualFoldAscii(name, "Content-Length") || base::EqualFoldAscii(name, "Content-Type"))) {
      continue;
    }
    next.headers.emplace_back(name, value);
  }
  return next;
}

}  // namespace platform::http
