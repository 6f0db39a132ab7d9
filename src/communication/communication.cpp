#include "src/communication/communication.h"

#include <cstdint>
#include <map>
#include <vector>

#include "lib/fmt/fmt.h"
#include "lib/fmt/secret.h"
#include "platform/http.h"
#include "src/communication/communication_impl.h"
#include "src/eventlog/eventlog.h"
#include "src/utility/utils.h"

namespace communication {

namespace webClient = lib::webClient;
using lib::errors::Error;

// Answers on the configured-proxy route that make Send try the direct route. A 407 moves on, while
// a 500 ends the send with an error. On the other two routes these codes get no special treatment.
const std::set<int> proxyErrorStatus = {305, 401, 403, 407, 504};

namespace {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Repeated headers gather under one key with their values in the order received. Keys compare by
// exact case, so names that differ only in case stay apart.
HeaderMap toMap(const platform::http::Headers& headers) {
  HeaderMap m;
  for (const auto& [name, value] : headers) m[name].push_back(value);
  return m;
}

// How a request shows in the log: its line, headers and body length (the
// body itself is in the payload line).
struct requestView {
  std::string Method;
  std::string URL;
  HeaderMap Header;
  std::int64_t ContentLength = 0;

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Method", "-", &requestView::Method), Field("URL", "-", &requestView::URL),
                           Field("Header", "-", &requestView::Header),
                           Field("ContentLength", "-", &requestView::ContentLength));
  }
};

// A request on the configured-proxy route, with the mask in place of the
// credentials that the proxy client gives the proxy (nothing without them).
struct proxyRequestView : requestView {
  // Holds the mask or nothing, never the credentials themselves; proxyViewOf makes that choice.
  std::string_view ProxyAuthorization;

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::tuple_cat(requestView::Fields(),
                          std::make_tuple(Field("ProxyAuthorization", "-", &proxyRequestView::ProxyAuthorization)));
  }
};

struct responseView {
  std::string Status;
  int StatusCode = 0;
  std::string Proto;
  HeaderMap Header;
  std::int64_t ContentLength = 0;

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Status", "-", &responseView::Status),
                           Field("StatusCode", "-", &responseView::StatusCode),
                           Field("Proto", "-", &responseView::Proto), Field("Header", "-", &responseView::Header),
                           Field("ContentLength", "-", &responseView::ContentLength));
  }
};

requestView viewOf(const webClient::Request& r) {
  // The values are matched to members by position, so a change in the order of the struct's
  // members must be made here too.
  return {r.method, r.url, toMap(r.headers), static_cast<std::int64_t>(r.body.size())};
}

proxyRequestView proxyViewOf(const webClient::Request& r, bool credentials) {
  return {viewOf(r), credentials ? lib::fmt::kMask : std::string_view()};
}

// Has to run before cleanResponse, which empties the body that the length is taken from and drops
// the response.
responseView viewOf(const webClient::Response& r) {
  return {r.status, r.status_code, r.proto, toMap(r.headers), static_cast<std::int64_t>(r.body.size())};
}

struct stopSlot {
  std::mutex mu;
  std::stop_token stop;  // a default token never stops
};
stopSlot& sendStop() {
  static stopSlot slot;
  return slot;
}

std::stop_token currentStop() {
  stopSlot& slot = sendStop();
  std::lock_guard<std::mutex> lock(slot.mu);
  return slot.stop;
}

}  // namespace

// Keeps the body on one log line by writing control characters as escapes: a line feed becomes a
// backslash and n, the byte 27 becomes \x1b. Backslashes already in the body are not doubled, so
// the text cannot be turned back into the exact body.
void Payload::Format(lib::fmt::State& state) const {
  std::string body;
  body.reserve(Body.size());
  for (char c : Body) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // being below 0x20. As unsigned it is 195 and is copied unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': body += "\\n"; break;
      case '\r': body += "\\r"; break;
      case '\t': body += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          body += lib::fmt::Sprintf("\\x%02x", static_cast<int>(u));
        } else {
          body += c;
        }
    }
  }
  if (state.Plus()) {
    state.Write(lib::fmt::Sprintf("{PathSuffix:%s Method:%s Body:%s}", PathSuffix, Method, body));
  } else {
    state.Write(lib::fmt::Sprintf("{%s %s %s}", PathSuffix, Method, body));
  }
}

