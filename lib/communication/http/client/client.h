// Turns the clients' settings into an HTTP transport and a client:
// connection pool limits, time-outs, the proxy (a named one with its
// credentials, the proxy environment variables, or the current user's
// Internet settings) and, for TLS clients, certificate verification and
// session resumption.
//
//   client::Config config;  config.Settings.TimeoutMinute = 3;
//   std::shared_ptr<client::Client> c = client::TLS(config, false);
//   auto [response, err] = c->Do(request);   // every status is a response
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "lib/communication/http/client/settings.h"
#include "lib/errors/errors.h"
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

// One client: the settings, whole, and how it reaches the server.
struct Config {
  client::Settings Settings;
  client::ProxySetting ProxySetting;  // the named proxy; IP empty: the environment's
  bool UseIEProxy = false;            // the current user's Internet settings, ahead of ProxySetting
  bool ValidateSSLCertificate = true;  // TLS clients: verify chain and host name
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

// The one conversion of a client's configuration into its transport's
// settings: minutes and seconds to milliseconds, the pool's defaults, the
// proxy (the user's Internet settings when asked for; else none when
// `ignoreProxy`; else the named proxy, or the environment's when it names
// none or none usable) and, for `tls`, verification and session resumption.
platform::http::TransportConfig transport(const Config& config, bool tls, bool ignoreProxy);
// The named proxy as the transport takes it; the environment's when `named`
// names none, or one that does not make a proxy URL.
platform::http::ProxyConfig proxy(const ProxySetting& named);

}  // namespace lib::communication::http::client
