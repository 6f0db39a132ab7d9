// The platform's HTTP transport against the loopback peers of tests/peers/
// (started by tests/e2e/http_e2e.sh; every test skips without them).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/http.h"
#include "tests/live/live_peers.h"

namespace {

using platform::http::ProxyConfig;
using platform::http::Request;
using platform::http::Response;
using platform::http::TransportConfig;
using platform::OsError;

bool OnWindows() { return platform::PathSeparator() == '\\'; }

// Under Wine a CONNECT carries no proxy credentials and a refused CONNECT is
// an error (12157); the e2e script says so through these variables.
bool CredentialsOnConnect() { return live::Peer("KM_PEER_CONNECT_CREDENTIALS") != "0"; }
bool RefusedTunnelIsResponse() { return live::Peer("KM_PEER_TUNNEL_REFUSAL") != "error"; }

// The six proxy variables, all unset for the lifetime of the object.
struct CleanProxyEnvironment {
  live::ScopedVariable a{"HTTPS_PROXY", std::nullopt};
  live::ScopedVariable b{"https_proxy", std::nullopt};
  live::ScopedVariable c{"HTTP_PROXY", std::nullopt};
  live::ScopedVariable d{"http_proxy", std::nullopt};
  live::ScopedVariable e{"NO_PROXY", std::nullopt};
  live::ScopedVariable f{"no_proxy", std::nullopt};
};

class TransportLive : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = live::Peer("KM_PEER_AGENT_URL");
    if (agent_.empty()) GTEST_SKIP() << "KM_PEER_AGENT_URL is not set (run through tests/e2e/http_e2e.sh)";
    live::WriteControl("agent.json", {});
    live::WriteControl("proxy.json", {});
  }

  void TearDown() override {
    live::WriteControl("agent.json", {});
    live::WriteControl("proxy.json", {});
  }

  // The sender's settings (the configuration defaults), time limits shorter.
  static TransportConfig Config() {
    TransportConfig config;
    config.max_idle_conns = 20;
    config.max_idle_conns_per_host = 20;
    config.idle_conn_timeout_ms = 180000;
    config.timeout_ms = 20000;
    config.dial_timeout_ms = 10000;
    config.keep_alive_ms = 30000;
    config.tls_handshake_timeout_ms = 10000;
    config.expect_continue_timeout_ms = 1000;
    config.tls_session_cache = true;
    return config;
  }

  static Request Post(const std::string& url, const std::string& body) {
    Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Quillmark-Agent-OS", "windows"}};
    request.body = body;
    return request;
  }

  static OsError Send(const TransportConfig& config, const Request& request, Response& response) {
    auto [got, error] = platform::http::NewTransport(config)->Do(request);
    response = std::move(got);
    return error;
  }

  // Sends a POST to base + "/" + a new marker; true when it came through the
  // scripted proxy's tunnel.
  static bool SentThroughScriptedProxy(platform::http::Transport& transport, const std::string& base) {
    const std::string marker = live::UniqueMarker("which-way");
    auto [response, error] = transport.Do(Post(base + "/" + marker, "{}"));
    EXPECT_FALSE(error) << error.message;
    EXPECT_EQ(response.status_code, 200);
    const auto records = live::AgentRecords(marker);
    EXPECT_EQ(records.size(), 1u);
    return !records.empty() && live::CameThroughScriptedProxy(records[0]);
  }

  std::string agent_;
};

TEST_F(TransportLive, StatusesComeBackAsResponsesWithTheWholeBody) {
  struct Case {
    int code;
    const char* status;
  };
  for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"},
                        Case{503, "503 Service Unavailable"}}) {
    SCOPED_TRACE(c.code);
    const std::string marker = live::UniqueMarker("status");
    const std::string body = "{\"marker\":\"" + marker + "\",\"text\":\"" + std::string(3000, 'x') + "\"}";
    Response response;
    const OsError error =
        Send(Config(), Post(agent_ + "/status/" + std::to_string(c.code) + "/" + marker, body), response);
    ASSERT_FALSE(error) << error.message;
    EXPECT_EQ(response.status_code, c.code);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.proto, "HTTP/1.1");
    EXPECT_EQ(response.body, "status " + std::to_string(c.code));
    bool has_length = false;
    for (const auto& [name, value] : response.headers) has_length |= name == "Content-Length" && value == "10";
    EXPECT_TRUE(has_length);

    const auto records = live::AgentRecords(marker);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["method"], "POST");
    EXPECT_EQ(records[0]["body"], body);
    EXPECT_EQ(live::RecordHeader(records[0], "Quillmark-Agent-OS"), "windows");
    EXPECT_EQ(live::RecordHeader(records[0], "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(live::RecordHeader(records[0], "Content-Type"), std::nullopt);
  }
}

