/*
 * Checks how a client configuration becomes transport settings, a proxy choice and a redirect
 * policy. The configuration tests call transport() and proxy() directly and compare the structs
 * they return. The client tests first create a FakeHttp, which records the transports asked for
 * and answers requests from a script or a handler. The redirect tests then compare what Do()
 * returns with the exchanges the fake saw.
 */
#include "lib/communication/http/client/client.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_http.h"

namespace http_client_test {

namespace client = lib::communication::http::client;
using Mode = platform::http::ProxyConfig::Mode;

client::Config Sample() {
  // The eight values differ from one another, also after conversion, so a setting copied into the
  // wrong transport field cannot pass by chance.
  client::Config c;
  c.Settings.TimeoutMinute = 3;
  c.Settings.MaxIdleConns = 20;
  c.Settings.MaxIdleConnsPerHost = 7;
  c.Settings.IdleConnTimeoutMinute = 4;
  c.Settings.DialTimeoutSecond = 100;
  c.Settings.DialKeepAliveSecond = 30;
  c.Settings.TLSHandshakeTimeoutSecond = 25;
  c.Settings.ExpectContinueTimeoutSecond = 1;
  return c;
}

TEST(HttpClientConfig, MinutesAndSecondsBecomeMillisecondsAndPoolDefaults) {
  client::Config c = Sample();
  platform::http::TransportConfig t = client::transport(c, false, false);
  // 3 minutes * 60 * 1000 = 180000 ms, and the 4 idle minutes give 240000 in the same way; the
  // settings in seconds are multiplied by 1000 only.
  EXPECT_EQ(t.timeout_ms, 180000);
  EXPECT_EQ(t.dial_timeout_ms, 100000);
  EXPECT_EQ(t.keep_alive_ms, 30000);
  EXPECT_EQ(t.max_idle_conns, 20);
  EXPECT_EQ(t.max_idle_conns_per_host, 7);
  EXPECT_EQ(t.idle_conn_timeout_ms, 240000);
  EXPECT_EQ(t.tls_handshake_timeout_ms, 25000);
  EXPECT_EQ(t.expect_continue_timeout_ms, 1000);
  // Sample() sets no redirect limit, so this 10 is a default.
  EXPECT_EQ(t.max_redirects, 10);
  EXPECT_TRUE(t.verify_tls) << "a basic transport keeps the platform's verification";
  EXPECT_FALSE(t.tls_session_cache);

  // Zero idle connections per host is not passed on: it turns into 2.
  c.Settings.MaxIdleConnsPerHost = 0;
  c.ValidateSSLCertificate = false;
  // The second argument picks the TLS variant, which takes verification from the configuration and
  // turns the session cache on. The third would ignore the proxy.
  const platform::http::TransportConfig tls = client::transport(c, true, false);
  EXPECT_EQ(tls.max_idle_conns_per_host, 2);
  EXPECT_FALSE(tls.verify_tls);
  EXPECT_TRUE(tls.tls_session_cache);
  EXPECT_EQ(tls.timeout_ms, 180000);
}

TEST(HttpClientConfig, ProxyChoice) {
  struct Case {
    const char* name;
    std::string address;
    std::string protocol;
    bool ie;
    bool ignore;
    Mode mode;
    std::string url;
  };
  // The rows fix the precedence: the Internet settings win even over an ignored proxy, ignoring
  // wins over a named address, and an address that does not make a valid URL falls back to the
  // environment. Only kFixed carries a URL.
  const Case cases[] = {
      {"no address: environment", "", "http", false, false, Mode::kEnvironment, ""},
      {"named proxy", "127.0.0.1", "http", false, false, Mode::kFixed, "http://127.0.0.1:3128"},
      {"host name", "proxy.local", "https", false, false, Mode::kFixed, "https://proxy.local:3128"},
      {"empty protocol does not parse: environment", "127.0.0.1", "", false, false, Mode::kEnvironment, ""},
      {"bad scheme: environment", "127.0.0.1", "ht tp", false, false, Mode::kEnvironment, ""},
      {"blank in host: environment", "127.0.0 .1", "http", false, false, Mode::kEnvironment, ""},
      {"user's Internet settings win", "127.0.0.1", "http", true, false, Mode::kSystem, ""},
      {"ignored proxy", "127.0.0.1", "http", false, true, Mode::kNone, ""},
      {"ignored proxy, Internet settings", "", "", true, true, Mode::kSystem, ""},
  };
  for (const Case& c : cases) {
    client::Config config = Sample();
    config.ProxySetting.IP = c.address;
    config.ProxySetting.Port = 3128;
    config.ProxySetting.Protocol = c.protocol;
    config.UseIEProxy = c.ie;
    const platform::http::ProxyConfig p = client::transport(config, true, c.ignore).proxy;
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.url, c.url) << c.name;
  }
}

TEST(HttpClientConfig, NamedProxyCarriesTheCredentials) {
  // The credentials travel in fields of their own and not in the URL, so the colon in the password
  // needs no escaping.
  const client::ProxySetting named = {"127.0.0.1", 8080, "alice", lib::fmt::Secret("pw:1"), "http"};
  const platform::http::ProxyConfig p = client::proxy(named);
  EXPECT_EQ(p.mode, Mode::kFixed);
  EXPECT_EQ(p.url, "http://127.0.0.1:8080");
  EXPECT_EQ(p.user, "alice");
  EXPECT_EQ(p.password, "pw:1");
  EXPECT_EQ(lib::fmt::Sprintf("%+v", named), "{IP:127.0.0.1 Port:8080 UserName:alice Password:******** Protocol:http}");
}

