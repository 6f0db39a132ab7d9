#include "src/communication/communication.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/installable.h"
#include "base/strings.h"
#include "src/communication/communication_impl.h"
#include "src/utility/utils.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_http.h"

namespace communication_test {

using fakes::HttpAnswer;
using lib::errors::Error;
using Mode = platform::http::ProxyConfig::Mode;
namespace logger = lib::runtime::logger;

// Compared byte for byte with what was sent, and its size is the ContentLength expected in the
// request log lines.
constexpr const char* kBody = R"({"agentFailTsUTC":"2024-01-01T00:00:00Z","agentFailRemark":"FailedToStart","failureSource":"Monitor_Service"})";
constexpr const char* kUrl = "https://localhost:8443/agent/v1/ep-1/agentStartupFailure";

// "LEVEL  message" of a log line: the text after the source location.
std::string Entry(const std::string& line) {
  // The cut is made two characters into the marker, past the colon and blank, so the level name
  // stays: "f.cpp:7: INFO   sent" gives "INFO   sent". One trailing newline is dropped as well.
  for (const logger::LogLevel* level : {&logger::kError, &logger::kInfo, &logger::kDebug, &logger::kWarn}) {
    const std::string marker = ": " + level->name + " ";
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) {
      std::string entry = line.substr(at + 2);
      if (!entry.empty() && entry.back() == '\n') entry.pop_back();
      return entry;
    }
  }
  // A line without a level marker comes back whole, newline included, so a comparison with an
  // expected entry fails visibly.
  return line;
}

// The sender's log at DEBUG, captured.
logger::Log* DebugLog() {
  logger::Config config;
  config.Name = "communication-test";
  config.LogLevel = logger::kDebug;
  config.Destination = logger::kDiscard;
  auto [log, taken] = logger::Create(config);  // the second fixture gets the same logger back
  return log;
}

class CommunicationTest : public testing::Test {
 protected:
  CommunicationTest() {
    conf::Initialize = [this] { return lib::errors::Result<conf::Config>(config_); };
    // No legacy agent on this computer.
    utility::readLegacyForProxyValues = [](const std::string&, const std::string&) {
      return lib::errors::Result<conf::ProxySetting>(conf::ProxySetting{});
    };
    log_->SetWriter(capture_);
    config_ = conf::Defaults();
    config_.AgentServiceURL = "https://localhost:8443/agent/v1";
    config_.EndPointID = "ep-1";
  }
  ~CommunicationTest() override { log_->SetWriter(std::make_shared<fakes::CaptureWriter>()); }

  // A sender over a new client set, as at the first send of a process.
  std::shared_ptr<communication::Service> NewSender(std::shared_ptr<communication::Clients> clients) {
    auto factory = std::make_shared<lib::webClient::ClientFactoryImpl>(clients->breakers);
    return std::make_shared<communication::communicationImpl>(std::move(clients), std::move(factory), log_);
  }
  void FreshClients() {
    clients_ = communication::NewClients();
    sender_ = NewSender(clients_);
  }

  // Only changes config_, so it takes effect at the next send. An empty user or password is
  // allowed and still leaves a proxy configured.
  void UseProxy(const std::string& user, const std::string& password) {
    config_.ProxySetting = {"127.0.0.1", 3128, user, lib::fmt::Secret(password), "http"};
  }
  // The result is false on success and otherwise holds the error of the route that ended the send.
  Error Send(const std::string& suffix = "/agentStartupFailure") {
    return sender_->Send("tx-1", communication::Payload{suffix, "POST", kBody});
  }
  // Covers everything since the current writer was set, so a test that sends several times sees
  // the entries of all its sends unless it swaps capture_.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const std::string& line : capture_->Lines()) out.push_back(Entry(line));
    return out;
  }
  // Joins all headers into one string, so an equality check on it also shows that no other header,
  // such as a proxy credential, was sent.
  static std::string Headers(const platform::http::Request& r) {
    std::string out;
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\n";
    return out;
  }

  fakes::CaptureProcessLog process_log_;
  fakes::FakeHttp http_;
  fakes::FakeEventLog events_;
  base::ScopedOverride<base::Installable<platform::EventLog>> events_installed_{platform::EventLogFacility, events_};
  conf::Config config_;
  logger::Log* log_ = DebugLog();
  std::shared_ptr<fakes::CaptureWriter> capture_ = std::make_shared<fakes::CaptureWriter>();
  std::shared_ptr<communication::Clients> clients_ = communication::NewClients();
  std::shared_ptr<communication::Service> sender_ = NewSender(clients_);

  // Declared after config_ and thus destroyed before it: the lambda that reads config_ through the
  // fixture is replaced while config_ still exists.
  base::ScopedOverride<decltype(conf::Initialize)> init_kept_{conf::Initialize};

 private:
  base::ScopedOverride<decltype(utility::readLegacyForProxyValues)> legacy_kept_{utility::readLegacyForProxyValues};
};

