// Masking of credentials, with its properties as assertions:
// - every masking function is idempotent on any text;
// - no part of a password survives: an address whose password holds a
//   distinctive core (around it whatever the input gives) shows the core in
//   none of the masked forms (the address alone, the address in a text, an
//   error report's text, an error text for the appliance, a log line), and
//   neither does a registered secret value.
//
// Input: lines "scheme choice", user, password prefix, password suffix,
// host and tail, text before, text after; the whole input is also taken as
// one text for idempotence.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "config/redact.h"
#include "fuzz_support.h"
#include "httpclient/url.h"
#include "logger/logger.h"
#include "logger/secrets.h"
#include "models/sanitize.h"
#include "sentry/mask.h"

namespace {

constexpr std::string_view kCore = "Qz7Kp3Wm";

bool HasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

void Idempotent(std::string_view text) {
  auto same = [&](const char* what, auto f) {
    const std::string once = f(text);
    fuzz::Check(f(once) == once, what, once);
  };
  same("MaskUserinfo is idempotent", [](std::string_view t) { return config::MaskUserinfo(t, config::kRedactedUserinfo); });
  same("RedactURL is idempotent", [](std::string_view t) { return config::RedactURL(t); });
  same("MaskUserinfoInText is idempotent",
       [](std::string_view t) { return config::MaskUserinfoInText(t, config::kRedactMask); });
  same("URLForDisplay is idempotent", [](std::string_view t) { return httpclient::internal::URLForDisplay(t); });
  same("MaskSecrets is idempotent", [](std::string_view t) { return sentry::MaskSecrets(t); });
  same("MaskSecretValues is idempotent", [](std::string_view t) { return logger::MaskSecretValues(t); });
  const std::string sanitized = models::SanitizeErrorText(text);
  fuzz::Check(sanitized.size() <= models::kErrorTextLimit + models::kErrorTextCutSuffix.size(),
              "an error text for the appliance is cut", sanitized);
}

// A logger that writes its lines to a scratch file, read back per line.
class LogCapture {
 public:
  LogCapture() {
    path_ = fuzz::ScratchDir() + "/log";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logger::Config c;
    c.debug_mode = true;
    c.echo_fd = fd_;
    if (auto l = logger::New(c)) logger::SetGlobal(*l);
  }
  std::string Line(std::string_view text) {
    (void)::ftruncate(fd_, 0);
    (void)::lseek(fd_, 0, SEEK_SET);
    logger::Warnf("fuzz {}", text);
    std::string out;
    char buf[4096];
    (void)::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

void NoPasswordSurvives(const std::vector<std::string>& p, std::string_view whole) {
  static const std::vector<std::string> kSchemes = {"http://", "https://", "HTTPS://", "socks5h://", "//", ""};
  const std::string& scheme = kSchemes[(p[0].empty() ? 0 : static_cast<unsigned char>(p[0][0])) % kSchemes.size()];
  const std::string& user = p[1];
  const std::string password = p[2] + std::string(kCore) + p[3];
  const std::string& rest = p[4];
  const std::string userinfo = user + ":" + password;
  // The core only where the test put it.
  if (whole.find(kCore) != std::string_view::npos) return;
  // Without a scheme, "user://..." reads as a scheme itself: no masking
  // can tell them apart.
  if (scheme.empty() && userinfo.find("://") != std::string::npos) return;
  // A user name that opens with an IPv6 literal ending where a host ends
  // ("[::1]/..." or "[::1]?...") reads as a host with a path or query:
  // "[::1]/x@y" is an address without credentials, and no rule can tell.
  if (userinfo.starts_with('[')) {
    const std::size_t close = userinfo.find(']');
    if (close != std::string::npos &&
        (close + 1 == userinfo.size() || std::string_view(":/?#").find(userinfo[close + 1]) != std::string_view::npos)) {
      return;
    }
  }
  const std::string url = scheme + userinfo + "@" + rest;
  auto hidden = [&](const char* what, const std::string& masked) {
    fuzz::Check(masked.find(kCore) == std::string::npos, what, url + "\n" + masked);
  };
  hidden("RedactURL hides the password", config::RedactURL(url));
  hidden("MaskUserinfo hides the password", config::MaskUserinfo(url, config::kRedactedUserinfo));
  if (!scheme.empty()) hidden("URLForDisplay hides the password", httpclient::internal::URLForDisplay(url));
  // In free text the address is one word.
  if (HasSpaceOrControl(url)) return;
  const std::string text = p[5] + " " + url + " " + p[6];
  hidden("MaskUserinfoInText hides the password", config::MaskUserinfoInText(text, config::kRedactMask));
  hidden("MaskSecrets hides the password", sentry::MaskSecrets(text));
  hidden("SanitizeErrorText hides the password", models::SanitizeErrorText(text));
  static LogCapture log;
  hidden("a log line hides the password", log.Line(text));

  // A registered secret value, wherever it stands.
  logger::ForgetSecretsForTesting();
  logger::RegisterSecret(password);
  const std::string around = p[5] + password + p[6];
  hidden("MaskSecretValues hides a registered secret", logger::MaskSecretValues(around));
  hidden("MaskSecrets hides a registered secret", sentry::MaskSecrets(around));
  hidden("SanitizeErrorText hides a registered secret", models::SanitizeErrorText(around));
  hidden("a log line hides a registered secret", log.Line(around));
  logger::ForgetSecretsForTesting();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  Idempotent(in);
  auto parts = fuzz::Split(in, '\n');
  if (parts.size() < 7) return 0;
  NoPasswordSurvives(parts, in);
  return 0;
}
