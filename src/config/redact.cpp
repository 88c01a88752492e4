#include "config/redact.h"

#include <string>

namespace config {
namespace {

// True for "host", "host:port", "[v6]" or "[v6]:port" with a numeric port:
// an authority a URL parser accepts as it stands.
bool IsPlainHostPort(std::string_view a) {
  std::size_t colon;
  if (a.starts_with('[')) {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == a.size()) return true;
    if (a[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = a.find(':');
    if (colon == std::string_view::npos) return true;
  }
  for (char c : a.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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

}  // namespace

std::string RedactURL(std::string_view url) {
  const std::size_t start = AuthorityStart(url);
  // The query and fragment never hold user information.
  std::size_t query = url.find_first_of("?#", start);
  if (query == std::string_view::npos) query = url.size();
  std::size_t auth_end = url.find('/', start);
  if (auth_end == std::string_view::npos || auth_end > query) auth_end = query;

  // The user information ends at the last '@' of the authority. When the
  // authority has none but an '@' follows before the query, a raw '/' in the
  // password cut the authority short: mask up to that '@' instead.
  //
  // A raw '?' or '#' in the password cuts the authority short as well, and
  // the rest of the user information then reads as a query or fragment. A
  // URL parser rejects such text (its "port" is not a number), so when the
  // authority is not a plain host[:port] an '@' after the '?' or '#' still
  // ends the user information: mask up to the last '@' before the next '/'.
  std::string_view authority = url.substr(start, auth_end - start);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else {
    std::string_view rest = url.substr(auth_end, query - auth_end);
    std::size_t later = rest.rfind('@');
    if (later != std::string_view::npos) {
      at = auth_end + later;
    } else {
      if (IsPlainHostPort(authority)) return std::string(url);
      std::string_view tail = url.substr(query);
      std::size_t first = tail.find('@');
      if (first == std::string_view::npos) return std::string(url);
      std::size_t slash = tail.find('/', first);
      at = query + tail.substr(0, slash).rfind('@');
    }
  }
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start));
  out.append(kRedactMask);
  out.push_back(':');
  out.append(kRedactMask);
  out.append(url.substr(at));
  return out;
}

}  // namespace config
