// The process-wide proxy setting, proxy-text parsing and the environment's
// proxy rules.

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "httpclient/httpclient.h"
#include "httpclient/proxy_internal.h"
#include "httpclient/url.h"
#include "config/redact.h"
#include "logger/secrets.h"

namespace httpclient {

namespace {

std::mutex g_proxy_mu;
std::string& ProxyStorage() {
  static std::string* s = new std::string();
  return *s;
}

using IP = IPAddress;

std::optional<IP> ParseIP(std::string_view text) { return ParseIPAddress(text); }

struct CIDR {
  IP net;
  int bits = 0;  // prefix length over the 16-byte form
  bool Contains(const IP& ip) const {
    if (net.v4 != ip.v4) return false;
    int full = bits / 8, rem = bits % 8;
    if (std::memcmp(net.bytes.data(), ip.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
    if (rem == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rem));
    return (net.bytes[static_cast<std::size_t>(full)] & mask) == (ip.bytes[static_cast<std::size_t>(full)] & mask);
  }
};

std::optional<CIDR> ParseCIDR(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int max = ip->v4 ? 32 : 128;
  if (n > max) return std::nullopt;
  CIDR c;
  c.net = *ip;
  c.bits = ip->v4 ? 96 + n : n;
  return c;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// A proxy value from the environment; a value without a usable scheme and
// host is read as an http:// proxy, as is customary.
std::string NormaliseEnvProxy(std::string_view value) {
  auto u = internal::ParseURL(value);
  if (u && u->has_authority && !u->host.empty()) {
    std::string s = internal::AsciiLower(u->scheme);
    if (s == "http" || s == "https" || s == "socks5" || s == "socks5h") return std::string(value);
  }
  return "http://" + std::string(value);
}

}  // namespace

void RegisterProxySecret(std::string_view proxy) {
  auto span = config::FindUserinfo(base::TrimSpace(proxy));
  if (!span) return;
  std::string_view userinfo = base::TrimSpace(proxy).substr(span->begin, span->end - span->begin);
  if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    logger::RegisterSecret(userinfo.substr(colon + 1));
  }
}

void SetProxy(std::string proxy) {
  RegisterProxySecret(proxy);
  std::lock_guard lk(g_proxy_mu);
  ProxyStorage() = std::move(proxy);
}

std::string Proxy() {
  std::lock_guard lk(g_proxy_mu);
  return ProxyStorage();
}

namespace internal {

NoProxyRules::NoProxyRules(std::string_view no_proxy) {
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', pos);
    std::string_view item =
        no_proxy.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    std::string p = AsciiLower(TrimSpace(item));
    if (p.empty()) continue;
    if (p == "*") {
      all_ = true;
      continue;
    }
    if (auto c = ParseCIDR(p)) {
      Rule r;
      r.kind = Rule::kCIDR;
      r.text = p;
      rules_.push_back(std::move(r));
      continue;
    }
    std::string host, port;
    if (SplitHostPort(p, host, port)) {
      if (host.empty()) continue;
    } else {
      host = p;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    Rule r;
    r.port = port;
    if (ParseIP(host)) {
      r.kind = Rule::kIP;
      r.text = host;
      rules_.push_back(std::move(r));
      continue;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    r.kind = Rule::kDomain;
    if (host.front() != '.') {
      r.match_host = true;
      host = "." + host;
    }
    r.text = host;
    rules_.push_back(std::move(r));
  }
}

bool NoProxyRules::UseProxy(std::string_view host_in, std::string_view port) const {
  std::string host = AsciiLower(TrimSpace(host_in));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (IsLoopbackHost(host)) return false;
  auto ip = ParseIP(host);
  if (all_) return false;
  for (const Rule& r : rules_) {
    switch (r.kind) {
      case Rule::kCIDR:
        if (ip && ParseCIDR(r.text)->Contains(*ip)) return false;
        break;
      case Rule::kIP:
        if (ip) {
          auto rip = ParseIP(r.text);
          if (rip && rip->bytes == ip->bytes && (r.port.empty() || r.port == port)) return false;
        }
        break;
      case Rule::kDomain:
        if ((host.ends_with(r.text) || (r.match_host && host == std::string_view(r.text).substr(1))) &&
            (r.port.empty() || r.port == port))
          return false;
        break;
    }
  }
  return true;
}

ProxySelector EnvironmentSelector(std::string https_proxy, std::string http_proxy, std::string no_proxy) {
  auto rules = std::make_shared<const NoProxyRules>(no_proxy);
  std::string https = https_proxy.empty() ? std::string() : NormaliseEnvProxy(https_proxy);
  std::string http = http_proxy.empty() ? std::string() : NormaliseEnvProxy(http_proxy);
  return [rules, https, http](const std::string& url) -> std::optional<std::string> {
    auto u = ParseURL(url);
    if (!u || !u->has_authority) return std::nullopt;
    std::string scheme = AsciiLower(u->scheme);
    const std::string* proxy = nullptr;
    std::string default_port;
    if (scheme == "https" || scheme == "wss") {
      proxy = &https;
      default_port = "443";
    } else if (scheme == "http" || scheme == "ws") {
      proxy = &http;
      default_port = "80";
    } else {
      return std::nullopt;
    }
    if (proxy->empty()) return std::nullopt;
    if (!rules->UseProxy(u->host, u->port.empty() ? default_port : u->port)) return std::nullopt;
    return *proxy;
  };
}

ProxyParse ParseProxyText(std::string_view text) {
  ProxyParse out;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return out;
  auto u = ParseURL(t);
  if (!u) {
    out.error = base::Error::Wrap(u.error(), "proxy URL does not parse");
    return out;
  }
  out.showable = u->has_authority;
  out.password = u->password;
  if (u->scheme.empty()) {
    out.error = base::Error("proxy URL has no scheme (expected http://, https://, socks5:// or socks5h://)");
    return out;
  }
  std::string scheme = AsciiLower(u->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    // Without "//" the "scheme" may well be a user name ("user:password@host"),
    // so it is named only in the scheme://... form.
    if (u->has_authority)
      out.error = base::Errorf("unsupported proxy scheme \"{}\"", u->scheme);
    else
      out.error = base::Error("proxy URL must have the form scheme://host:port");
    return out;
  }
  if (u->host.empty()) {
    out.error = base::Error("proxy URL has no host");
    return out;
  }
  out.url = std::string(t);
  return out;
}

}  // namespace internal

ProxySelector EnvironmentProxy() {
  return internal::EnvironmentSelector(Getenv2("HTTPS_PROXY", "https_proxy"), Getenv2("HTTP_PROXY", "http_proxy"),
                                       Getenv2("NO_PROXY", "no_proxy"));
}

std::pair<ProxySelector, std::optional<base::Error>> ParseProxyURL(std::string_view proxy) {
  internal::ProxyParse p = internal::ParseProxyText(proxy);
  if (p.error) return {EnvironmentProxy(), p.error};
  if (p.url.empty()) return {EnvironmentProxy(), std::nullopt};
  std::string url = p.url;
  return {[url](const std::string&) -> std::optional<std::string> { return url; }, std::nullopt};
}

}  // namespace httpclient
