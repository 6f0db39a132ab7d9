#include "lib/webClient/web_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/installable.h"
#include "lib/circuit/circuit.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_http.h"

namespace web_client_test {

namespace webClient = lib::webClient;
using lib::errors::Error;
using Mode = platform::http::ProxyConfig::Mode;

webClient::Request Post(const std::string& url) { return {"POST", url, {}, "{}"}; }

// A factory with breakers of its own, as the sender makes it.
webClient::ClientFactoryImpl Factory() {
  return webClient::ClientFactoryImpl(std::make_shared<webClient::CircuitRegistry>());
}

TEST(CheckOffline, PiecesAreCaseSensitiveAndTheTextIsKeptVerbatim) {
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"Post \"https://h/x\": dial tcp 127.0.0.1:443: i/o timeout",
       "ErrClientOffline : Post \"https://h/x\": dial tcp 127.0.0.1:443: i/o timeout"},
      {"dial tcp: connect: connection refused", "ErrClientOffline : dial tcp: connect: connection refused"},
      {"connection refused", "connection refused"},  // no blank before it
      {"read: Timeout while reading", "read: Timeout while reading"},
      {"lookup nohost: no such host", "ErrClientOffline : lookup nohost: no such host"},
      {"An existing connection was forcibly closed by the remote host.",
       "ErrClientOffline : An existing connection was forcibly closed by the remote host."},
      {"wsarecv: An established connection was aborted by the software",
       "ErrClientOffline : wsarecv: An established connection was aborted by the software"},
      {"100% timeout %s %d", "ErrClientOffline : 100% timeout %s %d"},
      {"x509: certificate signed by unknown authority", "x509: certificate signed by unknown authority"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webClient::checkOffline(lib::errors::New(c.message)).Message(), c.want) << c.message;
  }
  const Error same = lib::errors::New("tls: bad certificate");
  EXPECT_EQ(webClient::checkOffline(same).Get(), same.Get()) << "no match: the same error";
  EXPECT_FALSE(webClient::checkOffline(Error()));
}

TEST(ClientFactory, TypeTwentyIsTlsEveryOtherBasic) {
  fakes::FakeHttp http;
  webClient::ClientFactoryImpl factory = Factory();
  webClient::ClientConfig config;
  config.ValidateSSLCertificate = false;
  auto basic = factory.GetClientServiceByType(0, config);
  auto tls = factory.GetClientServiceByType(webClient::TLSClientType, config);
  auto other = factory.GetClientServiceByType(21, config);
  for (const auto& [service, want] : {std::pair{basic, false}, std::pair{tls, true}, std::pair{other, false}}) {
    const auto* built = dynamic_cast<webClient::httpClientServiceImpl*>(service.get());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->tls, want);
  }
  EXPECT_TRUE(http.Transports().empty()) << "services start unbuilt";

  basic->Create();
  tls->Create();
  const auto t = http.Transports();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(t[0].tls_session_cache);
  EXPECT_TRUE(t[1].tls_session_cache);
  EXPECT_FALSE(t[1].verify_tls);
}

TEST(ClientService, BuildsOnceAndLaterConfigChangesDoNotReachIt) {
  fakes::FakeHttp http;
  webClient::ClientFactoryImpl factory = Factory();
  webClient::ClientConfig config;
  config.Settings.TimeoutMinute = 3;
  config.ProxySetting = {"127.0.0.1", 3128, "u", lib::fmt::Secret("p"), "http"};
  auto service = factory.GetClientServiceByType(webClient::TLSClientType, config);
  config.Settings.TimeoutMinute = 9;  // the service holds its own copy

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { base::Ignore(service->Do(Post("https://localhost:8443/a"))); });
  for (std::thread& t : threads) t.join();
  service->Create();
  const auto t = http.Transports();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].timeout_ms, 180000);
  EXPECT_EQ(t[0].proxy.mode, Mode::kFixed);
  EXPECT_EQ(t[0].proxy.url, "http://127.0.0.1:3128");
  EXPECT_EQ(t[0].proxy.user, "u");
  EXPECT_EQ(http.Exchanges().size(), 8u);
}

