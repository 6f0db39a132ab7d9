// The HTTP client factory: client services built from a plain
// configuration (pool limits, time-outs, proxy, TLS verification), each
// holding one client built at its first use, and the sending of a request
// through them. Every HTTP status comes back as a response without error;
// errors come only from transport failures, and those that mean the server
// cannot be reached are rewritten to begin with "ErrClientOffline".
//
//   auto breakers = std::make_shared<webClient::CircuitRegistry>();
//   webClient::ClientFactoryImpl factory(breakers);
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

#include "lib/circuit/circuit.h"
#include "lib/communication/http/client/client.h"
#include "lib/errors/errors.h"
#include "lib/fmt/secret.h"
#include "lib/record/record.h"
#include "lib/webClient/proxy_setting.h"

namespace lib::webClient {

using Request = communication::http::client::Request;
using Response = communication::http::client::Response;
using RedirectPolicy = communication::http::client::RedirectPolicy;
using Result = communication::http::client::Result;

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

// A host's breaker switch and failure classifier.
struct cbInfo {
  bool enabled = false;
  std::function<bool(const Response&)> validCBError;  // may be empty
};

// The circuit breakers of the clients that one owner builds: which hosts
// run under a breaker (the host with its port when the URL names one ->
// entry; empty in this system, so every request runs unguarded; entries are
// added before the first request) and the breakers themselves. The owner
// makes it and hands it to the factory, which hands it to every service.
struct CircuitRegistry {
  std::map<std::string, cbInfo> circuitBreaker;
  circuit::Registry breakers;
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
  httpClientServiceImpl(ClientConfig cfg, std::shared_ptr<CircuitRegistry> registry)
      : config(std::move(cfg)), registry_(std::move(registry)) {}
  void Create() override;
  Result Do(const Request& request) override;
  void SetCheckRedirect(RedirectPolicy policy) override;

  const ClientConfig config;
  std::shared_ptr<communication::http::client::Client> httpClient;  // none until built

 private:
  const std::shared_ptr<CircuitRegistry> registry_;
  std::once_flag built_;
};

// The TLS client service.
class tlsClientService final : public HTTPClientService {
 public:
  tlsClientService(ClientConfig cfg, std::shared_ptr<CircuitRegistry> registry)
      : config(std::move(cfg)), registry_(std::move(registry)) {}
  void Create() override;
  Result Do(const Request& request) override;
  void SetCheckRedirect(RedirectPolicy policy) override;

  const ClientConfig config;
  std::shared_ptr<communication::http::client::Client> client;  // none until built

 private:
  const std::shared_ptr<CircuitRegistry> registry_;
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

// Every service it makes runs under the breakers of `registry`.
class ClientFactoryImpl final : public ClientFactory {
 public:
  explicit ClientFactoryImpl(std::shared_ptr<CircuitRegistry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<ClientService> GetClientService(std::shared_ptr<HTTPClientFactory> fact,
                                                  const ClientConfig& config) override;
  std::shared_ptr<HTTPClientService> GetClientServiceByType(ClientType clientType,
                                                            const ClientConfig& config) override;

 private:
  const std::shared_ptr<CircuitRegistry> registry_;
};

// ---- module-internal, exposed for tests

// "Server returned error status code": ends a run whose response the
// classifier calls a failure; never returned by Do.
extern const errors::Error errCb;

// The default classifier: status 500 or higher.
bool isValidError(const Response& response);

// Rewrites a transport error that means the server cannot be reached to
// "ErrClientOffline : <message>"; any other comes back unchanged.
errors::Error checkOffline(const errors::Error& err);

// The transport configuration of a client service's configuration.
communication::http::client::Config toClientConfig(const ClientConfig& config);

}  // namespace lib::webClient
