// The host's HTTP transport: libcurl.
//
// Pool: a transport keeps idle easy handles, each holding at most one
// connection (CURLOPT_MAXCONNECTS 1), keyed by scheme, host, port and proxy.
// A request takes the most recently used idle handle of its key or a new
// one; afterwards the handle goes back as idle only when its connection is
// still open, and only while the key has fewer than the per-host limit and
// the transport fewer than the overall limit of idle handles (the oldest
// idle handle is closed to make room). Idle handles older than the idle
// time-out are closed at the next request. The handles share one CURLSH for
// DNS answers and, when session resumption is on, TLS sessions.
//
// What is not exact:
//   - the idle time-out closes connections at the next request of the
//     transport, not by a timer (CURLOPT_MAXAGE_CONN also keeps curl from
//     reusing an older one);
//   - the TLS session cache holds curl's share default of 8 sessions, not 1;
//   - the connect time-out covers TCP connect, TLS handshake and a proxy's
//     CONNECT together: CURLOPT_CONNECTTIMEOUT_MS is the dial time-out plus
//     the TLS handshake time-out, and with both 0 curl's own 300 s apply;
//   - a redirect keeps the proxy chosen for the first URL of the request;
//   - a method other than GET, HEAD and POST stays the same across a 301,
//     302 or 303 redirect (curl keeps a custom method);
//   - a request whose stop token is requested is given up at curl's next
//     progress call, at least about once a second while nothing moves, not
//     at the announcement itself (curl_easy_perform cannot be woken).
//
// Error texts (the OsError's message is `<Method> "<url>": <detail>`, then
// curl's own text in parentheses):
//   CURLE_COULDNT_RESOLVE_HOST      dial tcp: lookup <host>: no such host
//   CURLE_COULDNT_RESOLVE_PROXY     proxyconnect tcp: dial tcp: lookup <proxy>: no such host
//   CURLE_COULDNT_CONNECT           dial tcp <ip:port>: connect: connection refused (ECONNREFUSED)
//                                   dial tcp <ip:port>: i/o timeout (ETIMEDOUT)
//                                   dial tcp <ip:port>: connect: <strerror> (other)
//                                   through a proxy: "proxyconnect tcp: " before "dial tcp"
//   CURLE_OPERATION_TIMEDOUT        before the TCP connection: dial tcp <host:port>: i/o timeout
//                                   in the TLS handshake: net/http: TLS handshake timeout
//                                   before the response head: context deadline exceeded
//                                     (Client.Timeout exceeded while awaiting headers) i/o timeout
//                                   in the body: context deadline exceeded (Client.Timeout or
//                                     context cancellation while reading body) i/o timeout
//   CURLE_RECV_ERROR / SEND_ERROR   ECONNRESET: read tcp <local>-><remote>: read: connection reset by peer
//                                   EPIPE: write tcp <local>-><remote>: write: broken pipe
//                                   other: read tcp <local>-><remote>: <curl text>
//   CURLE_GOT_NOTHING               EOF
//   CURLE_PARTIAL_FILE              unexpected EOF
//   CURLE_PEER_FAILED_VERIFICATION  tls: failed to verify certificate: x509: certificate signed by
//                                   unknown authority | certificate has expired or is not yet valid |
//                                   certificate is not valid for <host> | <curl text>
//   CURLE_SSL_CONNECT_ERROR         remote error: tls: handshake failure
//   CURLE_TOO_MANY_REDIRECTS        stopped after <max_redirects> redirects (the URL shown is the
//                                   Location not followed)
//   CURLE_ABORTED_BY_CALLBACK       context canceled (the request's stop token)
//   CURLE_UNSUPPORTED_PROTOCOL      unsupported protocol scheme "<scheme>"
//   anything else                   <curl text>
// A CONNECT that the proxy answers with a status other than 2xx is returned
// as a response with that status (and the proxy's headers), not as an error.
#include <curl/curl.h>
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/http.h"
#include "platform/http_env_proxy.h"
#include "platform/http_internal.h"
#include "platform/posix/os_error_posix.h"