TEST(ClientService, EveryStatusIsAResponseAndOfflineFailuresAreRewritten) {
  fakes::FakeHttp http;
  http.Script(Mode::kEnvironment,
              {fakes::HttpAnswer::Status(503), fakes::HttpAnswer::Status(404),
               fakes::HttpAnswer::Failure("Post \"https://localhost:1/a\": dial tcp 127.0.0.1:1: connect: connection refused"),
               fakes::HttpAnswer::Failure("Post \"https://localhost:1/a\": x509: certificate signed by unknown authority")});
  auto service = Factory().GetClientServiceByType(webClient::TLSClientType, {});
  for (int code : {503, 404}) {
    auto [resp, err] = service->Do(Post("https://localhost:1/a"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, code);
    EXPECT_FALSE(err) << code;
  }
  auto [none, offline] = service->Do(Post("https://localhost:1/a"));
  EXPECT_FALSE(none);
  EXPECT_EQ(offline.Message(),
            "ErrClientOffline : Post \"https://localhost:1/a\": dial tcp 127.0.0.1:1: connect: connection refused");
  auto [none2, tls] = service->Do(Post("https://localhost:1/a"));
  EXPECT_EQ(tls.Message(), "Post \"https://localhost:1/a\": x509: certificate signed by unknown authority");
}

TEST(ClientService, RegistryStartsEmpty) {
  EXPECT_TRUE(webClient::CircuitRegistry().circuitBreaker.empty());
  EXPECT_EQ(webClient::errCb.Message(), "Server returned error status code");
  EXPECT_TRUE(webClient::isValidError(fakes::HttpAnswer::Status(500).response));
  EXPECT_FALSE(webClient::isValidError(fakes::HttpAnswer::Status(499).response));
}

// An enabled registry entry puts the host under the breaker: 5xx answers
// still come back as responses, but they count, and an open breaker
// rejects without sending.
TEST(ClientService, EnabledHostOpensItsBreakerOnServerErrors) {
  fakes::FakeClock clock;
  base::ScopedOverride installed(platform::ClockFacility, clock);
  fakes::FakeHttp http;
  http.SetDefault(fakes::HttpAnswer::Status(502));
  const std::string host = "localhost:18443";
  auto registry = std::make_shared<webClient::CircuitRegistry>();
  registry->circuitBreaker[host] = {true, nullptr};
  registry->circuitBreaker["localhost:18444"] = {true, [](const webClient::Response&) { return false; }};
  auto service = webClient::ClientFactoryImpl(registry).GetClientServiceByType(webClient::TLSClientType, {});
  for (int i = 0; i < 20; ++i) {
    auto [resp, err] = service->Do(Post("https://" + host + "/a"));
    ASSERT_TRUE(resp);
    EXPECT_FALSE(err);
  }
  auto [rejected, open] = service->Do(Post("https://" + host + "/a"));
  EXPECT_FALSE(rejected);
  EXPECT_EQ(open.Message(), "circuit open");
  EXPECT_EQ(http.Exchanges().size(), 20u);

  // A classifier of its own decides what counts.
  const std::string lenient = "localhost:18444";
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(service->Do(Post("https://" + lenient + "/a")).error());
  EXPECT_FALSE(registry->breakers.IsOpen(lenient));
  EXPECT_TRUE(registry->breakers.IsOpen(host));
}

class PerRequest final : public webClient::HTTPClientFactory {
 public:
  std::shared_ptr<webClient::HTTPClientService> GetHTTPClient(const webClient::ClientConfig& config) override {
    ++calls;
    return Factory().GetClientServiceByType(0, config);
  }
  int calls = 0;
};

TEST(ClientService, GetClientServiceAsksItsFactoryAtEveryRequest) {
  fakes::FakeHttp http;
  auto fact = std::make_shared<PerRequest>();
  webClient::ClientConfig config;
  config.UseIEProxy = true;
  auto service = Factory().GetClientService(fact, config);
  base::Ignore(service->Do(Post("https://localhost:1/a")));
  base::Ignore(service->Do(Post("https://localhost:1/a")));
  EXPECT_EQ(fact->calls, 2);
  ASSERT_EQ(http.Transports().size(), 2u);
  EXPECT_EQ(http.Transports()[1].proxy.mode, Mode::kSystem);
}

TEST(ClientService, SetCheckRedirectBuildsTheClientFirst) {
  fakes::FakeHttp http;
  auto service = Factory().GetClientServiceByType(webClient::TLSClientType, {});
  int asked = 0;
  service->SetCheckRedirect([&](const webClient::Request&, const std::vector<webClient::Request>&) {
    ++asked;
    return lib::errors::New("stop");
  });
  fakes::HttpAnswer moved = fakes::HttpAnswer::Status(301);
  moved.response.headers.emplace_back("Location", "/b");
  http.Script(Mode::kEnvironment, {moved});
  auto [resp, err] = service->Do(Post("https://localhost:1/a"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 301);
  EXPECT_EQ(err.Message(), "Post \"https://localhost:1/b\": stop") << "both come back";
  EXPECT_EQ(asked, 1);
}

}  // namespace web_client_test
