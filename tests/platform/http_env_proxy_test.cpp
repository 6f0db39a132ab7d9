#include "platform/http_env_proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(NoProxyMatches, Entries) {
  struct Case {
    const char* no_proxy;
    const char* host;
    int port;
    bool match;
  };
  const Case cases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {" * ", "example.com", 443, true},
      {"other.org, *", "example.com", 443, true},
      // A name covers itself and its subdomains, case-insensitively.
      {"example.com", "example.com", 443, true},
      {"Example.COM", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      // ".domain" and "*.domain" cover the subdomains only.
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, false},
      {"*.example.com", "api.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      // Ports.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"localhost:443", "localhost", 443, true},
      // Addresses and ranges.
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.0.0.0/8", "10.200.1.1", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 80, false},
      {"::1", "::1", 443, true},
      {"[::1]:443", "::1", 443, true},
      {"[::1]:443", "::1", 80, false},
      {"fd00::/8", "fd12::5", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      // Blank and malformed entries are skipped.
      {" , ,example.com", "example.com", 443, true},
      {":443", "example.com", 443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.match)
        << "NO_PROXY=\"" << c.no_proxy << "\" host " << c.host << ":" << c.port;
  }
}

TEST(ChooseEnvironmentProxy, SchemeDecidesTheVariable) {
  ProxyEnvironment env;
  env.https_proxy = "http://secure-proxy:3128";
  env.http_proxy = "plain-proxy:8080";
  const EnvProxyChoice https = ChooseEnvironmentProxy(env, "https://server.example/path");
  ASSERT_FALSE(https.direct);
  EXPECT_EQ(https.url, "http://secure-proxy:3128");
  EXPECT_EQ(https.host, "secure-proxy");
  EXPECT_EQ(https.port, 3128);

  // Without a scheme the value is an http proxy.
  const EnvProxyChoice plain = ChooseEnvironmentProxy(env, "http://server.example/path");
  ASSERT_FALSE(plain.direct);
  EXPECT_EQ(plain.url, "http://plain-proxy:8080");

  // HTTPS_PROXY does not stand in for HTTP_PROXY, nor the other way round.
  ProxyEnvironment only_http;
  only_http.http_proxy = "plain-proxy:8080";
  EXPECT_TRUE(ChooseEnvironmentProxy(only_http, "https://server.example/").direct);
}

TEST(ChooseEnvironmentProxy, NoProxyAndUserInfo) {
  ProxyEnvironment env;
  env.https_proxy = "http://us%40er:p%3Ass@proxy.example";
  env.no_proxy = "internal.example";
  EXPECT_TRUE(ChooseEnvironmentProxy(env, "https://api.internal.example:8443/x").direct);

  const EnvProxyChoice choice = ChooseEnvironmentProxy(env, "https://server.example/x");
  ASSERT_FALSE(choice.direct);
  EXPECT_EQ(choice.url, "http://proxy.example:80");  // user info kept apart, default port filled in
  EXPECT_TRUE(choice.has_user);
  EXPECT_EQ(choice.user, "us@er");
  EXPECT_EQ(choice.password, "p:ss");
}

