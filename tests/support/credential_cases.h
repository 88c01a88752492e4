#pragma once
// Addresses with credentials made at random, for property tests of the
// masking functions: user names and passwords hold every character that has
// broken masking before (a raw '/', '?', '#', '@', quotes, commas, colons,
// percent signs, brackets, '='), around a distinctive core that must never
// survive masking. The same seed gives the same cases.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

struct CredentialCase {
  std::string url;
  // Random letters and digits at the heart of the user name and password:
  // a masked text holds neither.
  std::string user_core;
  std::string password_core;
};

inline std::vector<CredentialCase> CredentialCases(std::size_t n, unsigned seed = 20240611) {
  std::mt19937 rng(seed);
  auto pick = [&](std::string_view from) { return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)]; };
  constexpr std::string_view kAlnum = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  constexpr std::string_view kSpecial = "/?#@'\",:;%[]=&!$()*+-._~";
  auto core = [&] {
    std::string c = "Q";
    for (int i = 0; i < 7; ++i) c += pick(kAlnum);
    return c;
  };
  auto wrap = [&](const std::string& c) {
    std::string s;
    for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) s += pick(kSpecial);
    s += c;
    for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) s += pick(kSpecial);
    return s;
  };
  const std::vector<std::string> schemes = {"http://", "https://", "HTTPS://", "socks5h://", "//", ""};
  const std::vector<std::string> hosts = {"proxy.example", "127.0.0.1", "[::1]", "appliance.test"};
  const std::vector<std::string> ports = {"", ":3128", ":443"};
  const std::vector<std::string> tails = {"", "/", "/api/v1/agents", "/x?token=1", "/x#frag", "?q=a"};
  std::vector<CredentialCase> out;
  for (std::size_t i = 0; i < n; ++i) {
    CredentialCase c;
    c.user_core = core();
    c.password_core = core();
    const std::string& scheme = schemes[i % schemes.size()];
    std::string userinfo;
    do {
      userinfo = wrap(c.user_core) + ":" + wrap(c.password_core);
      // Without a scheme, "user://..." would read as a scheme itself: no
      // masking can tell them apart, so such cases are not made.
    } while (scheme.empty() && userinfo.find("://") != std::string::npos);
    c.url = scheme + userinfo + "@" + hosts[(i / 6) % hosts.size()] + ports[(i / 24) % ports.size()];
    // A scheme-less "user:pass@host:port" is a proxy setting: no path.
    if (!scheme.empty()) c.url += tails[(i / 72) % tails.size()];
    out.push_back(std::move(c));
  }
  return out;
}

// Random texts made of pieces of addresses, credentials and headers, for
// properties that must hold for any input (idempotence, no failure).
inline std::vector<std::string> RandomTexts(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {
      "http://", "HTTPS://", "//", "u", "ab", ":", "@", "@@", "p/", "/", "?", "#", "'", "\"", ",", ";", " ", "\t",
      "\n", "=", "[", "]", "[::1]", "host", ":80", "x=", "proxy=", "Authorization:", "Bearer ", "Basic ",
      "password=", "\"token\":", "eyJ", "%40", "[REDACTED]", "xxxxx", "0123456789abcdef"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    for (int k = std::uniform_int_distribution<int>(0, 14)(rng); k > 0; --k)
      s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace testsupport
