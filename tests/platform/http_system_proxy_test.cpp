#include "platform/http_system_proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http::internal {
namespace {

TEST(GlobMatch, StarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : {Case{"*", "", true}, Case{"*", "anything.test", true}, Case{"*.corp", "a.b.corp", true},
                        Case{"*.corp", "corp", false}, Case{"10.*", "10.1.2.3", true}, Case{"10.*", "110.1.2.3", false},
                        Case{"h?st", "host", true}, Case{"h?st", "hst", false}, Case{"a*b*c", "axxbyyc", true},
                        Case{"a*b*c", "axxbyy", false}, Case{"exact", "exact", true}, Case{"exact", "exact2", false},
                        Case{"**x", "x", true}, Case{"", "", true}, Case{"", "x", false}}) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(BypassMatches, EntriesSchemesAndPorts) {
  struct Case {
    const char* list;
    const char* url;
    bool bypassed;
  };
  for (const Case& c : {
           Case{"", "https://agent.test/", false},
           Case{"<local>", "https://intranet/", true},
           Case{"<local>", "https://agent.test/", false},
           Case{"<local>", "https://[::1]/", false},
           Case{"<LOCAL>", "http://intranet:8080/", true},
           Case{"*.corp.test", "https://Agent.Corp.Test/x", true},
           Case{"*.corp.test", "https://corp.test/x", false},
           Case{"127.0.0.1", "https://127.0.0.1:8443/", true},
           Case{"127.*;localhost", "https://localhost/", true},
           Case{"a.test, b.test", "https://b.test/", true},
           Case{"a.test\tb.test", "https://b.test/", true},
           Case{" ;; a.test ;", "https://a.test/", true},
           Case{"https://a.test", "https://a.test/", true},
           Case{"http://a.test", "https://a.test/", false},
           Case{"a.test:8443", "https://a.test:8443/", true},
           Case{"a.test:8443", "https://a.test/", false},
           Case{"a.test:443", "https://a.test/", true},
           Case{"a.test:*", "https://a.test:1/", true},
           Case{"[::1]", "https://[::1]:9/", true},
           Case{"other.test", "https://a.test/", false},
       }) {
    const UrlParts target = SplitUrl(c.url);
    ASSERT_TRUE(target.ok) << c.url;
    EXPECT_EQ(BypassMatches(c.list, target), c.bypassed) << "\"" << c.list << "\" for " << c.url;
  }
}

TEST(PickProxyEntry, SchemeEntriesBeforeTheGeneralOne) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* entry;
  };
  for (const Case& c : {Case{"127.0.0.1:3128", "https", "127.0.0.1:3128"},
                        Case{"http=127.0.0.1:1;https=127.0.0.1:2", "https", "127.0.0.1:2"},
                        Case{"http=127.0.0.1:1;https=127.0.0.1:2", "http", "127.0.0.1:1"},
                        Case{"HTTPS=127.0.0.1:2", "https", "127.0.0.1:2"},
                        Case{"http=127.0.0.1:1", "https", ""},
                        Case{"general:1 https=secure:2", "https", "secure:2"},
                        Case{"first:1;second:2", "http", "first:1"},
                        Case{" ; ", "http", ""}, Case{"", "http", ""}}) {
    EXPECT_EQ(PickProxyEntry(c.list, c.scheme), c.entry) << c.list << " for " << c.scheme;
  }
}

TEST(NamedPlan, HttpProxiesOnly) {
  const ProxyPlan plain = NamedPlan("127.0.0.1:3128");
  EXPECT_TRUE(plain.error.empty());
  EXPECT_FALSE(plain.direct);
  EXPECT_EQ(plain.server, "127.0.0.1:3128");
  EXPECT_EQ(plain.host, "127.0.0.1");
  EXPECT_EQ(plain.port, 3128);
  EXPECT_FALSE(plain.has_user);

  const ProxyPlan no_port = NamedPlan("http://Proxy.Test");
  EXPECT_EQ(no_port.server, "proxy.test:80");

  const ProxyPlan user = NamedPlan("http://al%40ice:p%3Aw@127.0.0.1:8080");
  EXPECT_TRUE(user.has_user);
  EXPECT_EQ(user.user, "al@ice");
  EXPECT_EQ(user.password, "p:w");
  EXPECT_EQ(user.server, "127.0.0.1:8080");

  const ProxyPlan v6 = NamedPlan("[::1]:3128");
  EXPECT_EQ(v6.server, "[::1]:3128");

  EXPECT_EQ(NamedPlan("https://127.0.0.1:3128").error,
            "proxyconnect tcp: WinHTTP reaches http proxies only, not https://127.0.0.1:3128");
  EXPECT_EQ(NamedPlan("[::1").error, "invalid proxy address \"http://[::1\"");
  EXPECT_EQ(NamedPlan("127.0.0.1:99999").error, "invalid proxy address \"http://127.0.0.1:99999\"");
}

TEST(ListPlan, DirectUnlessAnEntryServesTheTarget) {
  struct Case {
    const char* list;
    const char* bypass;
    const char* url;
    const char* server;  // empty: direct
  };
  for (const Case& c : {Case{"", "", "https://agent.test/", ""},
                        Case{"127.0.0.1:3128", "", "https://agent.test/", "127.0.0.1:3128"},
                        Case{"127.0.0.1:3128", "<local>;127.0.0.1", "https://127.0.0.1/", ""},
                        Case{"127.0.0.1:3128", "<local>;127.0.0.1", "https://localhost/", ""},
                        Case{"127.0.0.1:3128", "127.0.0.1", "https://localhost/", "127.0.0.1:3128"},
                        Case{"http=127.0.0.1:1", "", "https://agent.test/", ""},
                        Case{"http=127.0.0.1:1;https=127.0.0.1:2", "", "https://agent.test/", "127.0.0.1:2"}}) {
    const ProxyPlan plan = ListPlan(c.list, c.bypass, SplitUrl(c.url));
    EXPECT_TRUE(plan.error.empty()) << c.list;
    EXPECT_EQ(plan.direct, std::string(c.server).empty()) << c.list << " / " << c.bypass << " for " << c.url;
    EXPECT_EQ(plan.server, c.server) << c.list << " / " << c.bypass << " for " << c.url;
  }
}

}  // namespace
}  // namespace platform::http::internal
