#include "lib/communication/http/client/client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "lib/fmt/fmt.h"

namespace lib::communication::http::client {

const errors::Error ErrRedirectLoop = errors::New("stopped after 10 redirects");

namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60 * kSecondMs;

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The characters a URL's host may hold as written (letters, digits, the
// unreserved and sub-delimiter marks, and the brackets and colons of an
// IPv6 literal).
bool validHost(std::string_view host) {
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The length of "scheme:" at the start of `url`, or 0 when it has none.
std::size_t schemeLength(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !validScheme(url.substr(0, colon))) return 0;
  return colon + 1;
}

// Removes "." and ".." segments of an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  const bool trailing = path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != "." && !(seg.empty() && pos == 0)) {
      out.push_back(seg);
    }
    pos = next + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result.append(seg);
  }
  if (trailing || result.empty()) result += '/';
  return result;
}

bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string headerValue(const platform::http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (sameHeaderName(k, name)) return v;
  }
  return {};
}

// "scheme://authority" of a URL.
std::string origin(const std::string& url) {
  const std::size_t scheme = schemeLength(url);
  if (scheme == 0 || url.compare(scheme, 2, "//") != 0) return {};
  const std::size_t end = url.find_first_of("/?#", scheme + 2);
  return url.substr(0, end);
}

// Go's operation word of a request: "Post", "Get", ...
std::string operationOf(const std::string& method) {
  std::string op = method.empty() ? std::string("Get") : method;
  for (std::size_t i = 0; i < op.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

std::shared_ptr<Client> build(platform::http::TransportConfig config) { return std::make_shared<Client>(config); }

}  // namespace

errors::Error DefaultCheckRedirect(const Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return ErrRedirectLoop;
  return {};
}

std::string resolveReference(const std::string& base, const std::string& reference) {
  if (schemeLength(reference) > 0) return reference;
  const std::size_t scheme = schemeLength(base);
  if (reference.starts_with("//")) return base.substr(0, scheme) + reference;
  const std::string root = origin(base);
  if (reference.empty()) return base.substr(0, base.find('#'));
  if (reference[0] == '/') return root + reference;
  std::string rest = base.substr(root.size());
  rest = rest.substr(0, rest.find('#'));
  if (reference[0] == '#') return root + rest + reference;
  const std::size_t query = rest.find('?');
  std::string path = rest.substr(0, query);
  if (reference[0] == '?') return root + path + reference;
  if (path.empty()) path = "/";
  // Merge: the base path up to its last '/', then the reference.
  const std::size_t split = reference.find_first_of("?#");
  const std::string ref_path = reference.substr(0, split);
  const std::string ref_tail = split == std::string::npos ? std::string() : reference.substr(split);
  const std::string merged = path.substr(0, path.rfind('/') + 1) + ref_path;
  return root + removeDotSegments(merged) + ref_tail;
}

Client::Client(platform::http::TransportConfig config)
    : config_(std::move(config)), transport_(platform::http::NewTransport(config_)) {}

void Client::SetCheckRedirect(RedirectPolicy policy) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_ = std::move(policy);
  if (policy_ && !manual_) {
    platform::http::TransportConfig manual = config_;
    manual.max_redirects = 0;  // redirects come back as responses
    manual_ = platform::http::NewTransport(manual);
  }
}

std::pair<std::shared_ptr<Response>, errors::Error> Client::send(platform::http::Transport& transport,
                                                                 const Request& request) {
  auto response = std::make_shared<Response>();
  const platform::http::TransportError failure = transport.Do(request, *response);
  if (failure) return {nullptr, errors::New(failure.message)};
  return {response, {}};
}

