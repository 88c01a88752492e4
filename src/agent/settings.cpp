#include "agent/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "paths/paths.h"

namespace agent {
namespace {

std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// The host of an "http://" address: authority without user information and port.
std::string HostOf(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool IsLoopbackHost(std::string host) {
  host = base::AsciiLower(host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

std::string NormalizeChannel(std::string_view channel) {
  std::string c = base::AsciiLower(base::TrimSpace(channel));
  if (c == "prod" || c == "production") return std::string(kProductionChannel);
  if (c == "test" || c == "testing") return std::string(kTestChannel);
  if (c == "dev" || c == "development") return std::string(kDevelopmentChannel);
  return c;
}

std::string ChannelOrDefault(std::string_view channel) {
  std::string_view t = base::TrimSpace(channel);
  if (t.empty()) return std::string(kProductionChannel);
  return NormalizeChannel(t);
}

Resolved ResolveUpdateChannel(std::string_view configured) {
  if (!base::TrimSpace(configured).empty()) return {ChannelOrDefault(configured), std::string(kSourceConfig)};
  std::string env = Env(kChannelEnv);
  if (!base::TrimSpace(env).empty()) return {ChannelOrDefault(env), std::string(kSourceEnv)};
  return {std::string(kProductionChannel), std::string(kSourceDefault)};
}

base::Result<std::string> NormalizeBaseURL(std::string_view url) {
  std::string u(base::TrimSpace(url));
  if (u.empty()) u = std::string(kDefaultUpdatesURL);
  if (u.starts_with("http://")) {
    if (!IsLoopbackHost(HostOf(std::string_view(u).substr(7)))) {
      return base::Fail(
          "the updates address uses plain HTTP; only https:// addresses are accepted (http:// is allowed for "
          "loopback hosts only)");
    }
  } else if (!u.starts_with("https://")) {
    u = "https://" + u;
  }
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

base::Result<Resolved> ResolveUpdatesURL() {
  std::string env(base::TrimSpace(Env(kUpdatesURLEnv)));
  if (!env.empty()) {
    auto u = NormalizeBaseURL(env);
    if (!u) return base::FailWrap(u.error(), "{}", kUpdatesURLEnv);
    return Resolved{*u, std::string(kSourceEnv)};
  }
  auto u = QV_TRY(NormalizeBaseURL(""));
  return Resolved{u, std::string(kSourceDefault)};
}

bool EnvFlagEnabled() {
  std::string v = base::AsciiLower(base::TrimSpace(Env(kGatewaySwitchEnv)));
  return v == "1" || v == "yes" || v == "true";
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::string(kDefaultExecutableDir);
  std::string dir = base::CleanPath(base::Dir(exe.string()));
  if (!dir.starts_with("/")) {
    auto abs = std::filesystem::absolute(dir, ec);
    if (!ec) dir = base::CleanPath(abs.string());
  }
  return dir;
}

std::string EnsureDirectory(std::string_view base) {
  std::string dir = paths::ResolveLeafDir(nullptr, base);
  if (!dir.starts_with("/")) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    if (!ec) dir = abs.string();
  }
  dir = base::CleanPath(dir);
  auto st = base::MakeDirs(dir, 0755);
  if (st) return dir;
  logger::Warnf("cannot create the components directory {}: {}", dir, st.error());
  std::string fallback = base::CleanPath(paths::ComponentsFallbackDir());
  if (fallback == dir) return dir;
  if (auto fst = base::MakeDirs(fallback, 0755); !fst) {
    logger::Warnf("cannot create the fallback components directory {}: {}", fallback, fst.error());
    return dir;
  }
  logger::Warnf("using the fallback components directory {}", fallback);
  return fallback;
}

logger::Config LoggerConfig(bool debug) {
  logger::Config c;
  c.service_name = std::string(logger::kAgentComponentName);
  c.component_name = std::string(logger::kAgentComponentName);
  c.log_dir = paths::LogDir();
  c.debug_mode = debug;
  return c;
}

std::pair<std::string, std::string> ParseVersionOutput(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  const std::string lower = base::AsciiLower(t);

  std::string build;
  if (auto p = lower.find("build"); p != std::string::npos) {
    std::string_view v = base::TrimSpace(t.substr(p + 5));
    v = v.substr(0, v.find_first_of("), "));
    v = base::TrimSpace(v);
    if (v != "unknown") build = std::string(v);
  }
  std::string version;
  if (auto p = lower.find("version"); p != std::string::npos) {
    std::string_view v = base::TrimSpace(t.substr(p + 7));
    while (!v.empty() && (v.front() == ':' || v.front() == 'v' || std::isspace(static_cast<unsigned char>(v.front())))) {
      v.remove_prefix(1);
    }
    v = v.substr(0, v.find_first_of(" (,\n"));
    version = std::string(base::TrimSpace(v));
  }
  return {version, build};
}

}  // namespace agent
