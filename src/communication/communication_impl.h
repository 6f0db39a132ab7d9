// The sender's implementation and its module-internal pieces, for the
// module itself and its tests. Callers use communication.h.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/result.h"
#include "lib/runtime/logger/logger.h"
#include "lib/webClient/web_client.h"
#include "src/communication/communication.h"
#include "src/conf/conf.h"

namespace communication {

// Answers through the proxy that send the message on by the direct route.
extern const std::set<int> proxyErrorStatus;  // {305, 401, 403, 407, 504}

// The clients of the senders over one set, built once from the first
// send's configuration, and the breakers they run under (no host is put
// under a breaker).
struct Clients {
  const std::shared_ptr<lib::webClient::CircuitRegistry> breakers = std::make_shared<lib::webClient::CircuitRegistry>();
  std::once_flag once;
  std::shared_ptr<lib::webClient::HTTPClientService> client;         // no configured proxy
  std::shared_ptr<lib::webClient::HTTPClientService> ieProxyclient;  // the user's Internet settings
  std::mutex proxyMu;                                                // guards the two below
  std::shared_ptr<lib::webClient::HTTPClientService> proxyclient;    // may be absent
  // The proxy client was built with a user name and a password, which its
  // transport gives the proxy itself; the log shows them as a mask.
  bool proxyCredentials = false;
};

// Sends over `clients`, building them (when no sender over the set has yet)
// through `factory`.
class communicationImpl final : public Service {
 public:
  communicationImpl(std::shared_ptr<Clients> set, std::shared_ptr<lib::webClient::ClientFactory> factory,
                    lib::runtime::logger::Log* log)
      : clients(std::move(set)), clientFactory(std::move(factory)), logger(log) {}

  lib::errors::Error Send(const std::string& transactionID, const Payload& payload) override;

  const std::shared_ptr<Clients> clients;
  const std::shared_ptr<lib::webClient::ClientFactory> clientFactory;
  lib::runtime::logger::Log* const logger;

 private:
  void buildClients(const conf::Config& config, const std::string& transactionID);
  // The proxy client, built now when no send has built it yet.
  std::shared_ptr<lib::webClient::HTTPClientService> proxyClient(const conf::Config& config,
                                                                 const std::string& transactionID);
  // Builds the proxy client when the configuration names a proxy;
  // `clients->proxyMu` is held.
  void createProxyClientService(const conf::Config& config, const std::string& transactionID);
  lib::errors::Error processResponse(const std::string& transactionID, const std::string& source,
                                     std::shared_ptr<lib::webClient::Response> response, lib::errors::Error err);
};

// A request with the header "Quillmark-Agent-OS: windows" and a copy of
// the body; an error for an unusable method or URL.
base::Result<lib::webClient::Request, lib::errors::Error> createRequest(const std::string& method,
                                                                        const std::string& url,
                                                                        const std::string& body);
// Drains and closes a response, if any.
void cleanResponse(std::shared_ptr<lib::webClient::Response>& response);

// The configuration of each of the three clients: the settings whole, and
// no proxy, the configuration's proxy, or the user's Internet settings.
lib::webClient::ClientConfig getClientConfWithoutProxy(const conf::Config& config);
lib::webClient::ClientConfig getClientConfigWithProxySettings(const conf::Config& config);
lib::webClient::ClientConfig getClientConfigWithIEProxySettings(const conf::Config& config);
bool isProxyCredentialAvailable(const conf::Config& config);

}  // namespace communication
