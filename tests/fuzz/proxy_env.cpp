// The proxy-environment matcher: HTTPS_PROXY, HTTP_PROXY and NO_PROXY of any
// text against any request URL. A loopback target and NO_PROXY "*" always go
// direct; a proxy chosen has a scheme it can speak, a port and no user info
// in its URL; the password of the variable's user info is never in an error
// text; NO_PROXY entries ignore letter case, and a host name exempts itself
// and its subdomains.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http_env_proxy.h"
#include "tests/fuzz/check.h"

namespace {

namespace http = platform::http;

constexpr const char* kPassword = "Pz-pass-5Wq";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A plain host name: letters, digits, '-' and '.', not starting or ending
// with '.', with a letter in its last label (so that it is no IP address).
bool PlainName(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  const std::string last = s.substr(s.rfind('.') == std::string::npos ? 0 : s.rfind('.') + 1);
  bool letter = false;
  for (char c : last) letter = letter || std::islower(static_cast<unsigned char>(c));
  if (!letter) return false;
  for (char c : s) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  http::ProxyEnvironment env;
  const bool with_password = in.ConsumeBool();
  std::string proxy = in.ConsumeRandomLengthString(64);
  if (with_password) {
    // scheme://user:<password>@rest, each piece from the input.
    const std::string scheme = in.ConsumeRandomLengthString(8);
    const std::string user = in.ConsumeRandomLengthString(8);
    proxy = scheme + "://" + user + ":" + kPassword + "@" + proxy;
  }
  if (in.ConsumeBool()) {
    env.https_proxy = proxy;
  } else {
    env.http_proxy = proxy;
  }
  env.no_proxy = in.ConsumeRandomLengthString(64);
  const int port = in.ConsumeIntegralInRange<int>(0, 70000);
  const std::string host = in.ConsumeRandomLengthString(32);
  const std::string url = in.ConsumeRemainingBytesAsString();

  const http::EnvProxyChoice choice = http::ChooseEnvironmentProxy(env, url);
  if (with_password && std::string(proxy).find(kPassword) == proxy.rfind(kPassword)) {
    FUZZ_CHECK(choice.error.find(kPassword) == std::string::npos, "an error never shows the proxy's password");
  }
  if (!choice.direct && choice.error.empty()) {
    FUZZ_CHECK(choice.scheme == "http" || choice.scheme == "https" || choice.scheme == "socks5" ||
                   choice.scheme == "socks5h",
               "a chosen proxy speaks a known scheme");
    // An explicit port 0 is taken as written (the connection then fails).
    FUZZ_CHECK(choice.port >= 0 && choice.port <= 65535, "a chosen proxy has a port number");
    FUZZ_CHECK(choice.url.rfind(choice.scheme + "://", 0) == 0, "the proxy URL begins with its scheme");
    FUZZ_CHECK(choice.url.find('@') == std::string::npos, "the proxy URL carries no user info");
  }
  if (!choice.direct) {
    // The same request with everything exempted goes direct.
    http::ProxyEnvironment all = env;
    all.no_proxy = " * ";
    FUZZ_CHECK(http::ChooseEnvironmentProxy(all, url).direct, "NO_PROXY \"*\" sends everything direct");
  }

  const std::string lower_host = Lower(host);
  const bool matches = http::NoProxyMatches(env.no_proxy, lower_host, port);
  FUZZ_CHECK(matches == http::NoProxyMatches(Upper(env.no_proxy), lower_host, port),
             "NO_PROXY entries ignore letter case");
  if (http::IsLoopbackHost(lower_host)) {
    http::ProxyEnvironment to_loopback = env;
    to_loopback.https_proxy = "http://127.0.0.1:3128";
    const std::string target = "https://" + (lower_host.find(':') != std::string::npos ? "[" + lower_host + "]"
                                                                                          : lower_host) + "/";
    const http::EnvProxyChoice c = http::ChooseEnvironmentProxy(to_loopback, target);
    FUZZ_CHECK(c.direct, "a loopback target goes direct");
  }
  if (PlainName(lower_host) && port > 0 && port <= 65535) {
    FUZZ_CHECK(http::NoProxyMatches(lower_host, lower_host, port), "a name exempts itself");
    FUZZ_CHECK(http::NoProxyMatches(lower_host, "sub." + lower_host, port), "a name exempts its subdomains");
    FUZZ_CHECK(http::NoProxyMatches("." + lower_host, "sub." + lower_host, port), "\".name\" exempts subdomains");
    FUZZ_CHECK(http::NoProxyMatches(lower_host + ":" + std::to_string(port), lower_host, port),
               "a name with the port exempts it");
  }
  return 0;
}
