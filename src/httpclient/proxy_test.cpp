// Proxy text parsing, the complaint line and the environment's proxy rules.

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>
#include <string>

#include "httpclient/httpclient.h"
#include "httpclient/proxy_internal.h"
#include "httpclient/url.h"
#include "support/scoped_env.h"

namespace httpclient {
namespace {

using EnvGuard = testsupport::ScopedEnv;

const std::initializer_list<const char*> kProxyVars = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                        "http_proxy",  "NO_PROXY",    "no_proxy"};

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;                // selector returns the text itself, no error
  const char* error_has;  // substring of the error ("" = no error expected)
  const char* secret;     // must never appear in the error (nullptr = none)
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ProxyParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProxyParseTest, Parses) {
  EnvGuard env(kProxyVars);
  ::setenv("HTTPS_PROXY", "http://env-proxy.example:8080", 1);
  const ParseCase& c = GetParam();
  auto [selector, err] = ParseProxyURL(c.text);
  ASSERT_TRUE(selector);
  if (c.ok) {
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(selector("https://appliance.example/api"), std::string(internal::TrimSpace(c.text)));
    return;
  }
  // Any refusal, and an empty text, leave the environment's rules in force.
  EXPECT_EQ(selector("https://appliance.example/api"), "http://env-proxy.example:8080");
  if (*c.error_has == '\0') {
    EXPECT_FALSE(err) << err->message();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find(c.error_has), std::string::npos) << err->message();
  // Errors describe the fault without quoting the text.
  EXPECT_EQ(err->message().find(internal::TrimSpace(c.text)), std::string::npos) << err->message();
  if (c.secret) {
    EXPECT_EQ(err->message().find(c.secret), std::string::npos) << err->message();
    EXPECT_NE(internal::ProxyComplaint(c.text, *err).find("proxy"), std::string::npos);
    EXPECT_EQ(internal::ProxyComplaint(c.text, *err).find(c.secret), std::string::npos)
        << internal::ProxyComplaint(c.text, *err);
  }
  // The complaint is one line of plain text.
  const std::string line = internal::ProxyComplaint(c.text, *err);
  EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }), 0)
      << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyParseTest,
    ::testing::Values(
        ParseCase{"Empty", "", false, "", nullptr},
        ParseCase{"Blanks", "  \t ", false, "", nullptr},
        ParseCase{"Http", "http://proxy.example:3128", true, "", nullptr},
        ParseCase{"HttpsTrimmed", "  https://proxy.example:443  ", true, "", nullptr},
        ParseCase{"Socks5", "socks5://10.0.0.1:1080", true, "", nullptr},
        ParseCase{"Socks5hCapitals", "SOCKS5H://proxy.example:1080", true, "", nullptr},
        ParseCase{"WithCredentials", "http://user:secret@proxy.example:3128", true, "", nullptr},
        ParseCase{"Ipv6", "http://[::1]:3128", true, "", nullptr},
        ParseCase{"FtpScheme", "ftp://user:secret@proxy.example:21", false, "\"ftp\"", "secret"},
        ParseCase{"NoHost", "http://", false, "no host", nullptr},
        ParseCase{"NoHostWithPath", "https:///path", false, "no host", nullptr},
        ParseCase{"NoHostWithCredentials", "http://user:secret@", false, "no host", "secret"},
        ParseCase{"BareHostPort", "proxy.example:3128", false, "scheme://host:port", nullptr},
        ParseCase{"BareIpPort", "127.0.0.1:3128", false, "does not parse", nullptr},
        ParseCase{"BareCredentials", "user:secret@proxy.example:3128", false, "scheme://host:port", "secret"},
        ParseCase{"NoScheme", "//user:secret@proxy.example:3128", false, "no scheme", "secret"},
        ParseCase{"LeadingColon", ":secret@proxy", false, "missing protocol scheme", "secret"},
        ParseCase{"SpaceInPassword", "http://user:sec ret@proxy.example", false, "does not parse", "sec ret"},
        ParseCase{"BadPort", "http://proxy.example:port", false, "invalid port", nullptr},
        ParseCase{"ControlCharacter", "http://user:secret\x01@proxy", false, "control character", "secret"},
        ParseCase{"NewlineInHost", "http://proxy\n.example:3128", false, "control character", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyComplaint, WrittenOnceForTenTransportsWithoutThePassword) {
  EnvGuard env(kProxyVars);
  internal::ResetProxyComplaintForTesting();
  SetProxy("ftp://alice:hunter2@proxy.example:21");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(NewHTTPClient());
  std::string out = ::testing::internal::GetCapturedStderr();
  SetProxy("");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("ftp"), std::string::npos) << out;
  EXPECT_NE(out.find("proxy.example"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("alice"), std::string::npos) << out;
}

TEST(ProxyComplaint, NoLineForBlankOrValidSettings) {
  EnvGuard env(kProxyVars);
  for (const char* text : {"   ", "", "http://proxy.example:3128"}) {
    internal::ResetProxyComplaintForTesting();
    SetProxy(text);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(NewHTTPClient());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "for \"" << text << "\"";
  }
  SetProxy("");
}

TEST(ProxySetting, ReplacedWhole) {
  SetProxy("http://a.example:1");
  EXPECT_EQ(Proxy(), "http://a.example:1");
  SetProxy("http://b.example:2");
  EXPECT_EQ(Proxy(), "http://b.example:2");
  SetProxy("");
  EXPECT_EQ(Proxy(), "");
}

struct EnvCase {
  const char* name;
  const char* https_proxy;
  const char* http_proxy;
  const char* no_proxy;
  const char* url;
  const char* want;  // nullptr: direct
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvironmentProxyTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvironmentProxyTest, Selects) {
  const EnvCase& c = GetParam();
  auto sel = internal::EnvironmentSelector(c.https_proxy, c.http_proxy, c.no_proxy);
  auto got = sel(c.url);
  if (c.want) {
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want);
  } else {
    EXPECT_FALSE(got) << *got;
  }
}

