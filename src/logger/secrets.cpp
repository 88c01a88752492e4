/*
 * Masks credentials in text in two ways: exact matches against registered values, and pattern
 * rules for what follows "authorization" or "bearer". Writers build a new list under g_register_mu
 * and publish it through Slot(), while maskers load the current list without that mutex and scan a
 * copy of the text. MaskSecretValues runs the exact matches before the patterns, because a pattern
 * stops at a character such as ';' and could cut a registered value that contains one, leaving its
 * tail unmatched.
 */
#include "logger/secrets.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "base/sync.h"

namespace logger {
namespace {

constexpr std::size_t kMaxSecrets = 64;
// A standalone "Bearer <token>" is taken for a credential from this length on.
constexpr std::size_t kMinBearerToken = 16;

using List = std::vector<std::string>;

std::mutex g_register_mu;  // serialises writers; readers load the list without it
// Built on first call with an empty list, so loading before any registration still gives a list to
// read or copy.
base::SharedSlot<const List>& Slot() {
  static base::SharedSlot<const List> slot{std::make_shared<const List>()};
  return slot;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes are copied as they stand: "p%40ss" gives "p@ss", while "50%" and
// "%zz" stay unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool Usable(std::string_view v) {
  // A value inside the mask itself would make masking grow on every pass.
  return v.size() >= kMinSecretLength && kSecretMask.find(v) == std::string_view::npos;
}

// `what` must not be empty, since an empty match would be found forever; Usable guarantees this
// for listed values.
void ReplaceAll(std::string& text, std::string_view what) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), kSecretMask);
    // Resumes behind the mask, so inserted text is not searched again.
    pos += kSecretMask.size();
  }
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsToken68(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}
// Ends a credential value in free text (headers, JSON, query strings).
bool EndsValue(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '"' || c == '\'' ||
         c == '&' || c == '}';
}

// Masks the value after every "authorization" name followed by ':' or '='
// (optionally quoted, as in JSON), skipping one scheme word.
void MaskAuthorization(std::string& text) {
  static constexpr std::string_view kName = "authorization";
  std::size_t from = 0;
  // Offsets found in `lower` are used in `text`, so every replacement is made in both to keep them
  // aligned.
  std::string lower = base::AsciiLower(text);
  for (;;) {
    std::size_t p = lower.find(kName, from);
    if (p == std::string::npos) return;
    std::size_t i = p + kName.size();
    from = i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    // A scheme counts only with a blank after it: "Authorization: Basic abc" keeps "Basic", but a
    // lone "Basic" is masked as the value.
    for (std::string_view scheme : {"bearer", "basic", "token", "digest", "negotiate"}) {
      if (lower.compare(i, scheme.size(), scheme) == 0 && i + scheme.size() < text.size() &&
          IsBlank(text[i + scheme.size()])) {
        i += scheme.size();
        while (i < text.size() && IsBlank(text[i])) ++i;
        break;
      }
    }
    std::size_t end = i;
    while (end < text.size() && !EndsValue(text[end])) ++end;
    if (end == i) continue;
    text.replace(i, end - i, kSecretMask);
    lower.replace(i, end - i, kSecretMask);
    from = i + kSecretMask.size();
  }
}

// Masks the token after a standalone "Bearer" (a credential echoed without
// its header name).
void MaskBearer(std::string& text) {
  static constexpr std::string_view kWord = "bearer";
  std::size_t from = 0;
  std::string lower = base::AsciiLower(text);
  for (;;) {
    std::size_t p = lower.find(kWord, from);
    if (p == std::string::npos) return;
    from = p + kWord.size();
    if (p > 0 && IsAlnum(text[p - 1])) continue;
    std::size_t i = p + kWord.size();
    if (i >= text.size() || !IsBlank(text[i])) continue;
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && IsToken68(text[end])) ++end;
    // Spares prose such as "bearer token expired", where "token" has 5 characters. A mask already
    // in place starts with '[', giving length 0.
    if (end - i < kMinBearerToken) continue;
    text.replace(i, end - i, kSecretMask);
    lower.replace(i, end - i, kSecretMask);
    from = i + kSecretMask.size();
  }
}

}  // namespace

void RegisterSecret(std::string_view value) {
  std::vector<std::string> add;
  if (Usable(value)) add.emplace_back(value);
  // Each form is checked by itself: "%41%42" qualifies with 6 characters, but its decoded "AB" is
  // too short.
  if (std::string decoded = PercentDecode(value); decoded != value && Usable(decoded)) add.push_back(decoded);
  if (add.empty()) return;
  std::lock_guard lock(g_register_mu);
  // The published list is const and may be in use by readers, so changes go into a copy.
  auto next = std::make_shared<List>(*Slot().Load());
  for (auto& v : add) {
    if (next->size() >= kMaxSecrets) break;
    if (std::find(next->begin(), next->end(), v) == next->end()) next->push_back(std::move(v));
  }
  // Longest first, so that a value inside a longer one never leaves part of the longer one.
  std::stable_sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  Slot().Store(std::move(next));
}

std::string MaskRegisteredSecrets(std::string_view text) {
  std::string out(text);
  const auto list = Slot().Load();
  for (const auto& secret : *list) ReplaceAll(out, secret);
  return out;
}

std::string MaskSecretValues(std::string_view text) {
  std::string out = MaskRegisteredSecrets(text);
  MaskAuthorization(out);
  MaskBearer(out);
  return out;
}

void ForgetSecretsForTesting() {
  // Without the lock, a registration under way could store its older copy afterwards and bring the
  // forgotten values back.
  std::lock_guard lock(g_register_mu);
  Slot().Store(std::make_shared<const List>());
}

}  // namespace logger