namespace platform::http {
namespace {

using internal::HeaderTrim;
using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// One response head as curl hands it over line by line: the CONNECT answer
// of a proxy, interim answers and redirects each start a new one, so the
// last one is the answer of the request.
struct Exchange {
  std::stop_token stop;  // the request's
  bool have_head = false;
  bool head_done = false;
  int code = 0;
  std::string proto;
  std::string status;
  Headers headers;
  std::string body;
};

// Called by libcurl while the transfer runs (at least about once a second
// while nothing moves): a non-zero answer gives the transfer up.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    exchange->have_head = true;
    exchange->head_done = false;
    exchange->headers.clear();
    exchange->body.clear();
    const std::string text = HeaderTrim(line);
    const std::size_t space = text.find(' ');
    exchange->proto = text.substr(0, space);
    exchange->status = space == std::string::npos ? std::string() : HeaderTrim(std::string_view(text).substr(space + 1));
    exchange->code = std::atoi(exchange->status.c_str());
  } else if (HeaderTrim(line).empty()) {
    exchange->head_done = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !exchange->headers.empty()) {
    exchange->headers.back().second += " " + HeaderTrim(line);
  } else {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      exchange->headers.emplace_back(HeaderTrim(line.substr(0, colon)), HeaderTrim(line.substr(colon + 1)));
    }
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// "Name: value"; an empty value needs curl's "Name;" form to be sent at all.
std::string HeaderLine(const std::string& name, const std::string& value) {
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

long Seconds(std::int64_t ms) { return static_cast<long>(std::max<std::int64_t>(1, (ms + 999) / 1000)); }

std::string InfoString(CURL* easy, CURLINFO info) {
  char* text = nullptr;
  if (curl_easy_getinfo(easy, info, &text) != CURLE_OK || text == nullptr) return std::string();
  return text;
}

long InfoLong(CURL* easy, CURLINFO info) {
  long value = 0;
  if (curl_easy_getinfo(easy, info, &value) != CURLE_OK) return 0;
  return value;
}

curl_off_t InfoOff(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  if (curl_easy_getinfo(easy, info, &value) != CURLE_OK) return 0;
  return value;
}

// The proxy of one request.
struct ProxyUse {
  bool direct = true;
  std::string url;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  bool has_user = false;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransportConfig& config) : config_(config) {
    GlobalInit();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      if (config_.tls_session_cache) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlTransport() override {
    for (Idle& idle : idle_) curl_easy_cleanup(idle.easy);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> Do(const Request& original) override {
    if (OsError invalid = CheckRequest(original)) {
      return internal::RequestFailure(OsError::Kind::kInvalidRequest, original, {}, invalid.message);
    }
    Request named;
    const bool unnamed = original.method.empty();
    if (unnamed) {
      named = original;
      named.method = "GET";
    }
    const Request& request = unnamed ? named : original;
    const internal::UrlParts target = internal::SplitUrl(request.url);
    if (!target.ok) return Fail(request, "invalid URL");
    if (target.scheme != "http" && target.scheme != "https") {
      return Fail(request, "unsupported protocol scheme \"" + target.scheme + "\"");
    }

    ProxyUse proxy;
    if (std::string error = ChooseProxy(request.url, proxy); !error.empty()) return Fail(request, error);

    const std::string key = Key(target.scheme, target.host, target.port, proxy);
    CURL* easy = Acquire(key);
    if (easy == nullptr) return Fail(request, "out of memory");

    Exchange exchange;
    exchange.stop = request.stop;
    char error_text[CURL_ERROR_SIZE] = {};
    SList headers;
    Configure(easy, request, target, proxy, exchange, error_text, headers);

    const CURLcode rc = curl_easy_perform(easy);
    const long connect_code = InfoLong(easy, CURLINFO_HTTP_CONNECTCODE);

    if (rc == CURLE_OK || (connect_code >= 300 && exchange.have_head)) {
      Response response;
      response.status_code = exchange.code;
      response.status = exchange.status;
      response.proto = exchange.proto;
      response.headers = std::move(exchange.headers);
      response.body = std::move(exchange.body);
      curl_socket_t socket = CURL_SOCKET_BAD;
      const bool alive = rc == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
                         socket != CURL_SOCKET_BAD;
      const std::string final_key = rc == CURLE_OK ? EffectiveKey(easy, proxy, key) : key;
      Release(easy, final_key, alive);
      return response;
    }

    std::string detail = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kCanceled)
                                                         : Detail(easy, rc, error_text, target, proxy, exchange);
    // Past the redirect limit the error names the Location it did not
    // follow, as Go's client does.
    std::string failed_url;
    if (rc == CURLE_TOO_MANY_REDIRECTS) failed_url = HeaderValue(exchange.headers, "Location");
    Release(easy, key, false);
    return internal::RequestFailure(OsError::Kind::kTransport, request, failed_url, detail);
  }

 private:
  struct Idle {
    CURL* easy;
    std::string key;
    Clock::time_point since;
  };

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static OsError Fail(const Request& request, const std::string& detail) {
    return internal::RequestFailure(OsError::Kind::kTransport, request, {}, detail);
  }

  // Empty, or why the environment's proxy cannot be used.
  std::string ChooseProxy(const std::string& url, ProxyUse& proxy) const {
    switch (config_.proxy.mode) {
      case ProxyConfig::Mode::kNone:
        return std::string();
      case ProxyConfig::Mode::kFixed: {
        const internal::UrlParts parts = internal::SplitUrl(config_.proxy.url);
        if (!parts.ok) return "invalid proxy address \"" + config_.proxy.url + "\"";
        proxy.direct = false;
        proxy.url = parts.scheme + "://" + internal::HostPort(parts.host, parts.port);
        proxy.host = parts.host;
        proxy.port = parts.port;
        proxy.has_user = !config_.proxy.user.empty() || parts.has_user;
        proxy.user = config_.proxy.user.empty() ? parts.user : config_.proxy.user;
        proxy.password = config_.proxy.user.empty() ? parts.password : config_.proxy.password;
        return std::string();
      }
      case ProxyConfig::Mode::kEnvironment:
      case ProxyConfig::Mode::kSystem: {
        // On this system the environment stands for the user's settings,
        // which send a loopback target to their proxy like any other.
        const bool loopback_direct = config_.proxy.mode == ProxyConfig::Mode::kEnvironment;
        const EnvProxyChoice choice = ChooseEnvironmentProxy(ReadProxyEnvironment(), url, loopback_direct);
        if (!choice.error.empty()) return choice.error;
        if (choice.direct) return std::string();
        proxy.direct = false;
        proxy.url = choice.url;
        proxy.host = choice.host;
        proxy.port = choice.port;
        proxy.has_user = choice.has_user;
        proxy.user = choice.user;
        proxy.password = choice.password;
        return std::string();
      }
    }
    return std::string();
  }

  static std::string Key(const std::string& scheme, const std::string& host, int port, const ProxyUse& proxy) {
    std::string key = scheme + "://" + internal::HostPort(host, port);
    if (!proxy.direct) key += " via " + proxy.url + " as " + proxy.user + ":" + proxy.password;
    return key;
  }

  // The key of the connection a handle kept: a redirect may have moved it to
  // another host.
  static std::string EffectiveKey(CURL* easy, const ProxyUse& proxy, const std::string& fallback) {
    const internal::UrlParts parts = internal::SplitUrl(InfoString(easy, CURLINFO_EFFECTIVE_URL));
    if (!parts.ok) return fallback;
    return Key(parts.scheme, parts.host, parts.port, proxy);
  }

  void Configure(CURL* easy, const Request& request, const internal::UrlParts& target, const ProxyUse& proxy,
                 Exchange& exchange, char* error_text, SList& headers) {
    curl_easy_reset(easy);
    if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);

    // Method and body. POST goes as curl's POST, so that a 301/302/303
    // turns it into a GET without body and a 307/308 repeats it whole.
    const bool has_body = !request.body.empty();
    if (request.method == "GET" && !has_body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST" || has_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Headers. Proxy-Authorization is for a proxy: it is kept only where
    // the proxy is the peer of the request (plain http through a proxy) and
    // never reaches an origin server. Content-Length and Transfer-Encoding
    // are curl's to write.
    bool has_accept = false;
    bool has_content_type = false;
    bool wants_continue = false;
    for (const auto& [name, value] : request.headers) {
      if (base::EqualFoldAscii(name, "Proxy-Authorization")) {
        if (!proxy.direct && target.scheme == "http") headers.Add(HeaderLine(name, value));
        continue;
      }
      if (base::EqualFoldAscii(name, "Expect")) {
        wants_continue = base::EqualFoldAscii(HeaderTrim(value), "100-continue");
        continue;
      }
      if (base::EqualFoldAscii(name, "Content-Length") || base::EqualFoldAscii(name, "Transfer-Encoding")) continue;
      if (base::EqualFoldAscii(name, "Accept")) has_accept = true;
      if (base::EqualFoldAscii(name, "Content-Type")) has_content_type = true;
      headers.Add(HeaderLine(name, value));
    }
    if (!has_accept) headers.Add("Accept:");
    if (!has_content_type) headers.Add("Content-Type:");
    if (wants_continue && config_.expect_continue_timeout_ms > 0) {
      headers.Add("Expect: 100-continue");
      curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(config_.expect_continue_timeout_ms));
    } else {
      headers.Add("Expect:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);

    // Time-outs and keep-alive.
    if (config_.timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout_ms));
    std::int64_t connect_ms = std::max<std::int64_t>(0, config_.dial_timeout_ms);
    if (target.scheme == "https" || !proxy.direct) connect_ms += std::max<std::int64_t>(0, config_.tls_handshake_timeout_ms);
    if (connect_ms > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(connect_ms, LONG_MAX)));
    if (config_.keep_alive_ms > 0) {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, Seconds(config_.keep_alive_ms));
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, Seconds(config_.keep_alive_ms));
    } else {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     config_.idle_conn_timeout_ms > 0 ? Seconds(config_.idle_conn_timeout_ms) : static_cast<long>(INT_MAX));

