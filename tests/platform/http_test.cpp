#include "platform/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_internal.h"

namespace platform::http {
namespace {

using internal::ResolveReference;
using internal::SplitUrl;

TEST(SplitUrl, Parts) {
  const internal::UrlParts a = SplitUrl("HTTPS://User:P%40ss@Agent.Example:8443/api/v1/x?y=1#frag");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.scheme, "https");
  EXPECT_EQ(a.host, "agent.example");
  EXPECT_EQ(a.port, 8443);
  EXPECT_TRUE(a.explicit_port);
  EXPECT_EQ(a.user, "User");
  EXPECT_EQ(a.password, "P@ss");
  EXPECT_EQ(a.path, "/api/v1/x?y=1");

  const internal::UrlParts b = SplitUrl("https://[::1]/");
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.host, "::1");
  EXPECT_EQ(b.port, 443);
  EXPECT_EQ(SplitUrl("http://host?q").path, "/?q");
  EXPECT_EQ(SplitUrl("http://host").port, 80);

  for (const char* bad : {"", "host:80", "https://", "https://host:99999/", "https://host:8x/", "https://[::1/"}) {
    EXPECT_FALSE(SplitUrl(bad).ok) << bad;
  }
}

TEST(ResolveReference, Rfc3986Examples) {
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    const char* reference;
    const char* resolved;
  };
  for (const Case& c : {Case{"g", "http://a/b/c/g"}, Case{"./g", "http://a/b/c/g"}, Case{"g/", "http://a/b/c/g/"},
                        Case{"/g", "http://a/g"}, Case{"//g", "http://g"}, Case{"?y", "http://a/b/c/d;p?y"},
                        Case{"g?y", "http://a/b/c/g?y"}, Case{"#s", "http://a/b/c/d;p?q"}, Case{"..", "http://a/b/"},
                        Case{"../g", "http://a/b/g"}, Case{"../../g", "http://a/g"}, Case{"../../../g", "http://a/g"},
                        Case{"/./g", "http://a/g"}, Case{"g/../h", "http://a/b/c/h"}, Case{"", "http://a/b/c/d;p?q"},
                        Case{"https://other:8443/x/../y", "https://other:8443/y"}}) {
    EXPECT_EQ(ResolveReference(base, c.reference), c.resolved) << c.reference;
  }
}

