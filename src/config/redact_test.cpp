#include "config/redact.h"

#include <gtest/gtest.h>

#include "support/credential_cases.h"

namespace {

TEST(RedactURL, MasksCredentialsInEveryForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Well-formed URLs.
      {"http://user:secret@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
      {"http://user:secret@proxy:3128/", "http://xxxxx:xxxxx@proxy:3128/"},
      {"https://user@proxy.example", "https://xxxxx:xxxxx@proxy.example"},
      {"socks5://u:p%40ss@10.0.0.1:1080", "socks5://xxxxx:xxxxx@10.0.0.1:1080"},
      {"http://user:secret@[::1]:3128/x?y=1", "http://xxxxx:xxxxx@[::1]:3128/x?y=1"},
      {"http://:secret@proxy", "http://xxxxx:xxxxx@proxy"},
      {"HTTP://User:Secret@Proxy", "HTTP://xxxxx:xxxxx@Proxy"},
      // Forms a strict parser rejects or misreads.
      {"user:secret@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
      {"//user:secret@proxy", "//xxxxx:xxxxx@proxy"},
      {"http://us er:p@ss@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
      {"http://user:pa/ss@proxy", "http://xxxxx:xxxxx@proxy"},
      {"http://user:%zz@proxy", "http://xxxxx:xxxxx@proxy"},
      {"http://user:secret@", "http://xxxxx:xxxxx@"},
      {"@proxy", "xxxxx:xxxxx@proxy"},
      // A user name that begins like an IPv6 literal, a '?' in the password
      // (found by fuzzing): the ':' inside the brackets is the separator.
      {"https://[:1]pw?x@host", "https://xxxxx:xxxxx@host"},
      {"http://[::1]?mail=a@b", "http://[::1]?mail=a@b"},
      // A raw '?' or '#' in the password.
      {"http://user:pa?ss@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
      {"http://user:pa#ss@proxy:3128/", "http://xxxxx:xxxxx@proxy:3128/"},
      {"user:pa#ss@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
      // Up to the last '@', whatever lies between: it could all be password.
      {"http://user:p?s@s@proxy/x?q=a@b", "http://xxxxx:xxxxx@b"},
      {"http://user:p@s/s@proxy/x", "http://xxxxx:xxxxx@proxy/x"},
      {"http://u:123?x@proxy/", "http://xxxxx:xxxxx@proxy/"},
      {"http://host:8080?mail=a@b", "http://xxxxx:xxxxx@b"},
      {"http://a,b:#c@h", "http://xxxxx:xxxxx@h"},
      {"http://u:it's@proxy", "http://xxxxx:xxxxx@proxy"},
      // Nothing to hide.
      {"http://proxy:3128", "http://proxy:3128"},
      {"https://appliance.example/api/v1", "https://appliance.example/api/v1"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"not a url", "not a url"},
      {"", ""},
      {"http://[::1:3128", "http://[::1:3128"},
      {"http://host/search?mail=a@b", "http://host/search?mail=a@b"},
      {"http://host/#a@b", "http://host/#a@b"},
      {"http://[::1]#a@b", "http://[::1]#a@b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::RedactURL(c.in), c.want) << "input: " << c.in;
  }
}

TEST(RedactURL, NeverLeavesTheSecretInTheOutput) {
  const char* inputs[] = {
      "http://alice:s3cr3t@proxy:3128", "alice:s3cr3t@proxy", "http://alice:s3cr3t/x@proxy",
      "ftp://alice:s3cr3t@@proxy", "alice:s3cr3t@", "http://alice:s3cr3t@proxy/path@more",
      "http://alice:s3?cr3t@proxy",    "alice:s3cr3t#x@proxy:3128",
  };
  for (const char* in : inputs) {
    std::string out = config::RedactURL(in);
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << in << " -> " << out;
    EXPECT_EQ(out.find("alice"), std::string::npos) << in << " -> " << out;
  }
}

}  // namespace

namespace {

// Properties over random addresses: no part of a credential survives, and
// masking a masked text changes nothing.
TEST(RedactURL, PropertiesOverRandomCredentials) {
  for (const auto& c : testsupport::CredentialCases(3000)) {
    SCOPED_TRACE(c.url);
    const std::string once = config::RedactURL(c.url);
    EXPECT_EQ(once.find(c.user_core), std::string::npos) << once;
    EXPECT_EQ(once.find(c.password_core), std::string::npos) << once;
    EXPECT_EQ(config::RedactURL(once), once);
    const std::string text = "GET \"" + c.url + "\": connection failed; proxy=" + c.url + " (" + c.url + ")";
    for (std::string_view mask : {std::string_view("[REDACTED]"), config::kRedactedUserinfo}) {
      const std::string masked = config::MaskUserinfoInText(text, mask);
      EXPECT_EQ(masked.find(c.user_core), std::string::npos) << masked;
      EXPECT_EQ(masked.find(c.password_core), std::string::npos) << masked;
      EXPECT_EQ(config::MaskUserinfoInText(masked, mask), masked);
    }
  }
  for (const auto& t : testsupport::RandomTexts(5000)) {
    SCOPED_TRACE(t);
    const std::string once = config::RedactURL(t);
    EXPECT_EQ(config::RedactURL(once), once);
    for (std::string_view mask : {std::string_view("[REDACTED]"), config::kRedactedUserinfo}) {
      const std::string masked = config::MaskUserinfoInText(t, mask);
      EXPECT_EQ(config::MaskUserinfoInText(masked, mask), masked);
    }
  }
}

TEST(MaskUserinfoInText, AddressesInFreeText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(GET "https://svc:pa/ss@host/api": refused)", R"(GET "https://M@host/api": refused)"},
      {"proxy=\"bob:pw@proxy:3128\" and (alice:it's@p:1)", "M@proxy:3128\" and (M@p:1)"},
      {"see //u:p@h/x and mail bob@example.com", "see //M@h/x and mail bob@example.com"},
      {"url=http://a:b@h1,https://c:d@h2 end", "url=http://M@h2 end"},
      {"https://host/search?mail=a@b stays", "https://host/search?mail=a@b stays"},
      {"no address here: 12:30", "no address here: 12:30"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config::MaskUserinfoInText(c.in, "M"), c.out) << c.in;
}

}  // namespace