TEST_F(TransportLive, LargeBodyTravelsWholeBothWays) {
  const std::string marker = live::UniqueMarker("large");
  std::string body;
  for (int i = 0; body.size() < (1u << 20); ++i) body += std::to_string(i) + ",";
  Request request = Post(agent_ + "/echo/" + marker, body);
  request.headers.emplace_back("Expect", "100-continue");
  Response response;
  const OsError error = Send(Config(), request, response);
  ASSERT_FALSE(error) << error.message;
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body.size(), body.size());
  EXPECT_TRUE(response.body == body);
  const auto records = live::AgentRecords(marker);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["body_length"], body.size());
}

TEST_F(TransportLive, SlowAnswerEndsInATimeout) {
  TransportConfig config = Config();
  config.timeout_ms = 1000;
  const std::string url = agent_ + "/slow/4/" + live::UniqueMarker("slow");
  const auto start = std::chrono::steady_clock::now();
  Response response;
  const OsError error = Send(config, Post(url, "{}"), response);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message.rfind("Post \"" + url + "\": ", 0), 0u) << error.message;
  EXPECT_NE(error.message.find("timeout"), std::string::npos) << error.message;
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
}

TEST_F(TransportLive, AStopGivesUpARequestThatTheServerNeverAnswers) {
  // The stand-in has the request and holds its answer for ten minutes; the
  // time limit would end it after 20 s.
  const std::string marker = live::UniqueMarker("stopped");
  Request request = Post(agent_ + "/slow/600/" + marker, "{}");
  std::stop_source stop;
  request.stop = stop.get_token();
  const std::unique_ptr<platform::http::Transport> transport = platform::http::NewTransport(Config());
  std::promise<OsError> done;
  std::thread sender([&] { done.set_value(transport->Do(request).error()); });
  std::future<OsError> outcome = done.get_future();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (live::AgentRecords(marker).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(live::AgentRecords(marker).size(), 1u) << "the request never reached the stand-in";
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  platform::AnnounceStop();
  const bool ended = outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto elapsed = std::chrono::steady_clock::now() - stopped;
  EXPECT_TRUE(ended) << "the request went on after the stop";
  sender.join();
  const OsError error = outcome.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message, "Post \"" + request.url + "\": context canceled");
  // libcurl looks at the stop about once a second; WinHTTP's wait wakes at once.
  EXPECT_LT(elapsed, std::chrono::milliseconds(OnWindows() ? 500 : 2000));

  // A stop that was requested before the request: given up at once.
  const auto start = std::chrono::steady_clock::now();
  const OsError before = transport->Do(request).error();
  EXPECT_EQ(before.message, "Post \"" + request.url + "\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST_F(TransportLive, ClosedPortIsRefused) {
  const std::string closed = live::Peer("KM_PEER_CLOSED_URL");
  if (closed.empty()) GTEST_SKIP() << "KM_PEER_CLOSED_URL is not set";
  Response response;
  const OsError error = Send(Config(), Post(closed + "/x", "{}"), response);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.kind, OsError::Kind::kTransport);
  EXPECT_EQ(error.message.rfind("Post \"" + closed + "/x\": dial tcp ", 0), 0u) << error.message;
  EXPECT_NE(error.message.find(": connect: connection refused"), std::string::npos) << error.message;
}

