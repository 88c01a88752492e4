#include "models/sanitize.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "config/redact.h"
#include "logger/secrets.h"

namespace models {
namespace {

// Masking looks at no more than this much of a text; everything past it is
// cut anyway, and far enough past the cut that no secret that straddles this
// bound can surface in what is kept.
constexpr std::size_t kMaskWindow = 64 * 1024;

// Names whose values are secrets.
#define QV_SECRET_NAME R"re([A-Za-z0-9_.\-]*(?:key|token|password|passwd|pwd|secret|credential|jwt|grant)[A-Za-z0-9_.\-]*)re"

struct Rule {
  Rule(std::string_view pattern, std::string repl) : re(pattern), replacement(std::move(repl)) {}
  RE2 re;
  std::string replacement;
};

// The two kinds of secret-bearing fragments of an error text besides
// addresses, in the order they are masked. Each replacement names every
// group of its expression; a group of the alternative that did not match is
// empty.
const std::array<std::unique_ptr<Rule>, 2>& Rules() {
  static const auto* rules = [] {
    const std::string mask(kErrorTextMask);
    auto* r = new std::array<std::unique_ptr<Rule>, 2>{
        // 1. Members and pairs with a secret-like name: "name": "value" (the
        //    quotes kept) and name=value.
        std::make_unique<Rule>(
            R"re((?i)("(?:)re" QV_SECRET_NAME R"re()"\s*:\s*")(?:[^"\\]|\\.)*(")|\b()re" QV_SECRET_NAME
            R"re(\s*=\s*)[^\s&,;"'}]+)re",
            "\\1\\3" + mask + "\\2"),
        // 2. Credentials of an authorization header and bearer values, always.
        std::make_unique<Rule>(
            R"re((?i)(\b(?:proxy-)?authorization\s*[:=]\s*(?:(?:bearer|basic|token|digest|negotiate)\s+)?|\bbearer\s+)[^\s,;"']+)re",
            "\\1" + mask),
    };
    return r;
  }();
  return *rules;
}

#undef QV_SECRET_NAME

// A JWT: three base64url parts, the first an encoded JSON object ("eyJ").
const RE2& JWT() {
  static const auto* re = new RE2(R"re(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)re");
  return *re;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest prefix length <= `limit` that ends at a character boundary: a
// character whose bytes cross `limit` is dropped whole. Bytes that are not
// well-formed UTF-8 count as characters of their own, so the search backs up
// at most three bytes.
std::size_t BoundaryAtOrBefore(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s.size();
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && IsContinuation(s[cut]); ++back) --cut;
  if (IsContinuation(s[cut])) return limit;  // no lead byte near: not UTF-8 here
  return cut;
}

bool ContainsMarker(std::string_view s) {
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if ((s[i] | 0x20) == 'j' && (s[i + 1] | 0x20) == 'w' && (s[i + 2] | 0x20) == 't') return true;
  }
  return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ReplaceTokenWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t end = i;
    while (end < s.size() && !IsSpace(s[end])) ++end;
    std::string_view word = s.substr(i, end - i);
    if (!out.empty()) out.push_back(' ');
    if (word.starts_with("eyJ") || word.find("eyJh") != std::string_view::npos) {
      out += kErrorTextTokenPlaceholder;
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string SanitizeErrorText(std::string_view text) {
  if (text.empty()) return {};
  bool cut = false;
  if (text.size() > kMaskWindow) {
    text = text.substr(0, BoundaryAtOrBefore(text, kMaskWindow));
    cut = true;
  }

  // Registered secrets, then the one rule for the user information of
  // addresses (everything up to an address's last '@', whatever it holds),
  // then credentials (logger::MaskRegisteredSecrets says why in this order).
  std::string out = logger::MaskRegisteredSecrets(text);
  out = config::MaskUserinfoInText(out, kErrorTextMask);
  out = logger::MaskSecretValues(out);
  for (const auto& rule : Rules()) {
    if (rule->re.ok()) RE2::GlobalReplace(&out, rule->re, rule->replacement);
  }
  if (JWT().ok()) RE2::GlobalReplace(&out, JWT(), std::string(kErrorTextTokenPlaceholder));

  if (out.size() > kErrorTextLimit) {
    out.resize(BoundaryAtOrBefore(out, kErrorTextLimit));
    cut = true;
  }
  if (cut) out += kErrorTextCutSuffix;

  if (ContainsMarker(out)) return ReplaceTokenWords(out);
  return out;
}

}  // namespace models