constexpr const char* kP = "http://p.example:3128";
constexpr const char* kQ = "http://q.example:8080";

INSTANTIATE_TEST_SUITE_P(
    Rules, EnvironmentProxyTest,
    ::testing::Values(
        EnvCase{"HttpsUsesHttpsProxy", kP, kQ, "", "https://a.example/x", kP},
        EnvCase{"HttpUsesHttpProxy", kP, kQ, "", "http://a.example/x", kQ},
        EnvCase{"NoHttpsProxy", "", kQ, "", "https://a.example/x", nullptr},
        EnvCase{"NoVariables", "", "", "", "https://a.example/x", nullptr},
        EnvCase{"OtherScheme", kP, kQ, "", "ftp://a.example/x", nullptr},
        EnvCase{"BareHostValueIsHttp", "p.example:3128", "", "", "https://a.example/", "http://p.example:3128"},
        EnvCase{"Localhost", kP, kQ, "", "https://localhost:8443/", nullptr},
        EnvCase{"LoopbackV4", kP, kQ, "", "https://127.0.0.1:8443/", nullptr},
        EnvCase{"LoopbackV6", kP, kQ, "", "https://[::1]:8443/", nullptr},
        EnvCase{"Star", kP, kQ, "*", "https://a.example/", nullptr},
        EnvCase{"DomainMatchesItself", kP, kQ, "a.example", "https://a.example/", nullptr},
        EnvCase{"DomainMatchesSubdomain", kP, kQ, "a.example", "https://x.a.example/", nullptr},
        EnvCase{"DomainNotSuffixOfWord", kP, kQ, "a.example", "https://ba.example/", kP},
        EnvCase{"DotDomainMatchesSubdomain", kP, kQ, ".a.example", "https://x.a.example/", nullptr},
        EnvCase{"DotDomainNotItself", kP, kQ, ".a.example", "https://a.example/", kP},
        EnvCase{"StarDotDomain", kP, kQ, "*.a.example", "https://y.a.example/", nullptr},
        EnvCase{"CaseAndBlanks", kP, kQ, " other.example , A.Example ", "https://X.A.EXAMPLE/", nullptr},
        EnvCase{"HostPortMatches", kP, kQ, "a.example:8443", "https://a.example:8443/", nullptr},
        EnvCase{"HostPortOtherPort", kP, kQ, "a.example:8443", "https://a.example/", kP},
        EnvCase{"HostPortDefaultPort", kP, kQ, "a.example:443", "https://a.example/", nullptr},
        EnvCase{"IpLiteral", kP, kQ, "10.1.2.3", "https://10.1.2.3:9/", nullptr},
        EnvCase{"IpLiteralOther", kP, kQ, "10.1.2.3", "https://10.1.2.4/", kP},
        EnvCase{"IpPort", kP, kQ, "10.1.2.3:9", "https://10.1.2.3:10/", kP},
        EnvCase{"Ipv6Literal", kP, kQ, "fd00::1", "https://[fd00::1]/", nullptr},
        EnvCase{"Cidr", kP, kQ, "10.0.0.0/8", "https://10.200.3.4/", nullptr},
        EnvCase{"CidrOutside", kP, kQ, "10.0.0.0/8", "https://11.0.0.1/", kP},
        EnvCase{"CidrDoesNotMatchNames", kP, kQ, "10.0.0.0/8", "https://ten.example/", kP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvironmentProxy, ReadsUpperThenLowerCase) {
  EnvGuard env(kProxyVars);
  ::setenv("https_proxy", "http://lower.example:1", 1);
  EXPECT_EQ(EnvironmentProxy()("https://a.example/"), "http://lower.example:1");
  ::setenv("HTTPS_PROXY", "http://upper.example:2", 1);
  EXPECT_EQ(EnvironmentProxy()("https://a.example/"), "http://upper.example:2");
  ::setenv("no_proxy", "a.example", 1);
  EXPECT_FALSE(EnvironmentProxy()("https://a.example/"));
  ::setenv("http_proxy", "http://plain.example:3", 1);
  EXPECT_EQ(EnvironmentProxy()("http://b.example/"), "http://plain.example:3");
}


}  // namespace
}  // namespace httpclient