TEST(ChooseEnvironmentProxy, LoopbackTargetsGoDirect) {
  ProxyEnvironment env;
  env.https_proxy = "http://127.0.0.1:3128";
  env.http_proxy = "http://127.0.0.1:3128";
  struct Case {
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {"https://localhost/agent/v1", true},
      {"https://LOCALHOST:8443/agent/v1", true},
      {"http://127.0.0.1:8080/", true},
      {"https://127.255.0.9/", true},
      {"https://[::1]:8443/", true},
      {"https://[::ffff:127.0.0.1]/", true},
      {"https://[0:0:0:0:0:0:0:1]/", true},
      {"https://128.0.0.1/", false},
      {"https://[::2]/", false},
      {"https://localhost.example/", false},
      {"https://mylocalhost/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseEnvironmentProxy(env, c.url).direct, c.direct) << c.url;
    // The host's stand-in for the user's settings knows no such rule.
    EXPECT_FALSE(ChooseEnvironmentProxy(env, c.url, /*loopback_direct=*/false).direct) << c.url;
  }
}

TEST(ChooseEnvironmentProxy, UnusableValueIsAnError) {
  ProxyEnvironment env;
  env.https_proxy = "ftp://proxy.example:21";
  const EnvProxyChoice choice = ChooseEnvironmentProxy(env, "https://server.example/");
  EXPECT_FALSE(choice.direct);
  EXPECT_NE(choice.error.find("invalid proxy address \"ftp://proxy.example:21\""), std::string::npos) << choice.error;
}

// The error shows the value, but never the password of its user info.
TEST(ChooseEnvironmentProxy, UnusableValueErrorMasksThePassword) {
  struct Case {
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {"ftp://alice:s3cret@proxy.example:21", "invalid proxy address \"ftp://alice:********@proxy.example:21\""},
      {"ftp://alice:p@ss:wd@proxy.example", "invalid proxy address \"ftp://alice:********@proxy.example\""},
      {"ftp://alice@proxy.example", "invalid proxy address \"ftp://alice@proxy.example\""},
      {"http://alice:s3cret@[::1", "invalid proxy address \"http://alice:********@[::1\""},
  };
  for (const Case& c : cases) {
    ProxyEnvironment env;
    env.https_proxy = c.value;
    const EnvProxyChoice choice = ChooseEnvironmentProxy(env, "https://server.example/");
    EXPECT_NE(choice.error.find(c.shown), std::string::npos) << choice.error;
    EXPECT_EQ(choice.error.find("s3cret"), std::string::npos) << choice.error;
    EXPECT_EQ(choice.error.find("ss:wd"), std::string::npos) << choice.error;
  }
}

// Upper case wins over lower case; on Windows both are one variable.
TEST(ReadProxyEnvironment, UpperCaseFirst) {
  const auto keep_upper = ProxyVariable("HTTPS_PROXY");
  const auto keep_lower = ProxyVariable("https_proxy");
  ASSERT_TRUE(SetProxyVariable("https_proxy", std::string("http://lower:1")));
  ASSERT_TRUE(SetProxyVariable("HTTPS_PROXY", std::string("http://upper:2")));
  EXPECT_EQ(ReadProxyEnvironment().https_proxy, "http://upper:2");
  ASSERT_TRUE(SetProxyVariable("HTTPS_PROXY", std::nullopt));
  const std::string after = ReadProxyEnvironment().https_proxy;
  // Elsewhere the lower-case variable is still there; on Windows it went too.
  EXPECT_TRUE(after == "http://lower:1" || after.empty()) << after;
  SetProxyVariable("https_proxy", keep_lower);
  SetProxyVariable("HTTPS_PROXY", keep_upper);
}

// Four numbers and then more is a name, not an address: it neither goes
// direct as loopback nor matches the address's NO_PROXY entry.
TEST(IsLoopbackHost, ANameThatBeginsWithAnAddressIsAName) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  for (const char* name : {"127.0.0.1.example", "127.0.0.1.2", "127.0.0.1.", "127.0.0.1.1ks"}) {
    EXPECT_FALSE(IsLoopbackHost(name)) << name;
  }
  ProxyEnvironment env;
  env.https_proxy = "http://127.0.0.1:3128";
  EXPECT_FALSE(ChooseEnvironmentProxy(env, "https://127.0.0.1.example/").direct);
  EXPECT_FALSE(NoProxyMatches("10.0.0.1", "10.0.0.1.example", 443));
  EXPECT_TRUE(NoProxyMatches("example", "10.0.0.1.example", 443));
  EXPECT_TRUE(NoProxyMatches("10.0.0.1", "10.0.0.1", 443));
}

}  // namespace
}  // namespace platform::http