    // TLS. Like Go on Linux, SSL_CERT_FILE and SSL_CERT_DIR replace the
    // system's trust store.
    const long verify = config_.verify_tls ? 1L : 0L;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, config_.verify_tls ? 2L : 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, config_.verify_tls ? 2L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, config_.tls_session_cache ? 1L : 0L);
    if (auto file = ProxyVariable("SSL_CERT_FILE"); file && !file->empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, file->c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file->c_str());
    }
    if (auto dir = ProxyVariable("SSL_CERT_DIR"); dir && !dir->empty()) {
      const std::string first = dir->substr(0, dir->find(':'));
      curl_easy_setopt(easy, CURLOPT_CAPATH, first.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, first.c_str());
    }

    // Redirects.
    if (request.stop.stop_possible()) {
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, config_.max_redirects)));

    // Proxy: always set explicitly, so that curl reads no variable itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.direct ? "" : proxy.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!proxy.direct && proxy.has_user) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    }
  }

  std::string Detail(CURL* easy, CURLcode rc, const char* error_text, const internal::UrlParts& target,
                     const ProxyUse& proxy, const Exchange& exchange) const {
    const std::string curl_text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    const std::string own = " (curl " + std::to_string(static_cast<int>(rc)) + ": " + curl_text + ")";
    const long os_errno = InfoLong(easy, CURLINFO_OS_ERRNO);
    const std::string via = proxy.direct ? "" : "proxyconnect tcp: ";
    std::string remote = InfoString(easy, CURLINFO_PRIMARY_IP);
    const long remote_port = InfoLong(easy, CURLINFO_PRIMARY_PORT);
    remote = remote.empty() ? (proxy.direct ? internal::HostPort(target.host, target.port) : internal::HostPort(proxy.host, proxy.port))
                            : internal::HostPort(remote, static_cast<int>(remote_port));
    const std::string local_ip = InfoString(easy, CURLINFO_LOCAL_IP);
    const std::string local =
        local_ip.empty() ? std::string() : internal::HostPort(local_ip, static_cast<int>(InfoLong(easy, CURLINFO_LOCAL_PORT))) + "->";

    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return "dial tcp: lookup " + target.host + ": no such host" + own;
      case CURLE_COULDNT_RESOLVE_PROXY:
        return "proxyconnect tcp: dial tcp: lookup " + proxy.host + ": no such host" + own;
      case CURLE_COULDNT_CONNECT:
        if (os_errno == ECONNREFUSED) return via + "dial tcp " + remote + ": connect: connection refused" + own;
        if (os_errno == ETIMEDOUT) return via + "dial tcp " + remote + ": i/o timeout" + own;
        return via + "dial tcp " + remote + ": connect: " + (os_errno != 0 ? posix::ErrnoMessage(static_cast<int>(os_errno)) : curl_text) + own;
      case CURLE_OPERATION_TIMEDOUT: {
        if (InfoOff(easy, CURLINFO_CONNECT_TIME_T) == 0) return via + "dial tcp " + remote + ": i/o timeout" + own;
        if (target.scheme == "https" && InfoOff(easy, CURLINFO_APPCONNECT_TIME_T) == 0) {
          return "net/http: TLS handshake timeout" + own;
        }
        if (!exchange.head_done) {
          return "context deadline exceeded (Client.Timeout exceeded while awaiting headers) i/o timeout" + own;
        }
        return "context deadline exceeded (Client.Timeout or context cancellation while reading body) i/o timeout" + own;
      }
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: {
        // curl's text names the failure of the last call; the saved errno
        // may stem from an earlier one.
        const std::string op = rc == CURLE_RECV_ERROR ? "read" : "write";
        if (Contains(curl_text, "reset by peer") || (os_errno == ECONNRESET && !Contains(curl_text, "Broken pipe"))) {
          return op + " tcp " + local + remote + ": " + op + ": connection reset by peer" + own;
        }
        if (Contains(curl_text, "Broken pipe") || os_errno == EPIPE) {
          return op + " tcp " + local + remote + ": " + op + ": broken pipe" + own;
        }
        return op + " tcp " + local + remote + ": " + curl_text;
      }
      case CURLE_GOT_NOTHING:
        return "EOF" + own;
      case CURLE_PARTIAL_FILE:
        return "unexpected EOF" + own;
      case CURLE_PEER_FAILED_VERIFICATION: {
        std::string x509 = "x509: " + curl_text;
        if (Contains(curl_text, "local issuer") || Contains(curl_text, "self-signed") || Contains(curl_text, "self signed") ||
            Contains(curl_text, "unable to get issuer")) {
          x509 = "x509: certificate signed by unknown authority";
        } else if (Contains(curl_text, "expired") || Contains(curl_text, "not yet valid")) {
          x509 = "x509: certificate has expired or is not yet valid";
        } else if (Contains(curl_text, "subject") || Contains(curl_text, "match")) {
          x509 = "x509: certificate is not valid for " + target.host;
        }
        return "tls: failed to verify certificate: " + x509 + own;
      }
      case CURLE_SSL_CONNECT_ERROR:
        if (Contains(curl_text, "reset by peer") || os_errno == ECONNRESET) return "read tcp " + local + remote + ": read: connection reset by peer" + own;
        return "remote error: tls: handshake failure" + own;
      case CURLE_TOO_MANY_REDIRECTS:
        return "stopped after " + std::to_string(std::max(0, config_.max_redirects)) + " redirects";
      case CURLE_UNSUPPORTED_PROTOCOL:
        return "unsupported protocol scheme" + own;
      default:
        return curl_text + " (curl " + std::to_string(static_cast<int>(rc)) + ")";
    }
  }

  CURL* Acquire(const std::string& key) {
    std::vector<CURL*> expired;
    CURL* easy = nullptr;
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      TakeExpired(expired);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          easy = it->easy;
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    for (CURL* old : expired) curl_easy_cleanup(old);
    return easy != nullptr ? easy : curl_easy_init();
  }

  void Release(CURL* easy, const std::string& key, bool keep) {
    std::vector<CURL*> closing;
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      TakeExpired(closing);
      const int per_host = internal::IdlePerHostLimit(config_);
      const auto same = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.key == key; });
      if (!keep || same >= per_host) {
        closing.push_back(easy);
      } else {
        if (config_.max_idle_conns > 0 && idle_.size() >= static_cast<std::size_t>(config_.max_idle_conns)) {
          closing.push_back(idle_.front().easy);
          idle_.pop_front();
        }
        idle_.push_back(Idle{easy, key, Clock::now()});
      }
    }
    for (CURL* old : closing) curl_easy_cleanup(old);
  }

  // Moves idle handles past the idle time-out into `out`; pool_mu_ held.
  void TakeExpired(std::vector<CURL*>& out) {
    if (config_.idle_conn_timeout_ms <= 0) return;
    const Clock::time_point limit = Clock::now() - std::chrono::milliseconds(config_.idle_conn_timeout_ms);
    while (!idle_.empty() && idle_.front().since <= limit) {
      out.push_back(idle_.front().easy);
      idle_.pop_front();
    }
  }

  static constexpr std::size_t kLocks = 8;

  const TransportConfig config_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
  std::mutex pool_mu_;
  std::deque<Idle> idle_;  // oldest first
};

}  // namespace

namespace internal {

std::unique_ptr<Transport> NewPlatformTransport(const TransportConfig& config) {
  return std::make_unique<CurlTransport>(config);
}

}  // namespace internal
}  // namespace platform::http
