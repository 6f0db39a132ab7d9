// Turns a plain client configuration into an HTTP transport and a client:
// connection pool limits, time-outs, the proxy (a named one with its
// credentials, the proxy environment variables, or the current user's
// Internet settings) and, for TLS clients, certificate verification and
// session resumption.
//
//   client::Config config;  config.TimeoutMinute = 3;
//   std::shared_ptr<client::Client> c = client::TLS(config, false);
//   auto [response, err] = c->Do(request);   // every status is a response
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "lib/errors/errors.h"
#include "lib/fmt/secret.h"
#include "lib/record/record.h"
#include "platform/http.h"

namespace lib::communication::http::client {

using Request = platform::http::Request;
using Response = platform::http::Response;
// The response (every status is one), or the failure; both when a redirect
// policy stopped at a redirect response.
using Result = base::Result<std::shared_ptr<Response>, errors::Error>;

// The message of the default redirect policy's refusal, and of the
// transport's own when it has followed 10 redirects.
extern const errors::Error ErrRedirectLoop;  // "stopped after 10 redirects"

struct Proxy {
  std::string Address;
  int Port = 0;
  std::string UserName;
  fmt::Secret Password;
  std::string Protocol;

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(Field("Address", "address", &Proxy::Address), Field("Port", "port", &Proxy::Port),
                           Field("UserName", "userName", &Proxy::UserName),
                           Field("Password", "password", &Proxy::Password),
                           Field("Protocol", "protocol", &Proxy::Protocol));
  }
};

struct Config {
  int TimeoutMinute = 0;                // whole request; 0 = none
  int MaxIdleConns = 0;                 // 0 = no limit
  int MaxIdleConnsPerHost = 0;          // 0 = 2
  int MaxConnsPerHost = 0;              // carried, not applied
  int IdleConnTimeoutMinute = 0;        // 0 = never
  int DialTimeoutSecond = 0;            // 0 = none of its own
  int DialKeepAliveSecond = 0;          // 0 = TCP keep-alive off
  int TLSHandshakeTimeoutSecond = 0;    // 0 = none
  int ExpectContinueTimeoutSecond = 0;  // 0 = send the body at once
  client::Proxy Proxy;
  bool UseIEProxy = false;
  bool ValidateSSLCertificate = true;

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(
        Field("TimeoutMinute", "timeoutMinute", &Config::TimeoutMinute),
        Field("MaxIdleConns", "maxIdleConns", &Config::MaxIdleConns),
        Field("MaxIdleConnsPerHost", "maxIdleConnsPerHost", &Config::MaxIdleConnsPerHost),
        Field("MaxConnsPerHost", "maxConnsPerHost", &Config::MaxConnsPerHost),
        Field("IdleConnTimeoutMinute", "idleConnTimeoutMinute", &Config::IdleConnTimeoutMinute),
        Field("DialTimeoutSecond", "dialTimeoutSecond", &Config::DialTimeoutSecond),
        Field("DialKeepAliveSecond", "dialKeepAliveSecond", &Config::DialKeepAliveSecond),
        Field("TLSHandshakeTimeoutSecond", "TLSHandshakeTimeoutSecond", &Config::TLSHandshakeTimeoutSecond),
        Field("ExpectContinueTimeoutSecond", "expectContinueTimeoutSecond", &Config::ExpectContinueTimeoutSecond),
        Field("Proxy", "proxy", &Config::Proxy), Field("UseIEProxy", "useIEProxy", &Config::UseIEProxy),
        Field("ValidateSSLCertificate", "ValidateSSLCertificate", &Config::ValidateSSLCertificate));
  }
};

// Receives the next request of a redirect and the requests already made
// (the original first); an error stops following.
using RedirectPolicy = std::function<errors::Error(const Request& next, const std::vector<Request>& via)>;

// The default policy: refuses the 11th request with ErrRedirectLoop.
errors::Error DefaultCheckRedirect(const Request& next, const std::vector<Request>& via);

// A client: one transport (its connection pool shared by every task that
// uses the client) and a redirect policy.
//
// Redirects: by default the transport follows them itself, up to 10, and
// fails beyond with "stopped after 10 redirects". A policy set with
// SetCheckRedirect is honoured at every hop: the client then switches to a
// transport of the same settings with max_redirects 0, which must hand
// redirects back as responses, and follows them itself, each hop made by
// platform::http::RedirectRequest; the policy is asked before each hop, and
// its error returns the last redirect response together with the error.
// Nothing in this system sets a policy.
class Client {
 public:
  explicit Client(platform::http::TransportConfig config);

  Result Do(const Request& request);
  void SetCheckRedirect(RedirectPolicy policy);
  const platform::http::TransportConfig& TransportConfig() const { return config_; }

 private:
  static Result send(platform::http::Transport& transport, const Request& request);

  const platform::http::TransportConfig config_;
  const std::shared_ptr<platform::http::Transport> transport_;
  std::mutex mu_;
  RedirectPolicy policy_;                                     // empty: the transport follows
  std::shared_ptr<platform::http::Transport> manual_;          // hands redirects back
};

// A client without TLS settings of its own (the transport's defaults).
std::shared_ptr<Client> Basic(const Config& config, bool ignoreProxy);
// A client that verifies the server per ValidateSSLCertificate and resumes
// TLS sessions.
std::shared_ptr<Client> TLS(const Config& config, bool ignoreProxy);

// Module-internal, exposed for tests.
platform::http::TransportConfig transport(const Config& config, bool ignoreProxy);
platform::http::ProxyConfig proxy(const Config& config);

}  // namespace lib::communication::http::client