void SetStopToken(std::stop_token stop) {
  stopSlot& slot = sendStop();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.stop = std::move(stop);
}

std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dotsAlone = !text.empty() && text.size() <= 2 && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                            c == '_' || c == '~' || (c == '.' && !dotsAlone);
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

base::Result<webClient::Request, Error> createRequest(const std::string& method, const std::string& url,
                                                      const std::string& body) {
  webClient::Request request;
  request.method = method.empty() ? std::string("GET") : method;
  request.url = url;
  request.body = body;
  request.headers.emplace_back("Quillmark-Agent-OS", "windows");
  if (platform::OsError invalid = platform::http::CheckRequest(request)) return lib::errors::New(invalid.message);
  if (platform::OsError invalid = platform::http::CheckUrl(url)) return lib::errors::New(invalid.message);
  return request;
}

// Takes the pointer by reference so that the caller's own copy ends up null. A null response is
// accepted, as happens when a route fails without an answer.
void cleanResponse(std::shared_ptr<webClient::Response>& response) {
  // The transport has read the body to its end, so the connection is back in
  // the pool; what is left here is to let go of it.
  if (response) response->body.clear();
  response.reset();
}

webClient::ClientConfig getClientConfWithoutProxy(const conf::Config& config) {
  webClient::ClientConfig c;
  c.Settings = config;  // the settings part of the configuration, whole
  return c;
}

webClient::ClientConfig getClientConfigWithProxySettings(const conf::Config& config) {
  webClient::ClientConfig c = getClientConfWithoutProxy(config);
  c.ProxySetting = config.ProxySetting;
  return c;
}

webClient::ClientConfig getClientConfigWithIEProxySettings(const conf::Config& config) {
  webClient::ClientConfig c = getClientConfWithoutProxy(config);
  c.UseIEProxy = true;
  return c;
}

// Both parts are needed: a user name without a password counts as no credentials.
// createProxyClientService passes the whole ProxySetting to the client whatever the answer here;
// the result is kept for the log view.
bool isProxyCredentialAvailable(const conf::Config& config) {
  return !config.ProxySetting.UserName.empty() && !config.ProxySetting.Password.empty();
}

void communicationImpl::createProxyClientService(const conf::Config& config, const std::string& transactionID) {
  if (config.ProxySetting.IP.empty()) return;
  logger->Info(transactionID, "Create and Initialize HTTP client with proxy. Config: %+v", config);
  clients->proxyclient =
      clientFactory->GetClientServiceByType(webClient::TLSClientType, getClientConfigWithProxySettings(config));
  clients->proxyCredentials = isProxyCredentialAvailable(config);
}

void communicationImpl::buildClients(const conf::Config& config, const std::string& transactionID) {
  std::call_once(clients->once, [&] {
    clients->client =
        clientFactory->GetClientServiceByType(webClient::TLSClientType, getClientConfWithoutProxy(config));
    {
      std::lock_guard<std::mutex> lock(clients->proxyMu);
      createProxyClientService(config, transactionID);
    }
    clients->ieProxyclient =
        clientFactory->GetClientServiceByType(webClient::TLSClientType, getClientConfigWithIEProxySettings(config));
  });
}

std::shared_ptr<webClient::HTTPClientService> communicationImpl::proxyClient(const conf::Config& config,
                                                                            const std::string& transactionID) {
  std::lock_guard<std::mutex> lock(clients->proxyMu);
  if (!clients->proxyclient) createProxyClientService(config, transactionID);
  return clients->proxyclient;
}