TEST(ResolveReference, LocationsResolveAgainstTheCurrentUrl) {
  const std::string base = "https://h:1/a/b/c?q=1#f";
  const std::pair<const char*, const char*> cases[] = {
      {"https://other/x", "https://other/x"},
      {"//other:2/y", "https://other:2/y"},
      {"/root", "https://h:1/root"},
      {"d", "https://h:1/a/b/d"},
      {"../d?z", "https://h:1/a/d?z"},
      {"./", "https://h:1/a/b/"},
      {"?n=2", "https://h:1/a/b/c?n=2"},
      {"../../../..", "https://h:1/"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(ResolveReference(base, ref), want) << ref;
  EXPECT_EQ(ResolveReference("https://h", "x"), "https://h/x");
}

Response Redirect(int code, const std::string& location) {
  Response r;
  r.status_code = code;
  if (!location.empty()) r.headers.emplace_back("location", location);
  return r;
}

TEST(RedirectRequest, MethodBodyAndHeadersOfTheNextHop) {
  const Request post{"POST", "https://agent.test/a/b", {{"Authorization", "t"}, {"Cookie", "c"}, {"Www-Authenticate", "w"},
                                                        {"Content-Type", "application/json"}, {"Content-Length", "2"},
                                                        {"X-A", "1"}}, "{}"};
  struct Case {
    const char* name;
    int code;
    std::string location;
    std::string method;  // of the next hop; empty: no next hop
    std::string url;
    std::string body;
    std::vector<std::string> headers;
  };
  const std::vector<std::string> all = {"Authorization", "Cookie", "Www-Authenticate", "Content-Type", "Content-Length", "X-A"};
  const Case cases[] = {
      {"303 same host: GET without body or its headers", 303, "c?x=1", "GET", "https://agent.test/a/c?x=1", "",
       {"Authorization", "Cookie", "Www-Authenticate", "X-A"}},
      {"301 elsewhere: credentials stay behind", 301, "https://other.test/", "GET", "https://other.test/", "", {"X-A"}},
      {"302", 302, "/z", "GET", "https://agent.test/z", "", {"Authorization", "Cookie", "Www-Authenticate", "X-A"}},
      {"307 repeats method and body", 307, "/again", "POST", "https://agent.test/again", "{}", all},
      {"308 elsewhere keeps the body, not the credentials", 308, "//Other.test:9/p", "POST", "https://Other.test:9/p", "{}",
       {"Content-Type", "Content-Length", "X-A"}},
      {"a 200 is final", 200, "/x", "", "", "", {}},
      {"a 304 is final", 304, "/x", "", "", "", {}},
      {"a redirect without Location is final", 302, "", "", "", "", {}},
  };
  for (const Case& c : cases) {
    const std::optional<Request> next = RedirectRequest(post, Redirect(c.code, c.location));
    ASSERT_EQ(next.has_value(), !c.method.empty()) << c.name;
    if (!next) continue;
    EXPECT_EQ(next->method, c.method) << c.name;
    EXPECT_EQ(next->url, c.url) << c.name;
    EXPECT_EQ(next->body, c.body) << c.name;
    std::vector<std::string> names;
    for (const auto& header : next->headers) names.push_back(header.first);
    EXPECT_EQ(names, c.headers) << c.name;
  }
  const Request head{"HEAD", "http://h/", {}, ""};
  EXPECT_EQ(RedirectRequest(head, Redirect(302, "/x"))->method, "HEAD");
  const Request unnamed{"", "http://h/", {}, ""};
  EXPECT_EQ(RedirectRequest(unnamed, Redirect(307, "/x"))->method, "GET");
}

TEST(HostOf, AsWrittenWithPortWithoutUser) {
  EXPECT_EQ(HostOf("https://localhost:8443/agent/v1//x"), "localhost:8443");
  EXPECT_EQ(HostOf("https://user:pw@example.test/x?y"), "example.test");
  EXPECT_EQ(HostOf("https://[::1]:9/"), "[::1]:9");
  EXPECT_EQ(HostOf("https://Agent.Test#f"), "Agent.Test");
  EXPECT_EQ(HostOf("no-scheme"), "");
}

TEST(CheckUrl, GoParseTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://localhost:8443/agent/v1/ep/x", ""},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/%4", "parse \"https://h/%4\": invalid URL escape \"%4\""},
      {"https://h/a\nb", "parse \"https://h/a\nb\": net/url: invalid control character in URL"},
      {"localhost/agent/v1", "parse \"localhost/agent/v1\": missing protocol scheme"},
      {"1http://h/", "parse \"1http://h/\": missing protocol scheme"},
      {"https:///x", "parse \"https:///x\": no Host in request URL"},
      {"https://local host/x", "parse \"https://local host/x\": invalid character \" \" in host name"},
      {"https://h{/x", "parse \"https://h{/x\": invalid character \"{\" in host name"},
  };
  for (const auto& [url, want] : cases) {
    const OsError error = CheckUrl(url);
    EXPECT_EQ(error.message, want) << url;
    EXPECT_EQ(error.kind, want.empty() ? OsError::Kind::kNone : OsError::Kind::kInvalidRequest) << url;
  }
}

TEST(RequestError, GoLikeTextWithoutPassword) {
  EXPECT_EQ(RequestError("POST", "https://host/x", "EOF"), "Post \"https://host/x\": EOF");
  EXPECT_EQ(RequestError("", "https://host/x", "EOF"), "Get \"https://host/x\": EOF");
  EXPECT_EQ(RequestError("get", "http://u:secret@host:8080/a@b", "d"), "Get \"http://u:***@host:8080/a@b\": d");
  EXPECT_EQ(RequestError("GET", "http://u@host/", "d"), "Get \"http://u@host/\": d");
}

TEST(CheckRequest, TokensAndValues) {
  const auto check = [](const Request& request) {
    const OsError error = CheckRequest(request);
    EXPECT_EQ(error.kind, error.message.empty() ? OsError::Kind::kNone : OsError::Kind::kInvalidRequest);
    return error.message;
  };
  EXPECT_EQ(check(Request{"POST", "https://h/", {{"Quillmark-Agent-OS", "windows"}, {"X", "a\tb"}}, ""}), "");
  EXPECT_EQ(check(Request{"", "https://h/", {}, ""}), "");
  EXPECT_EQ(check(Request{"GE T", "https://h/", {}, ""}), "net/http: invalid method \"GE T\"");
  EXPECT_EQ(check(Request{"GET", "https://h/", {{"X Y", "v"}}, ""}), "net/http: invalid header field name \"X Y\"");
  EXPECT_EQ(check(Request{"GET", "https://h/", {{"", "v"}}, ""}), "net/http: invalid header field name \"\"");
  for (const std::string& bad : {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                                 std::string("a\x7f")}) {
    EXPECT_EQ(check(Request{"GET", "https://h/", {{"X", bad}}, ""}), "net/http: invalid header field value for \"X\"");
  }
}

// The platform's own transport refuses what CheckRequest refuses, and fails
// on what it cannot send, without any network.
TEST(SystemTransport, RefusedAndUnsendableRequests) {
  const std::unique_ptr<Transport> transport = SystemTransportFactory().New(TransportConfig{});
  const OsError refused = transport->Do(Request{"GE T", "http://x/", {}, ""}).error();
  EXPECT_EQ(refused.kind, OsError::Kind::kInvalidRequest);
  EXPECT_EQ(refused.message, "Ge t \"http://x/\": net/http: invalid method \"GE T\"");
  const OsError unsendable = transport->Do(Request{"GET", "ftp://x/", {}, ""}).error();
  EXPECT_EQ(unsendable.kind, OsError::Kind::kTransport);
  EXPECT_EQ(unsendable.message, "Get \"ftp://x/\": unsupported protocol scheme \"ftp\"");
}

TEST(TransportFactory, InstalledFactoryBuildsAndItsEndRestoresThePrevious) {
  struct Canned : Transport {
    explicit Canned(int code) : status_code(code) {}
    Result<Response> Do(const Request&) override {
      Response response;
      response.status_code = status_code;
      return response;
    }
    int status_code;
  };
  struct CannedFactory : TransportFactory {
    explicit CannedFactory(int code) : status_code(code) {}
    std::unique_ptr<Transport> New(const TransportConfig& config) override {
      configs.push_back(config);
      return std::make_unique<Canned>(status_code);
    }
    int status_code;
    std::vector<TransportConfig> configs;
  };
  const auto status = [](const TransportConfig& config) {
    auto [response, error] = NewTransport(config)->Do(Request{"GET", "ftp://x/", {}, ""});
    return error ? error.message : std::to_string(response.status_code);
  };
  TransportConfig config;
  config.timeout_ms = 1234;
  CannedFactory outer(299);
  CannedFactory inner(298);
  {
    base::ScopedOverride installed(TransportFactoryFacility, outer);
    EXPECT_EQ(status(config), "299");
    {
      base::ScopedOverride nested(TransportFactoryFacility, inner);
      EXPECT_EQ(status(config), "298");
    }
    EXPECT_EQ(status(config), "299");
  }
  ASSERT_EQ(outer.configs.size(), 2u);
  EXPECT_EQ(outer.configs[0].timeout_ms, 1234);
  EXPECT_EQ(inner.configs.size(), 1u);
  // The platform's own again.
  EXPECT_EQ(status(config), "Get \"ftp://x/\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace platform::http
