// One HTTP(S) transport per client configuration: a connection pool with its
// limits, time-outs, a proxy mode, TLS verification and session resumption.
// Windows: WinHTTP (which is also the reader of the user's Internet proxy
// settings). Elsewhere: libcurl, with the proxy environment variables
// standing in for the user's Internet settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
};

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string body;  // read to its end: the connection can be reused
};

// A transport failure: the response never arrived. `message` reads like
// `Post "https://host/path": dial tcp 127.0.0.1:443: connect: connection refused`
// so that callers can recognise unreachable servers by the words
// "timeout", " connection refused", " connection was aborted",
// " no such host" and " connection was forcibly closed".
struct TransportError {
  bool failed = false;
  std::string message;
  explicit operator bool() const { return failed; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request; safe to call from several tasks at once.
  virtual TransportError Do(const Request& request, Response& response) = 0;
};

using TransportFactory = std::function<std::unique_ptr<Transport>(const TransportConfig&)>;

// Builds a transport with the platform's implementation, or with the
// factory a test installed.
std::unique_ptr<Transport> NewTransport(const TransportConfig& config);
void SetTransportFactory(TransportFactory factory);  // empty: the platform's own

}  // namespace platform::http
