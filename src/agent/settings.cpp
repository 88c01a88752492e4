/*
 * Turns environment variables, caller arguments and built-in constants into the agent's start-up
 * settings. Environment text is trimmed before it is tested for being empty, so a blank variable
 * counts as unset. Nothing is cached, so a later call sees a changed environment. Only the updates
 * address can end in an error; the directory functions fall back to another path instead.
 */
#include "agent/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpclient/url.h"
#include "os/host.h"
#include "logger/logger.h"
#include "paths/paths.h"

namespace agent {
namespace {

// Unset and empty both give an empty string, so callers cannot tell them apart. The name is copied
// because getenv needs a terminated string, which a view does not promise.
std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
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
  // Blank text must be ruled out before ChannelOrDefault, which would turn it into production and
  // hide the environment: configured "   " with " dev " in the variable has to give development.
  if (!base::TrimSpace(configured).empty()) return {ChannelOrDefault(configured), std::string(kSourceConfig)};
  std::string env = Env(kChannelEnv);
  if (!base::TrimSpace(env).empty()) return {ChannelOrDefault(env), std::string(kSourceEnv)};
  return {std::string(kProductionChannel), std::string(kSourceDefault)};
}

base::Result<std::string> NormalizeBaseURL(std::string_view url) {
  std::string u(base::TrimSpace(url));
  if (u.empty()) u = std::string(kDefaultUpdatesURL);
  std::string scheme = httpclient::URLScheme(u);
  if (scheme.empty()) {
    u = "https://" + u;
  } else {
    // The scheme is matched in any case and written in lower case.
    u = scheme + u.substr(scheme.size());
  }
  if (!httpclient::IsSecureOrLoopbackURL(u)) {
    if (scheme == "http") {
      return base::Fail(
          "the updates address uses plain HTTP; only https:// addresses are accepted (http:// is allowed for "
          "loopback hosts only)");
    }
    if (!scheme.empty() && scheme != "https")
      return base::Failf("the updates address uses the scheme \"{}\"; only https:// addresses are accepted", scheme);
    return base::Fail("the updates address has no host");
  }
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

base::Result<Resolved> ResolveUpdatesURL() {
  // Copied within this statement, because a view of the temporary that Env returns would dangle on
  // the next line.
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

std::string WebSocketBaseURL() {
  std::string u(base::TrimSpace(Env(kWebSocketURLEnv)));
  // kWebSocketPath starts with a slash, so one left at the end of the base would be doubled in the
  // joined address.
  if (u.empty()) u = std::string(kDefaultWebSocketBaseURL);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

bool RejectDuplicateRegistrations() {
  std::string v = base::AsciiLower(base::TrimSpace(Env(kDuplicateSwitchEnv)));
  // Unlike the gateway switch, an unset variable means true here, while an unlisted word such as
  // "on" means false.
  return v.empty() || v == "true" || v == "1" || v == "yes";
}

std::string PipePath() { return base::JoinPath({paths::RunDir(), std::string(kPipeFileName)}); }

std::string ComponentStraysDir() { return std::string(base::TrimSpace(Env(kComponentStraysDirEnv))); }

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = os::ExecutablePath();
  if (!exe || exe->empty()) return std::string(kDefaultExecutableDir);
  std::string dir = base::CleanPath(base::Dir(*exe));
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
  // Both paths are cleaned, so plain text comparison finds them equal; a second attempt on the
  // same directory would gain nothing.
  if (fallback == dir) return dir;
  if (auto fst = base::MakeDirs(fallback, 0755); !fst) {
    logger::Warnf("cannot create the fallback components directory {}: {}", fallback, fst.error());
    // The caller gets a path even though neither directory could be created, so a returned path
    // does not prove that it exists.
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
  // Lower-casing keeps the length, so a position found here also fits t, from which values are cut
  // with their letter case intact.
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
    // Strips any mix of colons, spaces and "v": ": v2.0.1, BUILD 77" becomes "2.0.1, BUILD 77",
    // and the cut at the comma leaves "2.0.1". The cast is needed because isspace is undefined for
    // negative char values.
    while (!v.empty() && (v.front() == ':' || v.front() == 'v' || std::isspace(static_cast<unsigned char>(v.front())))) {
      v.remove_prefix(1);
    }
    v = v.substr(0, v.find_first_of(" (,\n"));
    version = std::string(base::TrimSpace(v));
  }
  return {version, build};
}

}  // namespace agent
