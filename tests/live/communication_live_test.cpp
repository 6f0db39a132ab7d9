// The agent service sender against the loopback peers of tests/peers/
// (started by tests/e2e/http_e2e.sh; every test skips without them): its
// routes through the HTTPS stand-in, tinyproxy with Basic authentication and
// the scripted proxy, and what reaches the stand-in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/installable.h"
#include "base/strings.h"
#include "src/communication/communication_impl.h"
#include "src/utility/utils.h"
#include "tests/fakes/capture_log.h"
#include "tests/live/live_peers.h"

namespace {

using lib::errors::Error;
namespace logger = lib::runtime::logger;

// Under Wine a CONNECT carries no proxy credentials and a refused CONNECT is
// an error; the e2e script says so through these variables.
bool CredentialsOnConnect() { return live::Peer("KM_PEER_CONNECT_CREDENTIALS") != "0"; }

struct CleanProxyEnvironment {
  live::ScopedVariable a{"HTTPS_PROXY", std::nullopt};
  live::ScopedVariable b{"https_proxy", std::nullopt};
  live::ScopedVariable c{"HTTP_PROXY", std::nullopt};
  live::ScopedVariable d{"http_proxy", std::nullopt};
  live::ScopedVariable e{"NO_PROXY", std::nullopt};
  live::ScopedVariable f{"no_proxy", std::nullopt};
};

// "http://localhost:3128" -> {"localhost", 3128}.
std::pair<std::string, int> HostPort(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  const std::size_t colon = url.rfind(':');
  return {url.substr(start, colon - start), std::stoi(url.substr(colon + 1))};
}

logger::Log* DebugLog() {
  logger::Config config;
  config.Name = "communication-live";
  config.LogLevel = logger::kDebug;
  config.Destination = logger::kDiscard;
  // Made by the first test that asks and found by every later one.
  auto made = logger::Create(config);
  base::Ignore(made);
  return made.value();
}

class CommunicationLive : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = live::Peer("KM_PEER_AGENT_URL");
    if (agent_.empty()) GTEST_SKIP() << "KM_PEER_AGENT_URL is not set (run through tests/e2e/http_e2e.sh)";
    live::WriteControl("agent.json", {});
    live::WriteControl("proxy.json", {});
    conf::Initialize = [this] { return lib::errors::Result<conf::Config>(config_); };
    utility::readLegacyForProxyValues = [](const std::string&, const std::string&) {
      return lib::errors::Result<conf::ProxySetting>(conf::ProxySetting{});
    };
    log_->SetWriter(capture_);
    config_ = conf::Defaults();
    config_.TimeoutMinute = 1;
    config_.DialTimeoutSecond = 10;
    config_.TLSHandshakeTimeoutSecond = 10;
    restored_ = true;
  }

  void TearDown() override {
    if (!restored_) return;
    live::WriteControl("agent.json", {});
    live::WriteControl("proxy.json", {});
    log_->SetWriter(std::make_shared<fakes::CaptureWriter>());
  }

  // Sends to <base>/<marker>/agentStartupFailure; `base` may carry a script
  // of the stand-in ("/status/404").
  Error Send(const std::string& base, const std::string& marker, const std::string& body) {
    config_.AgentServiceURL = base;
    config_.EndPointID = marker;
    return sender_->Send("tx-live", communication::Payload{"/agentStartupFailure", "POST", body});
  }
  void UseProxy(const std::string& url, const std::string& user, const std::string& password) {
    const auto [host, port] = HostPort(url);
    config_.ProxySetting = {host, port, user, lib::fmt::Secret(password), "http"};
  }
  bool Logged(const std::string& text) { return !capture_->Matching(text).empty(); }
  // Every stand-in record of the marker: the whole body, the agent header,
  // never a proxy credential.
  void ExpectClean(const std::string& marker, const std::string& body, std::size_t count) {
    const auto records = live::AgentRecords(marker);
    ASSERT_EQ(records.size(), count);
    for (const auto& record : records) {
      EXPECT_EQ(record["method"], "POST");
      EXPECT_EQ(record["body"], body);
      EXPECT_EQ(live::RecordHeader(record, "Quillmark-Agent-OS"), "windows");
      EXPECT_EQ(live::RecordHeader(record, "Proxy-Authorization"), std::nullopt);
      EXPECT_EQ(live::RecordHeader(record, "Content-Type"), std::nullopt);
    }
  }
  int ConnectCount() {
    int n = 0;
    for (const auto& record : live::ProxyRecords()) n += record.value("kind", "") == "connect" ? 1 : 0;
    return n;
  }
  static std::string Body(const std::string& marker) {
    return "{\"agentFailTsUTC\":\"2024-01-01T00:00:00Z\",\"agentFailRemark\":\"" + marker +
           "\",\"failureSource\":\"Monitor_Service\"}";
  }

  CleanProxyEnvironment clean_;
  fakes::CaptureProcessLog process_log_;
  std::string agent_;
  conf::Config config_;
  logger::Log* log_ = DebugLog();
  std::shared_ptr<fakes::CaptureWriter> capture_ = std::make_shared<fakes::CaptureWriter>();
  // A sender over a client set of its own, as at the first send of a process.
  std::shared_ptr<communication::Service> NewSender() {
    std::shared_ptr<communication::Clients> clients = communication::NewClients();
    auto factory = std::make_shared<lib::webClient::ClientFactoryImpl>(clients->breakers);
    return std::make_shared<communication::communicationImpl>(std::move(clients), std::move(factory), log_);
  }
  std::shared_ptr<communication::Service> sender_ = NewSender();

 private:
  bool restored_ = false;
  base::ScopedOverride<decltype(conf::Initialize)> init_kept_{conf::Initialize};
  base::ScopedOverride<decltype(utility::readLegacyForProxyValues)> legacy_kept_{utility::readLegacyForProxyValues};
};

