#include "sentry/mask.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

namespace sentry {
namespace {

struct Rule {
  RE2 re;
  std::string replacement;
  Rule(const std::string& pattern, std::string repl) : re(pattern), replacement(std::move(repl)) {}
};

// Names whose values are secrets.
const std::string kSecretName =
    R"re([A-Za-z0-9_.\-]*(?:key|token|password|passwd|pwd|secret|credential|auth)[A-Za-z0-9_.\-]*)re";

const std::vector<std::unique_ptr<Rule>>& Rules() {
  static const auto* rules = [] {
    auto* r = new std::vector<std::unique_ptr<Rule>>();
    const std::string mask(kMask);
    auto add = [&](const std::string& pattern, std::string repl) {
      r->push_back(std::make_unique<Rule>(pattern, std::move(repl)));
    };
    // User information of a URL.
    add(R"re(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#@"'<>]+@)re", "\\1" + mask + "@");
    // The same without a scheme, as a proxy setting is often written:
    // "user:pass@proxy:3128" at the start of a word.
    add(R"re((^|[\s(\[=,;"'<])[^\s/@:"'<>()\[\]=,;]+:[^\s/@"'<>]+@)re", "\\1" + mask + "@");
    // "name": "value" with a secret-like name (escaped quotes inside the value kept whole).
    add(R"re((?i)("(?:)re" + kSecretName + R"re()"\s*:\s*)"(?:[^"\\]|\\.)*")re", "\\1\"" + mask + "\"");
    // Authorization header values: "Authorization: Bearer abc", "Basic abc".
    add(R"re((?i)\b(authorization\s*[:=]\s*(?:(?:bearer|basic|token)\s+)?)[^\s,;"']+)re", "\\1" + mask);
    // name=value pairs (query strings, forms, command lines).
    add(R"re((?i)\b()re" + kSecretName + R"re()(\s*=\s*)[^\s&,;"'}]+)re", "\\1\\2" + mask);
    // Encoded tokens (JWT and the like).
    add(R"re(\beyJ[A-Za-z0-9_\-]+(?:\.[A-Za-z0-9_\-]*){0,2})re", mask);
    return r;
  }();
  return *rules;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string out(text);
  for (const auto& rule : Rules()) {
    if (!rule->re.ok()) continue;
    RE2::GlobalReplace(&out, rule->re, rule->replacement);
  }
  return out;
}

}  // namespace sentry
