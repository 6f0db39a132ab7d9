// One HTTP(S) transport per client configuration: a connection pool with its
// limits, time-outs, a proxy mode, TLS verification and session resumption.
// Windows: WinHTTP (which is also the reader of the user's Internet proxy
// settings). Elsewhere: libcurl, with the proxy environment variables
// standing in for the user's Internet settings. Transports come from the
// installed TransportFactory (the platform's own unless a test installs
// another). Besides the transports, the HTTP rules that every layer takes
// from here alone: the request and URL checks, the next hop of a redirect
// and the form of the error texts. Every failure is a platform::OsError:
// kInvalidRequest for a request or URL refused before sending, kTransport
// for an exchange whose response never arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/installable.h"
#include "platform/os_error.h"

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ProxyConfig {
  enum class Mode {
    kNone,         // connect directly
    kFixed,        // `url`, with Basic credentials when `user` is not empty
    kEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either letter case), per request
    kSystem,       // the current user's Internet settings, per request (auto-detect and PAC included)
  };
  Mode mode = Mode::kNone;
  std::string url;  // "http://host:port" for kFixed
  // Credentials go to the proxy only (on the CONNECT of an https URL), never
  // into the tunnel; the transport gives them through the platform's own
  // proxy authentication, never as a request header.
  std::string user;
  std::string password;
};

struct TransportConfig {
  int max_idle_conns = 0;           // over all hosts; 0 = no limit
  int max_idle_conns_per_host = 2;  // 0 = 2
  std::int64_t idle_conn_timeout_ms = 0;        // 0 = never
  std::int64_t timeout_ms = 0;                  // whole request; 0 = none
  std::int64_t dial_timeout_ms = 0;             // TCP connect; 0 = none of its own
  std::int64_t keep_alive_ms = 0;               // TCP keep-alive period; 0 = off
  std::int64_t tls_handshake_timeout_ms = 0;    // 0 = none
  std::int64_t expect_continue_timeout_ms = 0;  // 0 = send the body at once
  ProxyConfig proxy;
  bool verify_tls = true;          // chain and host name
  bool tls_session_cache = false;  // resume TLS sessions (one cached session)
  int max_redirects = 10;          // beyond it: "stopped after 10 redirects"
};

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;  // sent whole on every attempt
  // Once requested (and announced, platform::AnnounceStop), the request is
  // given up: Do returns soon with the error kCanceled, at whatever step
  // the exchange is, and a redirect's next hop is not made. A default token
  // never stops.
  std::stop_token stop = {};
};

// The detail of a request given up for its stop token (Go's text for a
// cancelled context): `Post "https://host/path": context canceled`.
inline constexpr std::string_view kCanceled = "context canceled";

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string body;  // read to its end: the connection can be reused
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request; safe to call from several tasks at once. A failure
  // is an OsError whose message reads like
  // `Post "https://host/path": dial tcp 127.0.0.1:443: connect: connection refused`
  // (RequestError's form), so that callers can recognise unreachable
  // servers by the words "timeout", " connection refused", " connection was
  // aborted", " no such host" and " connection was forcibly closed". Its
  // kind is kInvalidRequest when CheckRequest refused the request (nothing
  // was sent), kTransport for every other failure.
  virtual Result<Response> Do(const Request& request) = 0;
};

// Builds transports: the platform's own, or a test's.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  virtual std::unique_ptr<Transport> New(const TransportConfig& config) = 0;
};

// The platform's own factory: WinHTTP on Windows, libcurl elsewhere.
TransportFactory& SystemTransportFactory();
// The process-wide factory: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<TransportFactory> TransportFactoryFacility{SystemTransportFactory};
// A transport for `config` from the installed factory.
inline std::unique_ptr<Transport> NewTransport(const TransportConfig& config) {
  return TransportFactoryFacility.Get().New(config);
}

// None, or why the request cannot be sent as it stands (kInvalidRequest,
// with Go's texts): a method or header name that is not an HTTP token
// ("net/http: invalid method \"GE T\"", "net/http: invalid header field
// name \"X Y\""), a header value with a control character other than tab
// ("net/http: invalid header field value for \"X\""). An empty method is
// GET.
OsError CheckRequest(const Request& request);

// None, or why `url` is no URL to send a request to (kInvalidRequest), in
// Go's words: `parse "<url>": net/url: invalid control character in URL`,
// `invalid URL escape "%zz"`, `missing protocol scheme`, `no Host in request
// URL`, `invalid character " " in host name`.
OsError CheckUrl(std::string_view url);

// The host of a URL as written (letter case kept), with its port when the
// URL names one and without user info; empty when the URL has no
// "scheme://".
std::string HostOf(std::string_view url);

// The error text of a failed request: `Post "https://host/path": detail`.
// The method reads as Go prints it (first letter upper case, the rest lower
// case; an empty method is Get) and a password in the URL shows as "***".
std::string RequestError(std::string_view method, std::string_view url, std::string_view detail);

// The request that a redirect answer asks for next, as Go's client makes it,
// or nullopt when `response` is no redirect (301, 302, 303, 307, 308) with a
// Location. The Location is resolved against the current URL; 301, 302 and
// 303 go on as GET without body (HEAD stays HEAD), 307 and 308 repeat the
// method and body; Authorization, Www-Authenticate and Cookie stay behind
// when the host changes, Content-Length and Content-Type when the body is
// dropped.
std::optional<Request> RedirectRequest(const Request& current, const Response& response);

// The first value of the header `name` (letter case ignored), empty when
// there is none.
std::string HeaderValue(const Headers& headers, std::string_view name);


}  // namespace platform::http
