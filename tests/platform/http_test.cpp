#include "platform/http.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http_internal.h"

namespace platform::http {
namespace {

using internal::RequestError;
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

TEST(RequestError, GoLikeTextWithoutPassword) {
  EXPECT_EQ(RequestError("POST", "https://host/x", "EOF"), "Post \"https://host/x\": EOF");
  EXPECT_EQ(RequestError("get", "http://u:secret@host:8080/a@b", "d"), "Get \"http://u:***@host:8080/a@b\": d");
  EXPECT_EQ(RequestError("GET", "http://u@host/", "d"), "Get \"http://u@host/\": d");
}

TEST(CheckRequest, TokensAndValues) {
  EXPECT_EQ(internal::CheckRequest(Request{"POST", "https://h/", {{"Quillmark-Agent-OS", "windows"}, {"X", "a\tb"}}, ""}), "");
  EXPECT_EQ(internal::CheckRequest(Request{"", "https://h/", {}, ""}), "");
  EXPECT_EQ(internal::CheckRequest(Request{"GE T", "https://h/", {}, ""}), "net/http: invalid method \"GE T\"");
  EXPECT_EQ(internal::CheckRequest(Request{"GET", "https://h/", {{"X Y", "v"}}, ""}), "net/http: invalid header field name \"X Y\"");
  EXPECT_EQ(internal::CheckRequest(Request{"GET", "https://h/", {{"", "v"}}, ""}), "net/http: invalid header field name \"\"");
  for (const std::string& bad : {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                                 std::string("a\x7f")}) {
    EXPECT_EQ(internal::CheckRequest(Request{"GET", "https://h/", {{"X", bad}}, ""}),
              "net/http: invalid header field value for \"X\"");
  }
}

TEST(TransportFactory, InstalledFactoryBuildsAndEmptyRestores) {
  struct Canned : Transport {
    TransportError Do(const Request&, Response& response) override {
      response.status_code = 299;
      return TransportError();
    }
  };
  int built = 0;
  SetTransportFactory([&](const TransportConfig& config) {
    ++built;
    EXPECT_EQ(config.timeout_ms, 1234);
    return std::make_unique<Canned>();
  });
  TransportConfig config;
  config.timeout_ms = 1234;
  Response response;
  EXPECT_FALSE(NewTransport(config)->Do(Request{"GET", "http://x/", {}, ""}, response));
  EXPECT_EQ(response.status_code, 299);
  EXPECT_EQ(built, 1);

  SetTransportFactory(nullptr);
  // The platform's own: an unusable URL fails without any network.
  const TransportError error = NewTransport(config)->Do(Request{"GET", "ftp://x/", {}, ""}, response);
  EXPECT_TRUE(error);
  EXPECT_EQ(error.message, "Get \"ftp://x/\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace platform::http
