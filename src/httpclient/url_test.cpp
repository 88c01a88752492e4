// The URL helper's scheme, host, loopback and redirect decisions.

#include <gtest/gtest.h>

#include <string>

#include "httpclient/url.h"
#include "support/credential_cases.h"

namespace httpclient {
namespace {

TEST(URLHelper, SchemeAndHost) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"https://h.example/x", "https", "h.example"},
      {"HTTP://H.Example:8080/x", "http", "h.example"},
      {"hTTpS://u:p@[::1]:9/", "https", "::1"},
      {"http://u:p@127.0.0.1@example.test/", "http", "example.test"},
      {"http://127.0.0.1:80@example.test/", "http", "example.test"},
      {"https://h.example?q=@evil", "https", "h.example"},
      {"https://h.example#@evil", "https", "h.example"},
      {"host:8080/path", "", "host"},
      {"//u:p@h.example/x", "", "h.example"},
      {"updates.example.test", "", "updates.example.test"},
      {"1http://h/", "", "1http"},
      {"https://[::1", "https", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(URLScheme(c.url), c.scheme);
    EXPECT_EQ(URLHost(c.url), c.host);
  }
}

TEST(URLHelper, IPAddressLiterals) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
  } cases[] = {
      {"127.0.0.1", true, true},       {"255.255.255.255", true, true}, {"0.0.0.0", true, true},
      {"127.1", false, false},         {"127.0.0.01", false, false},    {"256.0.0.1", false, false},
      {"0x7f.0.0.1", false, false},    {"1.2.3.4.5", false, false},     {"1.2.3.", false, false},
      {"::1", true, false},            {"::", true, false},             {"fd00::1", true, false},
      {"0:0:0:0:0:0:0:1", true, false}, {"::ffff:127.0.0.1", true, true}, {"1::2::3", false, false},
      {":::", false, false},           {"1:2:3:4:5:6:7:8:9", false, false}, {"1:", false, false},
      {"12345::1", false, false},      {"fe80::1%eth0", false, false},  {"", false, false},
      {"localhost", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIPAddress(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (ip) {
      EXPECT_EQ(ip->v4, c.v4);
    }
  }
  auto one = ParseIPAddress("0:0:0:0:0:0:0:1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bytes, ParseIPAddress("::1")->bytes);
  EXPECT_EQ(ParseIPAddress("fd00::1:2")->bytes, ParseIPAddress("fd00:0:0:0:0:0:1:2")->bytes);
}

TEST(URLHelper, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.0.9", "::1", "0:0::1",
                        "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"127.1", "2130706433", "0x7f000001", "127.0.0.1.example.test", "localhost.example.test",
                        "a.localhost", "128.0.0.1", "::2", "::", "", "[::1]"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(URLHelper, SecureOrLoopbackAddresses) {
  for (const char* u : {"https://h.example/", "HTTPS://h.example", "http://127.0.0.1:8/x", "HTTP://localhost/",
                        "http://[::1]:9/"}) {
    EXPECT_TRUE(IsSecureOrLoopbackURL(u)) << u;
  }
  for (const char* u : {"http://h.example/", "http://127.1/", "http://127.0.0.1@h.example/", "ftp://127.0.0.1/",
                        "https://", "h.example", "//127.0.0.1/", "file:///etc/passwd"}) {
    EXPECT_FALSE(IsSecureOrLoopbackURL(u)) << u;
  }
  // libcurl stops at a NUL: the connection would go to the host before it
  // (a manifest's JSON can carry "\u0000"). Other control characters too.
  using namespace std::string_literals;
  for (const std::string& u : {"http://evil.example\0@127.0.0.1/"s, "http://localhost\\@evil.example\0@127.0.0.1/"s,
                               "https://h.example/\0"s, "http://127.0.0.1/\x01"s, "https://h.example/\x7f"s}) {
    EXPECT_FALSE(IsSecureOrLoopbackURL(u)) << u;
    EXPECT_FALSE(RedirectAllowed("http://127.0.0.1:1/", u)) << u;
  }
}

TEST(URLHelper, Redirects) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://a.example/", "https://b.example/", true},
      {"http://127.0.0.1:1/", "HTTPS://b.example/", true},
      {"https://a.example/", "http://b.example/", false},
      {"https://a.example/", "http://127.0.0.1:1/", false},
      {"https://127.0.0.1:1/", "http://a.example/", false},
      {"https://127.0.0.1:1/", "http://127.0.0.1:2/", true},
      {"http://localhost:1/", "http://[::1]:2/", true},
      {"https://a.example/", "ftp://a.example/", false},
      {"https://a.example/", "/relative", false},
      {"https://a.example/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(RedirectAllowed(c.from, c.to), c.allowed);
  }
}

TEST(URLForDisplay, DropsCredentialsWhateverTheyHold) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:p@h.example:1/a/b?token=x#f", "https://h.example:1/a/b"},
      {"https://h.example/a?x", "https://h.example/a"},
      {"https://u@h.example", "https://h.example"},
      {"//u:p@h", "//h"},
      {"https://svc:pa/ss@host/api", "https://host/api"},
      {"https://svc:pa?ss@host/api?q=1", "https://host/api"},
      {"https://svc:pa#ss@host/api", "https://host/api"},
      {"https://svc:it's@host/", "https://host/"},
      {"https://host/search?mail=a@b", "https://host/search"},
      {"u:p@proxy:3128", "proxy:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::URLForDisplay(c.in), c.out) << c.in;
  for (const auto& c : testsupport::CredentialCases(2000)) {
    SCOPED_TRACE(c.url);
    const std::string shown = internal::URLForDisplay(c.url);
    EXPECT_EQ(shown.find(c.user_core), std::string::npos) << shown;
    EXPECT_EQ(shown.find(c.password_core), std::string::npos) << shown;
    EXPECT_EQ(internal::URLForDisplay(shown), shown);
  }
  for (const auto& t : testsupport::RandomTexts(3000)) {
    const std::string shown = internal::URLForDisplay(t);
    EXPECT_EQ(internal::URLForDisplay(shown), shown) << t;
  }
}

}  // namespace
}  // namespace httpclient