TEST_F(TransportLive, DroppedAndResetConnectionsAreErrors) {
  Response response;
  const OsError dropped = Send(Config(), Post(agent_ + "/drop/" + live::UniqueMarker("drop"), "{}"), response);
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped.message.find("EOF"), std::string::npos) << dropped.message;

  const OsError reset = Send(Config(), Post(agent_ + "/reset/" + live::UniqueMarker("reset"), "{}"), response);
  ASSERT_TRUE(reset);
  const bool words = reset.message.find(" connection was forcibly closed") != std::string::npos ||
                     reset.message.find(" connection reset by peer") != std::string::npos;
  EXPECT_TRUE(words) << reset.message;
}

TEST_F(TransportLive, UntrustedCertificateFailsUnlessVerificationIsOff) {
  const std::string rogue = live::Peer("KM_PEER_ROGUE_URL");
  if (rogue.empty()) GTEST_SKIP() << "KM_PEER_ROGUE_URL is not set";
  Response response;
  const OsError error = Send(Config(), Post(rogue + "/status/200", "{}"), response);
  ASSERT_TRUE(error);
  EXPECT_NE(error.message.find("tls: failed to verify certificate: x509: "), std::string::npos) << error.message;
  EXPECT_FALSE(live::HasOfflineWord(error.message)) << error.message;

  TransportConfig lax = Config();
  lax.verify_tls = false;
  const OsError lax_error = Send(lax, Post(rogue + "/status/200", "{}"), response);
  ASSERT_FALSE(lax_error) << lax_error.message;
  EXPECT_EQ(response.status_code, 200);
}

TEST_F(TransportLive, TenRedirectsAreFollowedAndTheEleventhStops) {
  Response response;
  const std::string ten = live::UniqueMarker("ten");
  const OsError followed = Send(Config(), Post(agent_ + "/redirect/10/" + ten, "{}"), response);
  ASSERT_FALSE(followed) << followed.message;
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(live::AgentRecords(ten).size(), 11u);

  const std::string eleven = live::UniqueMarker("eleven");
  const OsError stopped = Send(Config(), Post(agent_ + "/redirect/11/" + eleven, "{}"), response);
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped.message.find("\": stopped after 10 redirects"), std::string::npos) << stopped.message;
  EXPECT_EQ(stopped.message.rfind("Post \"", 0), 0u) << stopped.message;
  EXPECT_FALSE(live::HasOfflineWord(stopped.message)) << stopped.message;
}

TEST_F(TransportLive, RedirectThatKeepsTheMethodSendsTheWholeBodyAgain) {
  const std::string marker = live::UniqueMarker("r307");
  const std::string body = "{\"again\":\"" + marker + "\"}";
  Response response;
  const OsError error = Send(Config(), Post(agent_ + "/redirect307/2/echo/" + marker, body), response);
  ASSERT_FALSE(error) << error.message;
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, body);
  const auto records = live::AgentRecords(marker);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["body"], body);
  }
}

TEST_F(TransportLive, ConnectionsAreReused) {
  auto transport = platform::http::NewTransport(Config());
  std::set<int> ports;
  for (int i = 0; i < 3; ++i) {
    const std::string marker = live::UniqueMarker("reuse");
    auto [response, error] = transport->Do(Post(agent_ + "/" + marker, "{}"));
    ASSERT_FALSE(error) << error.message;
    const auto records = live::AgentRecords(marker);
    ASSERT_EQ(records.size(), 1u);
    ports.insert(records[0]["client_port"].get<int>());
  }
  EXPECT_EQ(ports.size(), 1u);
}

// After four requests at once, only the per-host limit of their connections
// stays idle: of four more at once, that many reuse one.
TEST_F(TransportLive, IdleConnectionsPerHostAreLimited) {
  if (OnWindows()) GTEST_SKIP() << "WinHTTP keeps its own pool; its idle limits are the system's";
  for (int limit_setting : {1, 0}) {
    SCOPED_TRACE(limit_setting);
    const std::size_t expected = limit_setting == 0 ? 2 : static_cast<std::size_t>(limit_setting);
    TransportConfig config = Config();
    config.max_idle_conns_per_host = limit_setting;
    auto transport = platform::http::NewTransport(config);
    auto batch = [&](const std::string& marker) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
          auto [response, error] =
              transport->Do(Post(agent_ + "/slow/0.5/" + marker + "-" + std::to_string(i), "{}"));
          EXPECT_FALSE(error) << error.message;
        });
      }
      for (auto& t : threads) t.join();
      std::set<int> ports;
      for (const auto& record : live::AgentRecords(marker)) ports.insert(record["client_port"].get<int>());
      return ports;
    };
    const std::set<int> first = batch(live::UniqueMarker("idle-a"));
    ASSERT_EQ(first.size(), 4u);
    const std::set<int> second = batch(live::UniqueMarker("idle-b"));
    std::size_t reused = 0;
    for (int port : second) reused += first.count(port);
    EXPECT_EQ(reused, expected);
  }
}

