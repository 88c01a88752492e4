#include "config/redact.h"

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
  std::string_view authority = url.substr(start, auth_end - start);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else {
    std::string_view rest = url.substr(auth_end, query - auth_end);
    std::size_t later = rest.rfind('@');
    if (later == std::string_view::npos) return std::string(url);
    at = auth_end + later;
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
