#include "sentry/mask.h"

#include <re2/re2.h>

#include "config/redact.h"
#include "logger/secrets.h"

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

namespace {

std::string MaskOnce(std::string_view text) {
  // The secrets the agent was given, by value, first (an address rule could
  // take part of one that holds an '@'); then addresses: the one rule for
  // user information, whatever it holds (before a name=value rule could
  // take a user name for a name); then credentials in headers.
  std::string out = logger::MaskRegisteredSecrets(text);
  out = config::MaskUserinfoInText(out, kMask);
  out = logger::MaskSecretValues(out);
  for (const auto& rule : Rules()) {
    if (!rule->re.ok()) continue;
    RE2::GlobalReplace(&out, rule->re, rule->replacement);
  }
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  // One rule's mask can make another rule match (a masked address read as
  // a header value), so the rules run until the text no longer changes:
  // masking a masked text then changes nothing. Every pass only replaces
  // text by masks; a few passes settle any text.
  std::string out = MaskOnce(text);
  for (int pass = 0; pass < 8; ++pass) {
    std::string next = MaskOnce(out);
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

}  // namespace sentry
