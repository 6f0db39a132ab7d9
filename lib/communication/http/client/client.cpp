#include "lib/communication/http/client/client.h"

#include <cstdint>

#include "lib/fmt/fmt.h"

namespace lib::communication::http::client {

const errors::Error ErrRedirectLoop = errors::New("stopped after 10 redirects");

namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60 * kSecondMs;

std::shared_ptr<Client> build(platform::http::TransportConfig config) { return std::make_shared<Client>(config); }

}  // namespace

// The list holds the requests already sent, so ten may go out and the eleventh is refused.
errors::Error DefaultCheckRedirect(const Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return ErrRedirectLoop;
  return {};
}

// The transport is made from config_, not from the moved-from parameter, so config_ must be
// declared before transport_ in the class.
Client::Client(platform::http::TransportConfig config)
    : config_(std::move(config)), transport_(platform::http::NewTransport(config_)) {}

void Client::SetCheckRedirect(RedirectPolicy policy) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_ = std::move(policy);
  // Made for the first non-empty policy and then kept, so replacing the policy reuses the same
  // transport.
  if (policy_ && !manual_) {
    platform::http::TransportConfig manual = config_;
    manual.max_redirects = 0;  // redirects come back as responses
    manual_ = platform::http::NewTransport(manual);
  }
}

Result Client::send(platform::http::Transport& transport, const Request& request) {
  auto [response, failure] = transport.Do(request);
  if (failure) return errors::New(failure.message);
  return std::make_shared<Response>(std::move(response));
}

Result Client::Do(const Request& request) {
  RedirectPolicy policy;
  std::shared_ptr<platform::http::Transport> manual;
  {
    // Both are copied so that no lock is held during network calls and a policy set meanwhile
    // affects only later calls.
    std::lock_guard<std::mutex> lock(mu_);
    policy = policy_;
    manual = manual_;
  }
  if (!policy) return send(*transport_, request);

  std::vector<Request> via;
  Request current = request;
  while (true) {
    auto [response, err] = send(*manual, current);
    if (err) return err;
    std::optional<Request> next = platform::http::RedirectRequest(current, *response);
    if (!next) return response;
    via.push_back(current);
    if (errors::Error stop = policy(*next, via)) {
      // The redirect response is returned along with the error, so the caller can still inspect
      // it.
      return {response, errors::New(platform::http::RequestError(request.method, next->url, stop.Message()))};
    }
    current = std::move(*next);
  }
}

platform::http::ProxyConfig proxy(const ProxySetting& named) {
  platform::http::ProxyConfig p;
  p.mode = platform::http::ProxyConfig::Mode::kEnvironment;
  if (named.IP.empty()) return p;
  // The proxy URL "%s://%s:%d"; one that does not parse, or whose authority
  // is not the address and port as given, leaves the choice to the
  // environment.
  const std::string url = fmt::Sprintf("%s://%s:%d", named.Protocol, named.IP, named.Port);
  if (named.Port < 0 || platform::http::CheckUrl(url) ||
      platform::http::HostOf(url) != fmt::Sprintf("%s:%d", named.IP, named.Port)) {
    return p;
  }
  p.mode = platform::http::ProxyConfig::Mode::kFixed;
  p.url = url;
  p.user = named.UserName;
  p.password = named.Password.Reveal();
  return p;
}

platform::http::TransportConfig transport(const Config& config, bool tls, bool ignoreProxy) {
  const client::Settings& s = config.Settings;
  platform::http::TransportConfig t;
  t.timeout_ms = s.TimeoutMinute * kMinuteMs;
  t.dial_timeout_ms = s.DialTimeoutSecond * kSecondMs;
  t.keep_alive_ms = s.DialKeepAliveSecond * kSecondMs;
  t.max_idle_conns = s.MaxIdleConns;
  t.max_idle_conns_per_host = s.MaxIdleConnsPerHost == 0 ? 2 : s.MaxIdleConnsPerHost;
  t.idle_conn_timeout_ms = s.IdleConnTimeoutMinute * kMinuteMs;
  t.tls_handshake_timeout_ms = s.TLSHandshakeTimeoutSecond * kSecondMs;
  t.expect_continue_timeout_ms = s.ExpectContinueTimeoutSecond * kSecondMs;
  if (config.UseIEProxy) {
    t.proxy.mode = platform::http::ProxyConfig::Mode::kSystem;
  } else if (!ignoreProxy) {
    t.proxy = proxy(config.ProxySetting);
  } else {
    t.proxy.mode = platform::http::ProxyConfig::Mode::kNone;
  }
  // A basic client keeps the transport's own TLS defaults.
  if (tls) {
    t.verify_tls = config.ValidateSSLCertificate;
    t.tls_session_cache = true;
  }
  return t;
}

std::shared_ptr<Client> Basic(const Config& config, bool ignoreProxy) {
  return build(transport(config, false, ignoreProxy));
}

std::shared_ptr<Client> TLS(const Config& config, bool ignoreProxy) {
  return build(transport(config, true, ignoreProxy));
}

}  // namespace lib::communication::http::client