TEST_F(TransportLive, IdleConnectionsCloseAfterTheIdleTimeout) {
  if (OnWindows()) GTEST_SKIP() << "WinHTTP keeps its own pool; its idle time-out is the system's";
  for (std::int64_t idle_ms : {1000, 0}) {
    SCOPED_TRACE(idle_ms);
    TransportConfig config = Config();
    config.idle_conn_timeout_ms = idle_ms;
    auto transport = platform::http::NewTransport(config);
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
      if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
      const std::string marker = live::UniqueMarker("idle-timeout");
      auto [response, error] = transport->Do(Post(agent_ + "/" + marker, "{}"));
      ASSERT_FALSE(error) << error.message;
      const auto records = live::AgentRecords(marker);
      ASSERT_EQ(records.size(), 1u);
      ports.push_back(records[0]["client_port"].get<int>());
    }
    if (idle_ms == 0) {
      EXPECT_EQ(ports[0], ports[1]);
    } else {
      EXPECT_NE(ports[0], ports[1]);
    }
  }
}

// The sender puts a Proxy-Authorization header on its proxy requests; the
// transport keeps it (and the configured credentials) away from the server.
TEST_F(TransportLive, ProxyCredentialsNeverReachTheServer) {
  const std::string auth_proxy = live::Peer("KM_PEER_PROXY_AUTH_URL");
  const std::string open_proxy = live::Peer("KM_PEER_PROXY_OPEN_URL");
  if (auth_proxy.empty() || open_proxy.empty()) GTEST_SKIP() << "the tinyproxy peers are not set";
  struct Case {
    std::string proxy;
    bool needs_credentials_on_connect;
  };
  for (const Case& c : {Case{open_proxy, false}, Case{auth_proxy, true}}) {
    SCOPED_TRACE(c.proxy);
    TransportConfig config = Config();
    config.proxy.mode = ProxyConfig::Mode::kFixed;
    config.proxy.url = c.proxy;
    config.proxy.user = live::Peer("KM_PEER_PROXY_AUTH_USER");
    config.proxy.password = live::Peer("KM_PEER_PROXY_AUTH_PASS");
    const std::string marker = live::UniqueMarker("via-proxy");
    Request request = Post(agent_ + "/echo/" + marker, "{\"via\":\"proxy\"}");
    request.headers.emplace_back("Proxy-Authorization", "Basic a21wcm94eTpzZWNyZXQ=");
    Response response;
    const OsError error = Send(config, request, response);
    if (c.needs_credentials_on_connect && !CredentialsOnConnect()) {
      EXPECT_TRUE(error) << "status " << response.status_code;
      EXPECT_TRUE(live::AgentRecords(marker).empty());
      continue;
    }
    ASSERT_FALSE(error) << error.message;
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.body, request.body);
    const auto records = live::AgentRecords(marker);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(live::RecordHeader(records[0], "Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(records[0]["body"], request.body);
  }
}

// tinyproxy asks with 407 for missing credentials and answers wrong ones
// with 401.
TEST_F(TransportLive, ProxyRefusingTheCredentials) {
  const std::string auth_proxy = live::Peer("KM_PEER_PROXY_AUTH_URL");
  if (auth_proxy.empty()) GTEST_SKIP() << "KM_PEER_PROXY_AUTH_URL is not set";
  struct Case {
    std::string user;
    std::string password;
    int status;
  };
  for (const Case& c : {Case{"", "", 407}, Case{live::Peer("KM_PEER_PROXY_AUTH_USER"), "wrong", 401}}) {
    SCOPED_TRACE(c.status);
    TransportConfig config = Config();
    config.proxy.mode = ProxyConfig::Mode::kFixed;
    config.proxy.url = auth_proxy;
    config.proxy.user = c.user;
    config.proxy.password = c.password;
    const std::string marker = live::UniqueMarker("refused");
    Response response;
    const OsError error = Send(config, Post(agent_ + "/" + marker, "{}"), response);
    if (RefusedTunnelIsResponse()) {
      ASSERT_FALSE(error) << error.message;
      EXPECT_EQ(response.status_code, c.status);
    } else {
      EXPECT_TRUE(error) << "status " << response.status_code;
    }
    EXPECT_TRUE(live::AgentRecords(marker).empty());
  }
}

// Over plain HTTP the proxy is the peer of the request: credentials work on
// every platform (WinHTTP answers the 407 and sends the request again).
TEST_F(TransportLive, PlainRequestThroughTheAuthenticatingProxyCarriesTheWholeBody) {
  const std::string auth_proxy = live::Peer("KM_PEER_PROXY_AUTH_URL");
  const std::string plain = live::Peer("KM_PEER_AGENT_PLAIN_URL");
  if (auth_proxy.empty() || plain.empty()) GTEST_SKIP() << "the tinyproxy or plain peer is not set";
  TransportConfig config = Config();
  config.proxy.mode = ProxyConfig::Mode::kFixed;
  config.proxy.url = auth_proxy;
  config.proxy.user = live::Peer("KM_PEER_PROXY_AUTH_USER");
  config.proxy.password = live::Peer("KM_PEER_PROXY_AUTH_PASS");
  const std::string marker = live::UniqueMarker("plain-auth");
  const std::string body = "{\"plain\":\"" + std::string(5000, 'p') + "\"}";
  Response response;
  const OsError error = Send(config, Post(plain + "/echo/" + marker, body), response);
  ASSERT_FALSE(error) << error.message;
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, body);
  const auto records = live::AgentRecords(marker);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["body"], body);
}