const std::string kPayloadLine = std::string("INFO   Kestrelhaus Service restart attempted. Sending this Information : "
                                             "{PathSuffix:/agentStartupFailure Method:POST Body:") +
                                 kBody + "} to " + kUrl;
// The line of a report that the agent service answered.
std::string Answered(int code) { return "INFO   Agent service answered " + std::string(kUrl) + " with HTTP " + std::to_string(code); }
const std::string kRequestView = std::string("{Method:POST URL:") + kUrl +
                                 " Header:map[Quillmark-Agent-OS:[windows]] ContentLength:" +
                                 std::to_string(std::string(kBody).size());

TEST_F(CommunicationTest, WithoutProxyOneDirectRequestAnd200IsSuccess) {
  EXPECT_FALSE(Send());
  const auto ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].config.proxy.mode, Mode::kEnvironment) << "the client without configured proxy";
  EXPECT_EQ(ex[0].request.method, "POST");
  EXPECT_EQ(ex[0].request.url, kUrl);
  EXPECT_EQ(ex[0].request.body, kBody);
  EXPECT_EQ(Headers(ex[0].request), "Quillmark-Agent-OS: windows\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{kPayloadLine, "DEBUG  Request: " + kRequestView + "} => " + kUrl,
                                                 Answered(200)}));
  EXPECT_TRUE(events_.Entries().empty()) << "an answered report is no Event Log entry";

  // The clients: direct and the user's Internet settings (built at its
  // first use), from the configuration's numbers; no proxy client.
  const auto& clients = clients_;
  EXPECT_FALSE(clients->proxyclient);
  clients->ieProxyclient->Create();
  const auto t = http_.Transports();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].proxy.mode, Mode::kSystem);
  for (const auto& c : t) {
    EXPECT_EQ(c.timeout_ms, 180000);
    EXPECT_EQ(c.max_idle_conns, 20);
    EXPECT_EQ(c.max_idle_conns_per_host, 20);
    EXPECT_EQ(c.idle_conn_timeout_ms, 180000);
    EXPECT_EQ(c.dial_timeout_ms, 100000);
    EXPECT_EQ(c.keep_alive_ms, 30000);
    EXPECT_EQ(c.tls_handshake_timeout_ms, 30000);
    EXPECT_EQ(c.expect_continue_timeout_ms, 1000);
    EXPECT_TRUE(c.verify_tls);
    EXPECT_TRUE(c.tls_session_cache);
  }
}

TEST_F(CommunicationTest, AnyOtherDirectStatusIsFinalAndAnError) {
  for (int code : {404, 201, 204, 500}) {
    capture_ = std::make_shared<fakes::CaptureWriter>();
    log_->SetWriter(capture_);
    const std::size_t before = http_.Exchanges().size();
    http_.Script(Mode::kEnvironment, {HttpAnswer::Status(code, "not found")});
    const Error err = Send();
    const std::string status = std::to_string(code) + " " + fakes::ReasonPhrase(code);
    EXPECT_EQ(err.Message(), "Status :  " + std::to_string(code) + ", " + status);
    EXPECT_EQ(http_.Exchanges().size(), before + 1) << "no further route after " << code;
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2], Answered(code)) << "answered, whatever the status";
    EXPECT_EQ(entries[3], "ERROR  Communication_Error Received a failure response Status : " + status +
                              " from response : +{" + status + " " + std::to_string(code) +
                              " HTTP/1.1 map[] 9}, for Source : " + kUrl);
  }
}

