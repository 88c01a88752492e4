#include "config/redact.h"

#include <gtest/gtest.h>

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
      // A raw '?' or '#' in the password.
      {"http://user:pa?ss@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
      {"http://user:pa#ss@proxy:3128/", "http://xxxxx:xxxxx@proxy:3128/"},
      {"user:pa#ss@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
      {"http://user:p?s@s@proxy/x?q=a@b", "http://xxxxx:xxxxx@proxy/x?q=a@b"},
      // Nothing to hide.
      {"http://proxy:3128", "http://proxy:3128"},
      {"https://appliance.example/api/v1", "https://appliance.example/api/v1"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"not a url", "not a url"},
      {"", ""},
      {"http://[::1:3128", "http://[::1:3128"},
      {"http://host/search?mail=a@b", "http://host/search?mail=a@b"},
      {"http://host/#a@b", "http://host/#a@b"},
      {"http://host:8080?mail=a@b", "http://host:8080?mail=a@b"},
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