TEST_F(TransportLive, ScriptedTunnelRefusals) {
  const std::string scripted = live::Peer("KM_PEER_SCRIPTED_PROXY_URL");
  if (scripted.empty()) GTEST_SKIP() << "KM_PEER_SCRIPTED_PROXY_URL is not set";
  TransportConfig config = Config();
  config.proxy.mode = ProxyConfig::Mode::kFixed;
  config.proxy.url = scripted;
  for (int status : {305, 401, 403, 407, 504}) {
    SCOPED_TRACE(status);
    live::WriteControl("proxy.json", {{"connect_status", status}});
    const std::string marker = live::UniqueMarker("scripted");
    Response response;
    const OsError error = Send(config, Post(agent_ + "/" + marker, "{}"), response);
    if (RefusedTunnelIsResponse()) {
      ASSERT_FALSE(error) << error.message;
      EXPECT_EQ(response.status_code, status);
    } else {
      EXPECT_TRUE(error) << "status " << response.status_code;
    }
    EXPECT_TRUE(live::AgentRecords(marker).empty());
  }
}

TEST_F(TransportLive, TunnelGetsTheCredentialsOnTheConnectOnly) {
  const std::string scripted = live::Peer("KM_PEER_SCRIPTED_PROXY_URL");
  if (scripted.empty()) GTEST_SKIP() << "KM_PEER_SCRIPTED_PROXY_URL is not set";
  TransportConfig config = Config();
  config.proxy.mode = ProxyConfig::Mode::kFixed;
  config.proxy.url = scripted;
  config.proxy.user = "kmuser";
  config.proxy.password = "s3cret";
  const std::string marker = live::UniqueMarker("tunnel");
  Request request = Post(agent_ + "/" + marker, "{}");
  request.headers.emplace_back("Proxy-Authorization", "Basic a211c2VyOnMzY3JldA==");
  const std::size_t before = live::ProxyRecords().size();
  Response response;
  const OsError error = Send(config, request, response);
  ASSERT_FALSE(error) << error.message;
  EXPECT_EQ(response.status_code, 200);

  const auto records = live::ProxyRecords();
  std::size_t at = before;
  while (at < records.size() && records[at].value("kind", "") != "connect") ++at;
  ASSERT_LT(at, records.size());
  const auto& connect = records[at];
  EXPECT_EQ(connect["target"], agent_.substr(agent_.find("://") + 3));
  if (CredentialsOnConnect()) {
    EXPECT_EQ(connect["proxy_authorization"], "Basic a211c2VyOnMzY3JldA==");  // kmuser:s3cret
  } else {
    EXPECT_TRUE(connect["proxy_authorization"].is_null());
  }
  const auto agent_records = live::AgentRecords(marker);
  ASSERT_EQ(agent_records.size(), 1u);
  EXPECT_TRUE(live::CameThroughScriptedProxy(agent_records[0]));
  EXPECT_EQ(live::RecordHeader(agent_records[0], "Proxy-Authorization"), std::nullopt);
}