TEST(HttpClientBuild, BasicAndTlsClients) {
  // Neither Basic() nor TLS() takes the fake as an argument, so it must exist before the clients
  // are built for their transports to be recorded.
  fakes::FakeHttp http;
  client::Config config = Sample();
  // Off for the first two clients: only the TLS one follows it. It is on again for the third.
  config.ValidateSSLCertificate = false;
  client::Basic(config, false);
  client::TLS(config, false);
  config.ValidateSSLCertificate = true;
  client::TLS(config, true);
  const auto t = http.Transports();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].timeout_ms, 180000);
  EXPECT_FALSE(t[0].tls_session_cache);
  EXPECT_TRUE(t[0].verify_tls) << "a basic client keeps the platform's verification";
  EXPECT_EQ(t[1].timeout_ms, 180000);
  EXPECT_FALSE(t[1].verify_tls);
  EXPECT_TRUE(t[1].tls_session_cache);
  EXPECT_TRUE(t[2].verify_tls);
  EXPECT_EQ(t[2].proxy.mode, Mode::kNone);
}

TEST(HttpClientDo, TransportFailureIsAnErrorAndStatusesAreResponses) {
  fakes::FakeHttp http;
  // Scripts are kept by proxy mode; this client names no proxy and does not ignore it, so it runs
  // under kEnvironment. The answers are used in order, one for each Do().
  http.Script(Mode::kEnvironment, {fakes::HttpAnswer::Status(503, "busy"),
                                   fakes::HttpAnswer::Failure("Post \"https://localhost:1/x\": connection refused")});
  auto c = client::TLS(Sample(), false);
  client::Request r{"POST", "https://localhost:1/x", {}, "body"};
  auto [resp, err] = c->Do(r);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(err);
  EXPECT_EQ(resp->status_code, 503);
  EXPECT_EQ(resp->body, "busy");
  auto [none, failure] = c->Do(r);
  EXPECT_FALSE(none);
  EXPECT_EQ(failure.Message(), "Post \"https://localhost:1/x\": connection refused");
}

// A server that redirects every request to the next path.
fakes::HttpAnswer Redirect(int code, const std::string& location) {
  fakes::HttpAnswer a = fakes::HttpAnswer::Status(code);
  a.response.headers.emplace_back("Location", location);
  return a;
}

TEST(HttpClientRedirect, PolicyIsAskedAtEveryHopAndTheDefaultStopsAfterTen) {
  fakes::FakeHttp http;
  http.SetHandler([](const platform::http::TransportConfig&, const platform::http::Request& r) {
    // Each hop adds one "a" to the path, so the URL in the final error shows how many redirects
    // were answered.
    return Redirect(307, r.url + "a");
  });
  auto c = client::Basic(Sample(), true);
  // Setting a policy makes a second transport whose own limit is 0. It hands each redirect back,
  // which lets the client ask the policy before going on.
  c->SetCheckRedirect(client::DefaultCheckRedirect);
  ASSERT_EQ(http.Transports().size(), 2u);
  EXPECT_EQ(http.Transports()[1].max_redirects, 0) << "the client follows redirects itself";

  auto [resp, err] = c->Do({"POST", "https://localhost:8443/p", {{"X-A", "1"}}, "payload"});
  // A refused redirect gives both values: the last response, still a 307, and the error.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 307);
  EXPECT_EQ(err.Message(), "Post \"https://localhost:8443/paaaaaaaaaa\": stopped after 10 redirects");
  const auto ex = http.Exchanges();
  // The original request and nine followed ones. The tenth redirect, to the path with ten "a"s, is
  // refused before it is sent.
  ASSERT_EQ(ex.size(), 10u);
  for (const auto& e : ex) {
    EXPECT_EQ(e.config.max_redirects, 0);
    EXPECT_EQ(e.request.method, "POST");
    EXPECT_EQ(e.request.body, "payload") << "307 repeats the body";
  }
}

TEST(HttpClientRedirect, SeeOtherBecomesGetAndACustomPolicyCanStop) {
  fakes::FakeHttp http;
  http.Script(Mode::kNone, {Redirect(303, "/done?x=1"), fakes::HttpAnswer::Status(200, "ok")});
  auto c = client::Basic(Sample(), true);
  std::vector<std::string> asked;
  // `via` holds the requests already made, so its size is 1 at the first hop. Returning an empty
  // error lets the redirect go on.
  c->SetCheckRedirect([&](const client::Request& next, const std::vector<client::Request>& via) {
    asked.push_back(next.method + " " + next.url + " via " + std::to_string(via.size()));
    return lib::errors::Error();
  });
  // After a 303 the POST goes on as a GET without its body or Content-Type. The relative location
  // replaces the whole path: /dir/start becomes /done on the same host.
  auto [resp, err] = c->Do({"POST", "https://localhost:8443/dir/start", {{"Content-Type", "x"}}, "payload"});
  ASSERT_TRUE(resp);
  EXPECT_FALSE(err);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(asked, std::vector<std::string>{"GET https://localhost:8443/done?x=1 via 1"});
  const auto ex = http.Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].request.body, "");
  EXPECT_TRUE(ex[1].request.headers.empty());

  http.Script(Mode::kNone, {Redirect(302, "https://localhost:9/else")});
  c->SetCheckRedirect([](const client::Request&, const std::vector<client::Request>&) {
    return lib::errors::New("no thanks");
  });
  // The error names the refused target, not the URL first asked for.
  auto [stopped, why] = c->Do({"GET", "https://localhost:8443/x", {}, ""});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status_code, 302);
  EXPECT_EQ(why.Message(), "Get \"https://localhost:9/else\": no thanks");
}

TEST(HttpClientRedirect, ErrRedirectLoopText) {
  // The bare text; Do() puts the method and the URL in front of it.
  EXPECT_EQ(client::ErrRedirectLoop.Message(), "stopped after 10 redirects");
}

}  // namespace http_client_test
