#include "lib/webClient/web_client.h"

#include <string_view>

#include "lib/fmt/fmt.h"
#include "platform/http.h"

namespace lib::webClient {

namespace httpclient = communication::http::client;

const errors::Error errCb = errors::New("Server returned error status code");

bool isValidError(const Response& response) { return response.status_code >= 500; }

// Tries the list piece by piece and rewrites on the first match. All pieces but "timeout" keep
// their leading blank, so " no such host" needs a blank before it in the message. A trailing comma
// in the list would add an empty piece, which matches every message.
errors::Error checkOffline(const errors::Error& err) {
  if (!err) return err;
  static constexpr std::string_view kOffline =
      "timeout, connection refused, connection was aborted, no such host, connection was forcibly closed";
  const std::string message = err.Message();
  std::size_t start = 0;
  while (start <= kOffline.size()) {
    std::size_t comma = kOffline.find(',', start);
    if (comma == std::string_view::npos) comma = kOffline.size();
    const std::string_view piece = kOffline.substr(start, comma - start);  // blanks kept
    if (message.find(piece) != std::string::npos) {
      // The rewritten text is taken as it is: a '%' in it stays a '%'.
      return errors::New(fmt::Sprintf("%s : %v", "ErrClientOffline", err));
    }
    start = comma + 1;
  }
  return err;
}

namespace {

// Sending through a built client.
Result send(httpclient::Client& c, CircuitRegistry& registry, const Request& request) {
  const std::string commandName = platform::http::HostOf(request.url);
  bool enabled = false;
  std::function<bool(const Response&)> classifier = isValidError;
  if (auto it = registry.circuitBreaker.find(commandName); it != registry.circuitBreaker.end()) {
    enabled = it->second.enabled;
    if (it->second.enabled && it->second.validCBError) classifier = it->second.validCBError;
  }

  // The breaker hands back only an error, so the response travels through this variable. It stays
  // null if `run` is never called.
  std::shared_ptr<Response> kept;
  const circuit::RunFunc run = [&]() -> errors::Error {
    auto [response, err] = c.Do(request);
    kept = response;
    if (err) return checkOffline(err);
    if (response && classifier(*response)) return errCb;
    return {};
  };
  errors::Error result = registry.breakers.Do(commandName, enabled, run, nullptr);
  // Compares identity, not text, to recognise the marker. A 503 under the default classifier ends
  // the run with errCb, and the caller gets the response with no error.
  if (result && result.Get() == errCb.Get()) return {kept, {}};
  return {kept, result};
}

}  // namespace

void httpClientServiceImpl::Create() {
  std::call_once(built_,
                 [this] { httpClient = tls ? httpclient::TLS(config, false) : httpclient::Basic(config, false); });
}

Result httpClientServiceImpl::Do(const Request& request) {
  Create();
  return send(*httpClient, *registry_, request);
}

void httpClientServiceImpl::SetCheckRedirect(RedirectPolicy policy) {
  Create();
  httpClient->SetCheckRedirect(std::move(policy));
}

// A missing factory and a factory that returns null end in the same error, before anything is
// sent.
Result clientServiceImpl::Do(const Request& request) {
  std::shared_ptr<HTTPClientService> service = httpClientFact ? httpClientFact->GetHTTPClient(config) : nullptr;
  if (!service) return {nullptr, errors::New("no HTTP client service to send the request through")};
  return service->Do(request);
}

std::shared_ptr<ClientService> ClientFactoryImpl::GetClientService(std::shared_ptr<HTTPClientFactory> fact,
                                                                   const ClientConfig& config) {
  // The breaker registry is not passed on here: requests run under whatever the services from
  // `fact` use.
  return std::make_shared<clientServiceImpl>(std::move(fact), config);
}

std::shared_ptr<HTTPClientService> ClientFactoryImpl::GetClientServiceByType(ClientType clientType,
                                                                             const ClientConfig& config) {
  return std::make_shared<httpClientServiceImpl>(config, clientType == TLSClientType, registry_);
}

}  // namespace lib::webClient
