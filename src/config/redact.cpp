#include "config/redact.h"

#include <algorithm>
#include <string>

namespace config {
namespace {

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Offset where the authority starts: after "scheme://", after a leading
// "//", else at the start of the text (a bare "user:pass@host:port").
std::size_t AuthorityStart(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSchemeChar(s[i], i == 0)) ++i;
  if (i > 0 && s.substr(i).starts_with("://")) return i + 3;
  if (s.starts_with("//")) return 2;
  return 0;
}

// The span [begin, last '@') to hide, or nullopt. Without a ':' there can be
// no password, so when the authority proper (up to the first '/', '?' or
// '#') holds no '@' either, the '@' belongs to a path, query or fragment
// ("http://host/search?mail=a@b") and nothing is hidden. A ':' inside the
// brackets of an IPv6 literal that ends the host ("[::1]", "[::1]?q") does
// not count.
std::optional<UserinfoSpan> SpanFrom(std::string_view s, std::size_t begin) {
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  std::string_view hidden = s.substr(begin, at - begin);
  std::string_view rest = hidden;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    std::string_view inner = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
    bool literal = close != std::string_view::npos && std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    // Only a literal that ends the host ("[::1]", "[::1]:8080", "[::1]/x")
    // is one; "[:" followed by more text is a user name with a colon.
    const bool ends_host = literal && (close + 1 == rest.size() || std::string_view(":/?#").find(rest[close + 1]) !=
                                                                     std::string_view::npos);
    if (ends_host) rest = rest.substr(close + 1);
  }
  if (rest.find(':') == std::string_view::npos) {
    std::string_view authority = s.substr(begin);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') == std::string_view::npos) return std::nullopt;
  }
  return UserinfoSpan{begin, at};
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsOpening(char c) { return c == '"' || c == '\'' || c == '(' || c == '[' || c == '<' || c == '`'; }

// The span to hide in one word of free text, or nullopt. Opening quotes or
// brackets are not part of the address; "scheme://" or "//" at the front
// stays in sight, and so does "name=scheme://" (a setting shown as
// name=value). Nothing else is taken off the front: in "proxy=bob:pw@host"
// the "proxy=" might be part of the user name, so the whole front is
// hidden.
std::optional<UserinfoSpan> WordUserinfo(std::string_view word) {
  const std::size_t at = word.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start < word.size() && IsOpening(word[start])) ++start;
  const std::string_view rest = word.substr(start);
  if (std::size_t n = AuthorityStart(rest); n > 0) return SpanFrom(word, start + n);
  // "name=scheme://...", a setting shown as name=value.
  if (std::size_t eq = rest.find('='); eq != std::string_view::npos && eq > 0 &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(eq), IsNameChar)) {
    std::size_t value = start + eq + 1;
    while (value < word.size() && IsOpening(word[value])) ++value;
    std::string_view v = word.substr(value);
    if (std::size_t n = AuthorityStart(v); n > 0 && !v.starts_with("//")) return SpanFrom(word, value + n);
  }
  // The proxy form: only with a ':' before the '@', so that e-mail
  // addresses stay readable.
  if (at < start || word.substr(start, at - start).find(':') == std::string_view::npos) return std::nullopt;
  return UserinfoSpan{start, at};
}

}  // namespace

std::optional<UserinfoSpan> FindUserinfo(std::string_view url) { return SpanFrom(url, AuthorityStart(url)); }

std::string MaskUserinfo(std::string_view url, std::string_view mask) {
  auto span = FindUserinfo(url);
  if (!span) return std::string(url);
  std::string out;
  out.reserve(url.size() + mask.size());
  out.append(url.substr(0, span->begin));
  out.append(mask);
  out.append(url.substr(span->end));
  return out;
}

std::string MaskUserinfoInText(std::string_view text, std::string_view mask) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    if (auto span = WordUserinfo(word)) {
      out.append(word.substr(0, span->begin));
      out.append(mask);
      out.append(word.substr(span->end));
    } else {
      out.append(word);
    }
    i = end;
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  return MaskUserinfo(url, kRedactedUserinfo);
}

}  // namespace config
