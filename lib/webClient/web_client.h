// The HTTP client factory: client services built from a plain
// configuration (pool limits, time-outs, proxy, TLS verification), each
// holding one client built at its first use, and the sending of a request
// through them. Every HTTP status comes back as a response without error;
// errors come only from transport failures, and those that mean the server
// cannot be reached are rewritten to begin with "ErrClientOffline".
//
//   webClient::ClientFactoryImpl factory;
//   auto service = factory.GetClientServiceByType(webClient::TLSClientType, config);
//   auto [response, err] = service->Do(request);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "lib/communication/http/client/client.h"
#include "lib/errors/errors.h"
#include "lib/fmt/secret.h"
#include "lib/record/record.h"

namespace lib::webClient {

using Request = communication::http::client::Request;
using Response = communication::http::client::Response;
using RedirectPolicy = communication::http::client::RedirectPolicy;
using Result = std::pair<std::shared_ptr<Response>, errors::Error>;

struct ProxySetting {
  std::string IP;
  int Port = 0;
  std::string UserName;
  fmt::Secret Password;
  std::string Protocol;

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(Field("IP", "IP", &ProxySetting::IP), Field("Port", "Port", &ProxySetting::Port),
                           Field("UserName", "UserName", &ProxySetting::UserName),
                           Field("Password", "Password", &ProxySetting::Password),
                           Field("Protocol", "Protocol", &ProxySetting::Protocol));
  }
};

struct ClientConfig {
  int MaxIdleConns = 0;                 // over all hosts; 0 = no limit
  int MaxIdleConnsPerHost = 0;          // 0 = 2
  int IdleConnTimeoutMinute = 0;        // 0 = never closed for idleness
  int TimeoutMinute = 0;                // whole request; 0 = none
  int DialTimeoutSecond = 0;            // 0 = none of its own
  int DialKeepAliveSecond = 0;          // 0 = TCP keep-alive off
  int TLSHandshakeTimeoutSecond = 0;    // 0 = none
  int ExpectContinueTimeoutSecond = 0;  // 0 = send the body at once
  bool UseIEProxy = false;              // the current user's Internet settings
  webClient::ProxySetting ProxySetting;
  bool ValidateSSLCertificate = true;

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(
        Field("MaxIdleConns", "MaxIdleConns", &ClientConfig::MaxIdleConns),
        Field("MaxIdleConnsPerHost", "MaxIdleConnsPerHost", &ClientConfig::MaxIdleConnsPerHost),
        Field("IdleConnTimeoutMinute", "IdleConnTimeoutMinute", &ClientConfig::IdleConnTimeoutMinute),
        Field("TimeoutMinute", "TimeoutMinute", &ClientConfig::TimeoutMinute),
        Field("DialTimeoutSecond", "DialTimeoutSecond", &ClientConfig::DialTimeoutSecond),
        Field("DialKeepAliveSecond", "DialKeepAliveSecond", &ClientConfig::DialKeepAliveSecond),
        Field("TLSHandshakeTimeoutSecond", "TLSHandshakeTimeoutSecond", &ClientConfig::TLSHandshakeTimeoutSecond),
        Field("ExpectContinueTimeoutSecond", "ExpectContinueTimeoutSecond",
              &ClientConfig::ExpectContinueTimeoutSecond),
        Field("UseIEProxy", "UseIEProxy", &ClientConfig::UseIEProxy),
        Field("ProxySetting", "ProxySetting", &ClientConfig::ProxySetting),
        Field("ValidateSSLCertificate", "ValidateSSLCertificate", &ClientConfig::ValidateSSLCertificate));
  }
};

// 20 selects the TLS client; every other value the basic client.
using ClientType = int;
inline constexpr ClientType TLSClientType = 20;

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the client if it is not built yet (at most once, also when
  // called from several tasks at once).
  virtual void Create() = 0;
  // Sends one request; see the module comment.
  virtual Result Do(const Request& request) = 0;
  // Builds the client if needed, then replaces its redirect policy; the
  // policy is asked before every hop (see communication/http/client).
  virtual void SetCheckRedirect(RedirectPolicy policy) = 0;
};

// The basic client service.
class httpClientServiceImpl final : public HTTPClientService {
 public:
  explicit httpClientServiceImpl(ClientConfig cfg) : config(std::move(cfg)) {}
  void Create() override;
  Result Do(const Request& request) override;
  void SetCheckRedirect(RedirectPolicy policy) override;

  const ClientConfig config;
  std::shared_ptr<communication::http::client::Client> httpClient;  // none until built

 private:
  std::once_flag built_;
};

// The TLS client service.
class tlsClientService final : public HTTPClientService {
 public:
  explicit tlsClientService(ClientConfig cfg) : config(std::move(cfg)) {}
  void Create() override;
  Result Do(const Request& request) override;
  void SetCheckRedirect(RedirectPolicy policy) override;

  const ClientConfig config;
  std::shared_ptr<communication::http::client::Client> client;  // none until built

 private:
  std::once_flag built_;
};

// Supplied by callers of GetClientService: a client service per request.
class HTTPClientFactory {
 public:
  virtual ~HTTPClientFactory() = default;
  virtual std::shared_ptr<HTTPClientService> GetHTTPClient(const ClientConfig& config) = 0;
};

class ClientService {
 public:
  virtual ~ClientService() = default;
  virtual Result Do(const Request& request) = 0;
};

// Asks its factory for a fresh client service at every request.
class clientServiceImpl final : public ClientService {
 public:
  clientServiceImpl(std::shared_ptr<HTTPClientFactory> fact, ClientConfig cfg)
      : httpClientFact(std::move(fact)), config(std::move(cfg)) {}
  Result Do(const Request& request) override;

  const std::shared_ptr<HTTPClientFactory> httpClientFact;
  const ClientConfig config;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual std::shared_ptr<ClientService> GetClientService(std::shared_ptr<HTTPClientFactory> fact,
                                                          const ClientConfig& config) = 0;
  // A new, unbuilt client service of the selected kind with a copy of `config`.
  virtual std::shared_ptr<HTTPClientService> GetClientServiceByType(ClientType clientType,
                                                                    const ClientConfig& config) = 0;
};

class ClientFactoryImpl final : public ClientFactory {
 public:
  std::shared_ptr<ClientService> GetClientService(std::shared_ptr<HTTPClientFactory> fact,
                                                  const ClientConfig& config) override;
  std::shared_ptr<HTTPClientService> GetClientServiceByType(ClientType clientType,
                                                            const ClientConfig& config) override;
};

// ---- module-internal, exposed for tests

// A host's breaker switch and failure classifier.
struct cbInfo {
  bool enabled = false;
  std::function<bool(const Response&)> validCBError;  // may be empty
};

// Host (with its port when the URL names one) -> breaker entry. Empty at
// start and not changed by this system, so every request runs unguarded;
// entries may be added only before the first request.
extern std::map<std::string, cbInfo> circuitBreaker;

// "Server returned error status code": ends a run whose response the
// classifier calls a failure; never returned by Do.
extern const errors::Error errCb;

// The default classifier: status 500 or higher.
bool isValidError(const Response& response);

// Rewrites a transport error that means the server cannot be reached to
// "ErrClientOffline : <message>"; any other comes back unchanged.
errors::Error checkOffline(const errors::Error& err);

// The host of a URL as written, with its port when it names one.
std::string hostOf(const std::string& url);

// The transport configuration of a client service's configuration.
communication::http::client::Config toClientConfig(const ClientConfig& config);

}  // namespace lib::webClient