TEST_F(CommunicationTest, ProxyRefusalsGoOnceDirectWithoutTheCredential) {
  UseProxy("alice", "pw");
  for (int code : {305, 401, 403, 407, 504}) {
    FreshClients();
    const std::size_t before = http_.Exchanges().size();
    http_.Script(Mode::kFixed, {HttpAnswer::Status(code)});
    EXPECT_FALSE(Send()) << code;
    const auto all = http_.Exchanges();
    ASSERT_EQ(all.size(), before + 2) << code;
    const auto& viaProxy = all[before];
    const auto& direct = all[before + 1];
    EXPECT_EQ(viaProxy.config.proxy.mode, Mode::kFixed);
    EXPECT_EQ(viaProxy.config.proxy.url, "http://127.0.0.1:3128");
    EXPECT_EQ(viaProxy.config.proxy.user, "alice");
    EXPECT_EQ(viaProxy.config.proxy.password, "pw");
    EXPECT_EQ(direct.config.proxy.mode, Mode::kEnvironment);
    EXPECT_TRUE(direct.config.proxy.user.empty());
    for (const auto* e : {&viaProxy, &direct}) {
      EXPECT_EQ(Headers(e->request), "Quillmark-Agent-OS: windows\n") << "the credential goes to the proxy only";
      EXPECT_EQ(e->request.body, kBody);
    }
  }
}

TEST_F(CommunicationTest, OtherProxyAnswersAreFinal) {
  UseProxy("alice", "pw");
  // The two answers are used up in order. 500 is not among the proxy refusals, so the first send
  // ends there without a direct attempt, and the second still goes through the proxy: two
  // exchanges in total.
  http_.Script(Mode::kFixed, {HttpAnswer::Status(500), HttpAnswer::Status(200)});
  EXPECT_EQ(Send().Message(), "Status :  500, 500 Internal Server Error");
  EXPECT_FALSE(Send());
  const auto ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].config.proxy.mode, Mode::kFixed);
  EXPECT_EQ(ex[1].config.proxy.mode, Mode::kFixed);
}

TEST_F(CommunicationTest, DirectFailureTriesTheInternetSettingsOnceAndReturnsTheirResult) {
  const std::string refused = "Post \"" + std::string(kUrl) + "\": dial tcp 127.0.0.1:8443: connect: connection refused";
  http_.SetDefault(HttpAnswer::Failure(refused));
  http_.Script(Mode::kSystem, {HttpAnswer::Status(200)});
  EXPECT_FALSE(Send());
  auto ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].config.proxy.mode, Mode::kSystem);
  EXPECT_EQ(ex[1].request.body, kBody);
  auto entries = Entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], "DEBUG  Request with IE Proxy: " + kRequestView + "} => " + kUrl);
  EXPECT_EQ(entries.back(), Answered(200));
  EXPECT_TRUE(events_.Entries().empty());

  // Their failure is the send's result, in the offline form: every route
  // failed, a Warning line and its Event Log entry with the same message.
  EXPECT_EQ(Send().Message(), "ErrClientOffline : " + refused);
  EXPECT_EQ(http_.Exchanges().size(), 4u);
  const std::string failed =
      "Sending to " + std::string(kUrl) + " failed on every route. Error :: ErrClientOffline : " + refused;
  EXPECT_EQ(Entries().back(), "WARN   " + failed);
  EXPECT_EQ(events_.Entries(), (std::vector<fakes::EventEntry>{
                                   {"KestrelhausManager", 125, failed, platform::EventType::kWarning}}));

  // All three routes: each attempt carries the whole body.
  FreshClients();
  UseProxy("alice", "pw");
  http_.Script(Mode::kFixed, {HttpAnswer::Status(407)});
  http_.Script(Mode::kSystem, {HttpAnswer::Status(403)});
  EXPECT_EQ(Send().Message(), "Status :  403, 403 Forbidden") << "403 is final on the last route";
  ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 7u);
  EXPECT_EQ(ex[4].config.proxy.mode, Mode::kFixed);
  EXPECT_EQ(ex[5].config.proxy.mode, Mode::kEnvironment);
  EXPECT_EQ(ex[6].config.proxy.mode, Mode::kSystem);
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(ex[i].request.body, kBody);
    EXPECT_EQ(Headers(ex[i].request), "Quillmark-Agent-OS: windows\n");
  }
}

