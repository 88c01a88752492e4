// SanitizeErrorText: the cut (at a character boundary), the masks and the
// token placeholder, and what stays untouched.
#include "models/sanitize.h"

#include <gtest/gtest.h>

#include <string>

#include "logger/secrets.h"

namespace models {
namespace {

const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudCJ9.c2lnbmF0dXJlLXBhcnQ_x-y";
const std::string kSuffix(kErrorTextCutSuffix);

// True when `s` is well-formed UTF-8.
bool ValidUTF8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(SanitizeErrorText, MasksAndKeeps) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing secret", "dial tcp 127.0.0.1:443: connection refused", "dial tcp 127.0.0.1:443: connection refused"},
      {"white space kept without the marker", "  a \t b\n c  ", "  a \t b\n c  "},
      {"a JWT without the marker", "token " + kJWT + " was refused", "token [TOKEN] was refused"},
      {"a JWT inside quotes and after '='", "id=\"" + kJWT + "\" t=" + kJWT, "id=\"[TOKEN]\" t=[TOKEN]"},
      {"an eyJ word that is no JWT stays without the marker", "eyJabc is odd", "eyJabc is odd"},
      {"the marker: eyJ words replaced, white space joined", "  bad JWT:\teyJabc  and x.eyJhbGci \n",
       "bad JWT: [TOKEN] and [TOKEN]"},
      {"a short bearer value", "got Bearer abc123 back", "got Bearer [REDACTED] back"},
      {"an authorization header", "sent Authorization: Basic dXNlcjpwYXNz, refused",
       "sent Authorization: Basic [REDACTED], refused"},
      {"a proxy authorization header", "Proxy-Authorization: Basic dXNlcjpwYXNz",
       "Proxy-Authorization: Basic [REDACTED]"},
      {"user information of an address", "dial https://user:pa55@proxy:3128/x failed",
       "dial https://[REDACTED]@proxy:3128/x failed"},
      {"a password with '@' and '/'", "via http://u:p@ss/w@rd@proxy:8080 failed",
       "via http://[REDACTED]@proxy:8080 failed"},
      {"the proxy form without a scheme", "proxy user:pa55@proxy:3128 refused",
       "proxy [REDACTED]@proxy:3128 refused"},
      {"a proxy form whose user name holds a quote and a comma, whose password a quote and '@'",
       "proxy= u,':\"@s3cr3t]@[::1]:443 ;", "proxy= [REDACTED]@[::1]:443 ;"},
      {"a password ending in a header's name: the address rule before the credentials rule",
       "proxy u:pwAuthorization:@proxy:3128", "proxy [REDACTED]@proxy:3128"},
      {"an e-mail address stays", "mail bob@example.com bounced", "mail bob@example.com bounced"},
      {"a JSON member", R"(body {"api_key":"abc\"def","name":"x"})", R"(body {"api_key":"[REDACTED]","name":"x"})"},
      {"a pair", "GET /x?password=hunter2&user=bob", "GET /x?password=[REDACTED]&user=bob"},
      {"a pair with a token name", "signed_grant = g-123; next", "signed_grant = [REDACTED]; next"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SanitizeErrorText(tc.in), tc.want) << tc.name;
  }
}

TEST(SanitizeErrorText, RegisteredSecretsAreMaskedByValue) {
  logger::ForgetSecretsForTesting();
  logger::RegisterSecret("k3y-of-the-agent");
  EXPECT_EQ(SanitizeErrorText("appliance said: bad key k3y-of-the-agent"),
            "appliance said: bad key [REDACTED]");
  // A secret across the cut is hidden whole, never shown in part.
  const std::string out = SanitizeErrorText(std::string(495, 'a') + "k3y-of-the-agent and more");
  EXPECT_EQ(out.find("k3y"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(kSuffix)) << out;
  logger::ForgetSecretsForTesting();
}

TEST(SanitizeErrorText, CutsAtACharacterBoundary) {
  const std::string a500(500, 'a');
  EXPECT_EQ(SanitizeErrorText(a500), a500);                            // exactly 500 bytes stay whole
  EXPECT_EQ(SanitizeErrorText(a500 + "b"), a500 + kSuffix);            // 501 bytes: 500 and the suffix
  EXPECT_EQ(SanitizeErrorText(a500 + "bcd JWT"), a500 + kSuffix);      // the marker after the cut does not count

  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string e = "\xC3\xA9";              // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // €, 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";   // 𝄞, 4 bytes
  const Case cases[] = {
      {"2-byte character across the cut", std::string(499, 'a') + e + "zz", std::string(499, 'a') + kSuffix},
      {"3-byte character across the cut", std::string(498, 'a') + euro + "zz", std::string(498, 'a') + kSuffix},
      {"4-byte character across the cut (1 byte in)", std::string(499, 'a') + clef, std::string(499, 'a') + kSuffix},
      {"4-byte character across the cut (3 bytes in)", std::string(497, 'a') + clef + "z",
       std::string(497, 'a') + kSuffix},
      {"character ending at the cut is kept", std::string(498, 'a') + e + "z", std::string(498, 'a') + e + kSuffix},
      {"bytes that are no UTF-8 are cut by bytes", std::string(520, '\x80'), std::string(500, '\x80') + kSuffix},
  };
  for (const auto& tc : cases) {
    const std::string got = SanitizeErrorText(tc.in);
    EXPECT_EQ(got, tc.want) << tc.name;
    if (tc.in[0] != '\x80') {
      EXPECT_TRUE(ValidUTF8(got)) << tc.name;
    }
  }

  // A huge text is cut just the same, whatever lies past the cut.
  const std::string huge = SanitizeErrorText(std::string(200000, 'x') + kJWT);
  EXPECT_EQ(huge, std::string(500, 'x') + kSuffix);
}

}  // namespace
}  // namespace models