TEST_F(CommunicationLive, DirectRouteJudgesTheStatus) {
  const std::string ok = live::UniqueMarker("direct-ok");
  EXPECT_FALSE(Send(agent_ + "/agent/v1", ok, Body(ok)));
  ExpectClean(ok, Body(ok), 1);

  const std::string missing = live::UniqueMarker("direct-404");
  EXPECT_EQ(Send(agent_ + "/status/404", missing, Body(missing)).Message(), "Status :  404, 404 Not Found");
  ExpectClean(missing, Body(missing), 1);
  EXPECT_FALSE(Logged("Request with IE Proxy")) << "an answer is final on the direct route";
}

TEST_F(CommunicationLive, UnreachableServerGoesOnceThroughTheInternetSettings) {
  const std::string closed = live::Peer("KM_PEER_CLOSED_URL");
  if (closed.empty()) GTEST_SKIP() << "KM_PEER_CLOSED_URL is not set";
  const std::string marker = live::UniqueMarker("closed");
  const Error err = Send(closed + "/agent/v1", marker, Body(marker));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("ErrClientOffline : ", 0), 0u) << err.Message();
  EXPECT_EQ(capture_->Matching("Request with IE Proxy: ").size(), 1u);
}

TEST_F(CommunicationLive, AuthenticatingProxyCarriesTheMessage) {
  const std::string proxy = live::Peer("KM_PEER_PROXY_AUTH_URL");
  if (proxy.empty()) GTEST_SKIP() << "KM_PEER_PROXY_AUTH_URL is not set";
  const std::string password = live::Peer("KM_PEER_PROXY_AUTH_PASS");
  UseProxy(proxy, live::Peer("KM_PEER_PROXY_AUTH_USER"), password);
  const std::string marker = live::UniqueMarker("tinyproxy");
  EXPECT_FALSE(Send(agent_ + "/agent/v1", marker, Body(marker)));
  ExpectClean(marker, Body(marker), 1);
  EXPECT_TRUE(Logged("Request with Proxy set in legacy agent: "));
  if (CredentialsOnConnect()) {
    EXPECT_FALSE(Logged("DEBUG  Request: ")) << "the proxy route was final";
  } else {
    // The platform cannot authenticate the tunnel: the direct route takes it.
    EXPECT_TRUE(Logged("DEBUG  Request: "));
  }
  const std::string pair64 = base::Base64Encode(live::Peer("KM_PEER_PROXY_AUTH_USER") + ":" + password);
  std::vector<std::string> lines = capture_->Lines();
  for (const std::string& line : process_log_->Lines()) lines.push_back(line);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(pair64), std::string::npos) << line;
  }
}