Error communicationImpl::processResponse(const std::string& transactionID, const std::string& source,
                                         std::shared_ptr<webClient::Response> response, Error err) {
  if (response) logger->Info(transactionID, "Agent service answered %s with HTTP %d", source, response->status_code);
  if (response && response->status_code != 200) {
    const std::string status = response->status.empty() ? std::to_string(response->status_code) : response->status;
    logger->Error(transactionID, "Communication_Error",
                  "Received a failure response Status : %s from response : +%v, for Source : %s", status,
                  viewOf(*response), source);
    const int code = response->status_code;
    cleanResponse(response);
    return lib::errors::Errorf("Status :  %d, %s", code, status);
  }
  cleanResponse(response);
  return err;
}

Error communicationImpl::Send(const std::string& transactionID, const Payload& payload) {
  auto [used, loadErr] = utility::LoadConfiguration(transactionID, logger, utility::OnUnreadable::kStop);
  if (loadErr) return loadErr;
  const conf::Config& config = used.config;

  // The endpoint ID is one segment of the path, whatever it holds.
  const std::string source = config.AgentServiceURL + "/" + PathSegment(config.EndPointID) + payload.PathSuffix;
  logger->Info(transactionID, "Kestrelhaus Service restart attempted. Sending this Information : %+v to %s", payload,
               source);

  auto [request, requestErr] = createRequest(payload.Method, source, payload.Body);
  if (requestErr) {
    logger->Error(transactionID, "Communication_Error", "Failed to create a request-1 for Source : %s with Error :: %+v",
                  source, requestErr);
    return requestErr;
  }
  // The service's stop cuts the route under way short and leaves the next
  // untried; a send that begins after it sends nothing.
  const std::stop_token stop = currentStop();
  request.stop = stop;
  auto cancelled = [&] {
    if (!stop.stop_requested()) return false;
    logger->Info(transactionID, "Sending to %s was cancelled by the service's stop: no further route is tried", source);
    return true;
  };
  auto cancelError = [&] {
    return lib::errors::New(platform::http::RequestError(request.method, source, platform::http::kCanceled));
  };
  if (cancelled()) return cancelError();

  buildClients(config, transactionID);

  // The configured proxy. Its credentials travel in the proxy client's
  // transport, which gives them to the proxy alone (on the CONNECT); no
  // Proxy-Authorization header goes on the request, so none can reach the
  // server through the tunnel. A proxy that an earlier send did not know of
  // gets its client now.
  if (!config.ProxySetting.IP.empty()) {
    const std::shared_ptr<webClient::HTTPClientService> viaProxy = proxyClient(config, transactionID);
    bool credentials = false;
    {
      std::lock_guard<std::mutex> lock(clients->proxyMu);
      credentials = clients->proxyCredentials;
    }
    logger->Debug(transactionID, "Request with Proxy set in legacy agent: %+v => %s",
                  proxyViewOf(request, credentials), source);
    auto [response, err] = viaProxy->Do(request);
    if (response && !err && !proxyErrorStatus.contains(response->status_code)) {
      return processResponse(transactionID, source, response, err);
    }
    cleanResponse(response);
    if (cancelled()) return err ? err : cancelError();
  }

  logger->Debug(transactionID, "Request: %+v => %s", viewOf(request), source);
  auto [response, err] = clients->client->Do(request);
  if (!err) return processResponse(transactionID, source, response, err);

  cleanResponse(response);
  if (cancelled()) return err;
  logger->Debug(transactionID, "Request with IE Proxy: %+v => %s", viewOf(request), source);
  auto [last, lastErr] = clients->ieProxyclient->Do(request);
  // A stop says so in the log; otherwise no route got an answer.
  if (lastErr && !cancelled()) {
    eventlog::Warn(*logger, transactionID, eventlog::kReportFailed,
                   lib::fmt::Sprintf("Sending to %s failed on every route. Error :: %v", source, lastErr));
  }
  return processResponse(transactionID, source, last, lastErr);
}

std::shared_ptr<Clients> NewClients() { return std::make_shared<Clients>(); }

std::shared_ptr<Service> GetService(std::shared_ptr<Clients> clients) {
  auto factory = std::make_shared<webClient::ClientFactoryImpl>(clients->breakers);
  return std::make_shared<communicationImpl>(std::move(clients), std::move(factory), &lib::runtime::logger::Get());
}

}  // namespace communication
