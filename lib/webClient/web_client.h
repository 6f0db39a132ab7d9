// The HTTP client factory: client services built from a client's
// configuration (the clients' settings whole, the proxy, TLS verification),
// each holding one client, TLS or basic, built at its first use, and the
// sending of a request through them. Every HTTP status comes back as a
// response without error; errors come only from transport failures, and
// those that mean the server cannot be reached are rewritten to begin with
// "ErrClientOffline".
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
#include <utility>

#include "lib/circuit/circuit.h"
#include "lib/communication/http/client/client.h"
#include "lib/errors/errors.h"

namespace lib::webClient {

using Request = communication::http::client::Request;
using Response = communication::http::client::Response;
using RedirectPolicy = communication::http::client::RedirectPolicy;
using Result = communication::http::client::Result;

// One client's configuration (communication/http/client): the settings,
// the named proxy or the user's Internet settings, TLS verification.
using ClientConfig = communication::http::client::Config;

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

// A client service: a TLS client (verification per the configuration,
// sessions resumed) or a basic one (the transport's TLS defaults), as its
// builder says.
class httpClientServiceImpl final : public HTTPClientService {
 public:
  httpClientServiceImpl(ClientConfig cfg, bool useTLS, std::shared_ptr<CircuitRegistry> registry)
      : config(std::move(cfg)), tls(useTLS), registry_(std::move(registry)) {}
  void Create() override;
  Result Do(const Request& request) override;
  void SetCheckRedirect(RedirectPolicy policy) override;

  const ClientConfig config;
  const bool tls;
  std::shared_ptr<communication::http::client::Client> httpClient;  // none until built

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

}  // namespace lib::webClient