TEST_F(CommunicationTest, ProxyTransportFailureGoesDirect) {
  UseProxy("", "");
  // No status at all, just a failed connection to the proxy. That leads to the direct route just
  // as a refusal status does.
  http_.Script(Mode::kFixed, {HttpAnswer::Failure("Post \"x\": proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused")});
  EXPECT_FALSE(Send());
  const auto ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].config.proxy.mode, Mode::kEnvironment);
}

TEST_F(CommunicationTest, EmptyEndpointGivesTwoSlashesAndAnIndentedBodyStaysOneLogLine) {
  config_.EndPointID = "";
  const std::string body = "{\n   \"action\": \"stop\"\n}\n";
  EXPECT_FALSE(sender_->Send("tx-2", {"/agentTamperProtection", "POST", body}));
  ASSERT_EQ(http_.Exchanges().size(), 1u);
  EXPECT_EQ(http_.Exchanges()[0].request.url, "https://localhost:8443/agent/v1//agentTamperProtection");
  EXPECT_EQ(http_.Exchanges()[0].request.body, body);
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Entry(lines[0]),
            "INFO   Kestrelhaus Service restart attempted. Sending this Information : {PathSuffix:/agentTamperProtection "
            "Method:POST Body:{\\n   \"action\": \"stop\"\\n}\\n} to "
            "https://localhost:8443/agent/v1//agentTamperProtection");
  EXPECT_EQ(lib::fmt::Sprintf("%v", communication::Payload{"/p", "POST", "a\tb\x01"}), "{/p POST a\\tb\\x01}");
}

TEST_F(CommunicationTest, TheEndpointIdIsOneSegmentOfThePath) {
  config_.EndPointID = "ep/../../admin?x=1#f";
  EXPECT_FALSE(Send());
  ASSERT_EQ(http_.Exchanges().size(), 1u);
  EXPECT_EQ(http_.Exchanges()[0].request.url,
            "https://localhost:8443/agent/v1/ep%2F..%2F..%2Fadmin%3Fx%3D1%23f/agentStartupFailure");
}

