#include "httpclient/url.h"

#include <cctype>

namespace httpclient::internal {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool ValidUserinfoChar(char c) { return ValidHostChar(c) || c == ':'; }

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

base::Status ParseAuthority(std::string_view auth, URL& u) {
  std::size_t at = auth.rfind('@');
  std::string_view hostport = auth;
  if (at != std::string_view::npos) {
    std::string_view ui = auth.substr(0, at);
    for (char c : ui)
      if (!ValidUserinfoChar(c)) return base::Fail("invalid character in the user information");
    u.has_userinfo = true;
    std::size_t colon = ui.find(':');
    if (colon == std::string_view::npos) {
      u.user = std::string(ui);
    } else {
      u.user = std::string(ui.substr(0, colon));
      u.has_password = true;
      u.password = std::string(ui.substr(colon + 1));
    }
    hostport = auth.substr(at + 1);
  }
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view inner = hostport.substr(1, close - 1);
    for (char c : inner)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%'))
        return base::Fail("invalid IPv6 host literal");
    u.host = std::string(inner);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !AllDigits(rest.substr(1))) return base::Fail("invalid port after host");
      u.port = std::string(rest.substr(1));
    }
    return base::Ok();
  }
  std::size_t colon = hostport.rfind(':');
  std::string_view host = hostport;
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    if (!AllDigits(port)) return base::Fail("invalid port after host");
    u.port = std::string(port);
    host = hostport.substr(0, colon);
  }
  for (char c : host)
    if (!ValidHostChar(c)) return base::Fail("invalid character in host name");
  u.host = std::string(host);
  return base::Ok();
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) return base::Fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = std::string(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return base::Fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    QV_CHECK(ParseAuthority(auth, u));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path = std::string(rest);
  return u;
}

std::string URLForDisplay(std::string_view url) {
  std::string_view s = url;
  if (std::size_t cut = s.find_first_of("?#"); cut != std::string_view::npos) s = s.substr(0, cut);
  std::size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::string(s);
  std::size_t auth_start = sep + 3;
  std::size_t auth_end = s.find('/', auth_start);
  std::string_view auth = s.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos
                                                                                  : auth_end - auth_start);
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, auth_start));
  out += auth.substr(at + 1);
  if (auth_end != std::string_view::npos) out += s.substr(auth_end);
  return out;
}

}  // namespace httpclient::internal