// tinyproxy answers missing credentials with 407 and wrong ones with 401:
// one direct attempt follows, without any credential.
TEST_F(CommunicationLive, RefusedCredentialsLeadToOneDirectAttempt) {
  const std::string proxy = live::Peer("KM_PEER_PROXY_AUTH_URL");
  if (proxy.empty()) GTEST_SKIP() << "KM_PEER_PROXY_AUTH_URL is not set";
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {live::Peer("KM_PEER_PROXY_AUTH_USER"), "wrong-password"}}) {
    SCOPED_TRACE(user.empty() ? "no credentials" : "wrong password");
    sender_ = NewSender();
    capture_ = std::make_shared<fakes::CaptureWriter>();
    log_->SetWriter(capture_);
    UseProxy(proxy, user, password);
    const std::string marker = live::UniqueMarker("refused");
    EXPECT_FALSE(Send(agent_ + "/agent/v1", marker, Body(marker)));
    ExpectClean(marker, Body(marker), 1);
    EXPECT_EQ(capture_->Matching("DEBUG  Request: ").size(), 1u);
    EXPECT_FALSE(Logged("Request with IE Proxy"));
  }
}

TEST_F(CommunicationLive, ScriptedProxyRefusalsGoDirectAndItsAnswersAreFinal) {
  const std::string proxy = live::Peer("KM_PEER_SCRIPTED_PROXY_URL");
  if (proxy.empty()) GTEST_SKIP() << "KM_PEER_SCRIPTED_PROXY_URL is not set";
  UseProxy(proxy, "kmuser", "s3cret");
  // Where a refused CONNECT is a transport error (Wine), the proxy route
  // fails instead of answering: the next route is the same.
  for (int status : {305, 401, 403, 407, 504}) {
    SCOPED_TRACE(status);
    capture_ = std::make_shared<fakes::CaptureWriter>();
    log_->SetWriter(capture_);
    live::WriteControl("proxy.json", {{"connect_status", status}});
    const std::size_t before = live::ProxyRecords().size();
    const std::string marker = live::UniqueMarker("scripted");
    EXPECT_FALSE(Send(agent_ + "/agent/v1", marker, Body(marker)));
    ExpectClean(marker, Body(marker), 1);
    EXPECT_EQ(capture_->Matching("DEBUG  Request: ").size(), 1u);
    EXPECT_FALSE(live::CameThroughScriptedProxy(live::AgentRecords(marker).at(0)));
    const auto records = live::ProxyRecords();
    ASSERT_GT(records.size(), before);
    EXPECT_EQ(records[before]["kind"], "connect");
    EXPECT_EQ(records[before]["answer"], status);
    if (CredentialsOnConnect()) {
      EXPECT_EQ(records[before]["proxy_authorization"], "Basic a211c2VyOnMzY3JldA==");  // kmuser:s3cret
    }
  }

  // A tunnel: the proxy route carries the message, and the server's own
  // answer through it is final, 500 included.
  live::WriteControl("proxy.json", {});
  for (const char* script : {"/agent/v1", "/status/500"}) {
    SCOPED_TRACE(script);
    capture_ = std::make_shared<fakes::CaptureWriter>();
    log_->SetWriter(capture_);
    const int connects = ConnectCount();
    const std::string marker = live::UniqueMarker("tunnel");
    const Error err = Send(agent_ + script, marker, Body(marker));
    if (std::string(script) == "/agent/v1") {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "Status :  500, 500 Internal Server Error");
    }
    ExpectClean(marker, Body(marker), 1);
    EXPECT_TRUE(live::CameThroughScriptedProxy(live::AgentRecords(marker).at(0)));
    EXPECT_FALSE(Logged("DEBUG  Request: "));
    EXPECT_LE(ConnectCount() - connects, 1) << "a kept tunnel needs no new CONNECT";
  }
}

}  // namespace