TEST(CommunicationPathSegment, OnlyUnreservedBytesStayAndDotSegmentsAreEncoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ep-1", "ep-1"},  // the identifiers of today, byte for byte
      {"0f3c2a9e-7b1d-4c5e-9a8b-1234567890ab", "0f3c2a9e-7b1d-4c5e-9a8b-1234567890ab"},
      {"Az09-._~", "Az09-._~"},
      {"", ""},
      {"ep/../../admin?x=1#f", "ep%2F..%2F..%2Fadmin%3Fx%3D1%23f"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},  // no dot segment
      {"a..b", "a..b"},
      {"a\\b", "a%5Cb"},
      {"a%2Fb", "a%252Fb"},  // nothing the server would decode into a separator
      {"a b+c;d=e&f:g@h", "a%20b%2Bc%3Bd%3De%26f%3Ag%40h"},
      {"\r\n\t", "%0D%0A%09"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7f\xff", "%7F%FF"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(communication::PathSegment(id), want) << id;
}

// The service's stop, given to the sender for one test.
class StopOfSends {
 public:
  StopOfSends() { communication::SetStopToken(source.get_token()); }
  ~StopOfSends() { communication::SetStopToken({}); }
  std::stop_source source;
};

TEST_F(CommunicationTest, AStopCutsTheRouteUnderWayShortAndNoFurtherRouteIsTried) {
  struct Case {
    const char* what;
    bool proxy;
    std::optional<Mode> stopOn;  // the route whose request the stop overtakes; none: before the send
    std::vector<Mode> sent;
  };
  const std::vector<Case> cases = {
      {"stopped before the send", true, std::nullopt, {}},
      {"stopped on the proxy route", true, Mode::kFixed, {Mode::kFixed}},
      {"stopped on the direct route", false, Mode::kEnvironment, {Mode::kEnvironment}},
      {"stopped on the last route", false, Mode::kSystem, {Mode::kEnvironment, Mode::kSystem}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshClients();
    config_.ProxySetting = {};
    if (c.proxy) UseProxy("", "");
    const std::size_t before = http_.Exchanges().size();
    const std::size_t linesBefore = capture_->Lines().size();
    StopOfSends stop;
    if (!c.stopOn) stop.source.request_stop();
    const std::string canceled = "Post \"" + std::string(kUrl) + "\": context canceled";
    std::vector<bool> tokenCarried;
    http_.SetHandler([&](const platform::http::TransportConfig& config, const platform::http::Request& request) {
      tokenCarried.push_back(request.stop == stop.source.get_token());
      if (config.proxy.mode == c.stopOn) {
        // The transport gives up once the stop comes.
        stop.source.request_stop();
        return HttpAnswer::Failure(canceled);
      }
      return HttpAnswer::Failure("Post \"" + std::string(kUrl) +
                                 "\": dial tcp 127.0.0.1:8443: connect: connection refused");
    });
    const Error err = Send();
    std::vector<Mode> sent;
    const auto ex = http_.Exchanges();
    for (std::size_t i = before; i < ex.size(); ++i) sent.push_back(ex[i].config.proxy.mode);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(tokenCarried, std::vector<bool>(c.sent.size(), true));
    EXPECT_EQ(err.Message(), canceled);
    const auto lines = capture_->Lines();
    ASSERT_GT(lines.size(), linesBefore);
    EXPECT_EQ(Entry(lines.back()), "INFO   Sending to " + std::string(kUrl) +
                                       " was cancelled by the service's stop: no further route is tried");
  }
  EXPECT_TRUE(events_.Entries().empty()) << "a send cut short by the stop did not fail on every route";
}

TEST_F(CommunicationTest, WithoutAStopASendGoesOnAsBefore) {
  std::vector<bool> stoppable;
  http_.SetHandler([&](const platform::http::TransportConfig&, const platform::http::Request& request) {
    stoppable.push_back(request.stop.stop_possible());
    return HttpAnswer::Status(200);
  });
  EXPECT_FALSE(Send());
  EXPECT_EQ(stoppable, std::vector<bool>{false});
}

TEST_F(CommunicationTest, UnreadableConfigurationSendsNothing) {
  conf::Initialize = init_kept_.Previous();  // the real loader, with a file that is not there
  const base::ScopedOverride missing_file(conf::ConfigFilePath, testing::TempDir() + "no-such-communication-conf.json");
  const Error err = Send();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("JSONFileNotFound"), std::string::npos) << err.Message();
  // The send must stop at the configuration error: neither a request nor a client may come from
  // the defaults that the loader returns along with the error.
  EXPECT_TRUE(http_.Exchanges().empty());
  EXPECT_TRUE(http_.Transports().empty());
  // Built from the returned error in its detailed form, so the test doesn't depend on that text.
  std::string golden = lib::fmt::Sprintf(
      "ERROR  Config_Error Config Initialization failed as unable to read configuration file : %s. Error: %+v",
      conf::ConfigFilePath, err);
  if (golden.back() == '\n') golden.pop_back();  // the detailed form ends the line itself
  EXPECT_EQ(Entries(), std::vector<std::string>{golden});
}

TEST_F(CommunicationTest, UnusableUrlIsRefusedBeforeAnyClientIsBuilt) {
  config_.AgentServiceURL = "https://local host/agent/v1";
  const Error err = Send();
  const std::string url = "https://local host/agent/v1/ep-1/agentStartupFailure";
  EXPECT_EQ(err.Message(), "parse \"" + url + "\": invalid character \" \" in host name");
  // Even the direct client is absent, which shows that the URL is parsed before a client is looked
  // up or built.
  EXPECT_TRUE(http_.Transports().empty());
  EXPECT_EQ(Entries().back(), "ERROR  Communication_Error Failed to create a request-1 for Source : " + url +
                                  " with Error :: " + err.Message());
  config_.AgentServiceURL = "localhost/agent/v1";
  EXPECT_EQ(Send().Message(), "parse \"localhost/agent/v1/ep-1/agentStartupFailure\": missing protocol scheme");
}

TEST_F(CommunicationTest, ProxyRouteLogLinesAndAUserWithoutPassword) {
  UseProxy("alice", "");
  http_.Script(Mode::kFixed, {HttpAnswer::Status(407)});
  EXPECT_FALSE(Send());
  const auto ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].config.proxy.user, "alice");
  EXPECT_EQ(ex[0].config.proxy.password, "");
  EXPECT_EQ(Headers(ex[0].request), "Quillmark-Agent-OS: windows\n");
  EXPECT_FALSE(clients_->proxyCredentials) << "no credential pair without a password";
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{
                kPayloadLine,
                "INFO   Create and Initialize HTTP client with proxy. Config: {EndPointID:ep-1 DCRegID: "
                "AgentServiceURL:https://localhost:8443/agent/v1 IdleConnTimeoutMinute:3 MaxIdleConns:20 "
                "MaxIdleConnsPerHost:20 TimeoutMinute:3 DialKeepAliveSecond:30 DialTimeoutSecond:100 "
                "ExpectContinueTimeoutSecond:1 TLSHandshakeTimeoutSecond:30 ProxySetting:{IP:127.0.0.1 Port:3128 "
                "UserName:alice Password: Protocol:http}}",
                "DEBUG  Request with Proxy set in legacy agent: " + kRequestView + " ProxyAuthorization:} => " + kUrl,
                "DEBUG  Request: " + kRequestView + "} => " + kUrl,
                Answered(200),
            }));
}