// The environment's proxy, decided at each request: never for the loopback
// stand-in, whatever the variables say (which proxy they would pick is the
// unit tests' of ChooseEnvironmentProxy).
TEST_F(TransportLive, EnvironmentProxyVariablesLeaveLoopbackTargetsDirect) {
  const std::string scripted = live::Peer("KM_PEER_SCRIPTED_PROXY_URL");
  if (scripted.empty()) GTEST_SKIP() << "KM_PEER_SCRIPTED_PROXY_URL is not set";
  const std::string agent_port = agent_.substr(agent_.rfind(':') + 1);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> variables;
  };
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", scripted}}},
      {"https_proxy", {{"https_proxy", scripted}}},
      {"proxy without scheme", {{"HTTPS_PROXY", scripted.substr(scripted.find("://") + 3)}}},
      {"HTTP_PROXY does not serve https", {{"HTTP_PROXY", scripted}}},
      {"NO_PROXY host", {{"HTTPS_PROXY", scripted}, {"NO_PROXY", "example.com, localhost"}}},
      {"no_proxy host", {{"https_proxy", scripted}, {"no_proxy", "localhost"}}},
      {"NO_PROXY host and port", {{"HTTPS_PROXY", scripted}, {"NO_PROXY", "localhost:" + agent_port}}},
      {"NO_PROXY other port", {{"HTTPS_PROXY", scripted}, {"NO_PROXY", "localhost:1"}}},
      {"NO_PROXY subdomains only", {{"HTTPS_PROXY", scripted}, {"NO_PROXY", ".localhost"}}},
      {"NO_PROXY star", {{"HTTPS_PROXY", scripted}, {"NO_PROXY", "*"}}},
  };
  TransportConfig config = Config();
  config.proxy.mode = ProxyConfig::Mode::kEnvironment;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto transport = platform::http::NewTransport(config);
    CleanProxyEnvironment clean;
    std::vector<std::unique_ptr<live::ScopedVariable>> set;
    for (const auto& [name, value] : c.variables) set.push_back(std::make_unique<live::ScopedVariable>(name, value));
    EXPECT_FALSE(SentThroughScriptedProxy(*transport, agent_));
  }
}

// The user's settings: on the host the environment stands in for them; the
// e2e script points both (the variables here, the Internet settings of the
// Wine prefix) at the scripted proxy with 127.0.0.1 left out.
TEST_F(TransportLive, SystemProxySettings) {
  const std::string scripted = live::Peer("KM_PEER_SCRIPTED_PROXY_URL");
  if (scripted.empty() || live::Peer("KM_PEER_SYSTEM_PROXY") != "1") {
    GTEST_SKIP() << "the user's proxy settings are not pointed at the scripted proxy (KM_PEER_SYSTEM_PROXY)";
  }
  CleanProxyEnvironment clean;
  live::ScopedVariable https_proxy("HTTPS_PROXY", scripted);
  live::ScopedVariable no_proxy("NO_PROXY", "127.0.0.1");
  TransportConfig config = Config();
  config.proxy.mode = ProxyConfig::Mode::kSystem;
  auto transport = platform::http::NewTransport(config);
  const std::string by_address = "https://127.0.0.1:" + agent_.substr(agent_.rfind(':') + 1);
  for (const std::string& base : {agent_, by_address}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(SentThroughScriptedProxy(*transport, base), base == agent_);
  }
}

}  // namespace