std::pair<std::shared_ptr<Response>, errors::Error> Client::Do(const Request& request) {
  RedirectPolicy policy;
  std::shared_ptr<platform::http::Transport> manual;
  {
    std::lock_guard<std::mutex> lock(mu_);
    policy = policy_;
    manual = manual_;
  }
  if (!policy) return send(*transport_, request);

  std::vector<Request> via;
  Request current = request;
  while (true) {
    auto [response, err] = send(*manual, current);
    if (err) return {nullptr, err};
    const int code = response->status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = redirect ? headerValue(response->headers, "Location") : std::string();
    if (location.empty()) return {response, {}};

    Request next;
    next.url = resolveReference(current.url, location);
    if (code == 307 || code == 308) {
      next.method = current.method;
      next.body = current.body;
    } else {
      next.method = (current.method == "GET" || current.method == "HEAD") ? current.method : "GET";
    }
    // The first request's headers go on, except credentials towards another host
    // and, for a redirect without body, the body's length.
    const bool same_host = origin(next.url) == origin(request.url);
    for (const auto& [name, value] : request.headers) {
      if (!same_host && (sameHeaderName(name, "Authorization") || sameHeaderName(name, "Cookie") ||
                         sameHeaderName(name, "Www-Authenticate"))) {
        continue;
      }
      if (next.body.empty() && (sameHeaderName(name, "Content-Length") || sameHeaderName(name, "Content-Type"))) {
        continue;
      }
      next.headers.emplace_back(name, value);
    }
    via.push_back(current);
    if (errors::Error stop = policy(next, via)) {
      return {response, errors::New(fmt::Sprintf("%s \"%s\": %v", operationOf(request.method), next.url, stop))};
    }
    current = std::move(next);
  }
}

platform::http::ProxyConfig proxy(const Config& config) {
  platform::http::ProxyConfig p;
  p.mode = platform::http::ProxyConfig::Mode::kEnvironment;
  if (config.Proxy.Address.empty()) return p;
  // The proxy URL "%s://%s:%d"; one that does not parse leaves the choice to
  // the environment.
  if (!validScheme(config.Proxy.Protocol) || !validHost(config.Proxy.Address) || config.Proxy.Port < 0) return p;
  p.mode = platform::http::ProxyConfig::Mode::kFixed;
  p.url = fmt::Sprintf("%s://%s:%d", config.Proxy.Protocol, config.Proxy.Address, config.Proxy.Port);
  p.user = config.Proxy.UserName;
  p.password = config.Proxy.Password.Reveal();
  return p;
}

platform::http::TransportConfig transport(const Config& config, bool ignoreProxy) {
  platform::http::TransportConfig t;
  t.dial_timeout_ms = config.DialTimeoutSecond * kSecondMs;
  t.keep_alive_ms = config.DialKeepAliveSecond * kSecondMs;
  t.max_idle_conns = config.MaxIdleConns;
  t.max_idle_conns_per_host = config.MaxIdleConnsPerHost == 0 ? 2 : config.MaxIdleConnsPerHost;
  t.idle_conn_timeout_ms = config.IdleConnTimeoutMinute * kMinuteMs;
  t.tls_handshake_timeout_ms = config.TLSHandshakeTimeoutSecond * kSecondMs;
  t.expect_continue_timeout_ms = config.ExpectContinueTimeoutSecond * kSecondMs;
  if (config.UseIEProxy) {
    t.proxy.mode = platform::http::ProxyConfig::Mode::kSystem;
  } else if (!ignoreProxy) {
    t.proxy = proxy(config);
  } else {
    t.proxy.mode = platform::http::ProxyConfig::Mode::kNone;
  }
  return t;
}

std::shared_ptr<Client> Basic(const Config& config, bool ignoreProxy) {
  platform::http::TransportConfig t = transport(config, ignoreProxy);
  t.timeout_ms = config.TimeoutMinute * kMinuteMs;
  return build(std::move(t));
}

std::shared_ptr<Client> TLS(const Config& config, bool ignoreProxy) {
  platform::http::TransportConfig t = transport(config, ignoreProxy);
  t.timeout_ms = config.TimeoutMinute * kMinuteMs;
  t.verify_tls = config.ValidateSSLCertificate;
  t.tls_session_cache = true;
  return build(std::move(t));
}

}  // namespace lib::communication::http::client