TEST_F(CommunicationTest, SentinelPasswordNeverReachesALogLine) {
  const std::string password = "S3ntinel%Pw:x";
  UseProxy("alice", password);
  const std::string pair64 = base::Base64Encode("alice:" + password);
  const std::string pw64 = base::Base64Encode(password);
  http_.Script(Mode::kFixed, {HttpAnswer::Status(407)});
  http_.Script(Mode::kEnvironment, {HttpAnswer::Failure("Post \"x\": read: connection was forcibly closed")});
  http_.Script(Mode::kSystem, {HttpAnswer::Status(502)});
  EXPECT_EQ(Send().Message(), "Status :  502, 502 Bad Gateway");
  EXPECT_TRUE(clients_->proxyCredentials);
  ASSERT_FALSE(http_.Exchanges().empty());
  EXPECT_EQ(http_.Exchanges()[0].config.proxy.user, "alice") << "the proxy client's transport carries the pair";
  EXPECT_EQ(http_.Exchanges()[0].config.proxy.password, password);

  std::vector<std::string> lines = capture_->Lines();
  for (const std::string& line : process_log_->Lines()) lines.push_back(line);
  ASSERT_GE(lines.size(), 6u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(pair64), std::string::npos) << line;
    EXPECT_EQ(line.find(pw64), std::string::npos) << line;
  }
  EXPECT_EQ(capture_->Matching("Password:********").size(), 1u);
  EXPECT_EQ(capture_->Matching("ProxyAuthorization:********}").size(), 1u);
  // The proxy resolution's own line, password masked.
  EXPECT_EQ(process_log_->Matching("Proxy configured for the agent manager through agent config file").size(), 1u);
}

TEST_F(CommunicationTest, ClientsAreFixedByTheFirstSend) {
  EXPECT_FALSE(Send());
  // Would give 540000 ms if the client were rebuilt; the transport must stay at the 180000 ms of
  // the first send.
  config_.TimeoutMinute = 9;
  config_.EndPointID = "ep-2";
  EXPECT_FALSE(Send());
  const auto t = http_.Transports();
  ASSERT_EQ(t.size(), 1u) << "no client is rebuilt";
  EXPECT_EQ(t[0].timeout_ms, 180000);
  const auto ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].config.timeout_ms, 180000);
  EXPECT_EQ(ex[1].request.url, "https://localhost:8443/agent/v1/ep-2/agentStartupFailure") << "the URL is fresh";
}

// The clients belong to the set: every sender over it (GetService's too)
// sends through the clients the first send built; a sender over another
// set builds its own.
TEST_F(CommunicationTest, SendersOverOneSetShareItsClientsAndAnotherSetHasItsOwn) {
  EXPECT_FALSE(Send());
  const communication::Payload payload{"/agentStartupFailure", "POST", kBody};
  EXPECT_FALSE(NewSender(clients_)->Send("tx-2", payload));
  EXPECT_FALSE(communication::GetService(clients_)->Send("tx-3", payload));
  EXPECT_EQ(http_.Transports().size(), 1u) << "one direct client served the three senders";

  const std::shared_ptr<communication::Clients> other = communication::NewClients();
  EXPECT_FALSE(NewSender(other)->Send("tx-4", payload));
  EXPECT_EQ(http_.Transports().size(), 2u) << "the other set built a client of its own";
  EXPECT_NE(other->client, clients_->client);
  EXPECT_NE(other->breakers, clients_->breakers);
  EXPECT_EQ(http_.Exchanges().size(), 4u);
}

TEST_F(CommunicationTest, ProxyNamedAfterTheFirstSendGetsItsClientOnce) {
  EXPECT_FALSE(Send());
  UseProxy("alice", "pw");
  EXPECT_FALSE(Send());
  EXPECT_FALSE(Send());
  const auto ex = http_.Exchanges();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[1].config.proxy.mode, Mode::kFixed);
  EXPECT_EQ(ex[2].config.proxy.mode, Mode::kFixed);
  // The proxy client is added beside the existing direct one, and the third send reuses it instead
  // of building another.
  EXPECT_EQ(http_.Transports().size(), 2u) << "the direct and the proxy client";
  EXPECT_EQ(capture_->Matching("Create and Initialize HTTP client with proxy.").size(), 1u);
}

TEST_F(CommunicationTest, ConcurrentFirstSendsShareOneBuild) {
  UseProxy("alice", "pw");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates. The results are read only after the joins.
  std::vector<Error> results(6);
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { results[i] = Send(); });
  for (std::thread& t : threads) t.join();
  for (const Error& e : results) EXPECT_FALSE(e);
  // The direct client is missing from the count because it is built when first needed, and here
  // the proxy answered each send.
  EXPECT_EQ(http_.Transports().size(), 1u) << "one proxy client served all";
  EXPECT_EQ(capture_->Matching("Create and Initialize HTTP client with proxy.").size(), 1u);
  EXPECT_EQ(http_.Exchanges().size(), 6u);
}

// Calls createRequest directly, without the fixture, since no client or configuration is involved.
TEST(CommunicationRequest, OnlyTheAgentOsHeaderAndBadMethodsAreRefused) {
  auto [r, err] = communication::createRequest("POST", kUrl, kBody);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.headers, (platform::http::Headers{{"Quillmark-Agent-OS", "windows"}}));
  EXPECT_EQ(communication::createRequest("PO ST", kUrl, "").error().Message(), "net/http: invalid method \"PO ST\"");
  EXPECT_EQ(communication::createRequest("POST", "https://h/%zz", "").error().Message(),
            "parse \"https://h/%zz\": invalid URL escape \"%zz\"");
  // Pins the set that decides which proxy answers lead to a direct attempt; the refusal test above
  // loops over the same five codes.
  EXPECT_EQ(communication::proxyErrorStatus, (std::set<int>{305, 401, 403, 407, 504}));
}

}  // namespace communication_test
