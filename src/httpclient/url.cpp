/*
 * Takes URL text apart and decides from the result which addresses may be contacted. One reader
 * extracts just the lowercased scheme and host and reports no errors; an empty string means the
 * part is absent. The two permission checks rest on it: https passes for any host, plain http only
 * for loopback, and text with control characters is refused. A second, stricter parser splits the
 * text into a URL structure and explains why malformed input fails. No state is kept between
 * calls.
 */
#include "httpclient/url.h"

#include "config/redact.h"

#include <cctype>
#include <cstring>

namespace httpclient {

namespace {

bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of "scheme://" at the start of `url`, or 0.
std::size_t SchemePrefix(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && SchemeChar(url[i], i == 0)) ++i;
  if (i > 0 && url.substr(i).starts_with("://")) return i + 3;
  return 0;
}

// A control character (a NUL above all) anywhere: libcurl takes the address
// as a C string and would connect to what comes before a NUL, not to the
// host read here from the whole text.
bool HasControl(std::string_view url) {
  // The bytes are read as unsigned; as signed chars, those from 0x80 up would be negative and
  // non-ASCII text would count as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 1 to 3 digits, no leading zeros, each at most 255.
bool ParseIPv4(std::string_view s, unsigned char out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    int value = 0;
    // The three digit limit keeps value at 999 or less, so it cannot overflow. In "1234" the
    // fourth digit is left where a dot or the end is expected, and the address is refused.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Groups are written from the left as they come, and the offset of "::" is remembered. The bytes
// written after that offset are moved to the end once the text is used up. On failure, out may be
// partly filled.
bool ParseIPv6(std::string_view s, unsigned char out[16]) {
  std::memset(out, 0, 16);
  int filled = 0;       // bytes written
  int gap = -1;         // byte offset of "::"
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    if (filled >= 16) return false;
    // An embedded IPv4 address ends the text.
    std::size_t next_colon = s.find(':', i);
    std::string_view group = s.substr(i, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - i);
    if (next_colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      // The dotted form takes four bytes, so at most twelve may be in use before it.
      if (filled > 12) return false;
      if (!ParseIPv4(group, out + filled)) return false;
      filled += 4;
      i = s.size();
      break;
    }
    // The group is empty when a third colon follows "::", so ":::" ends here.
    if (group.empty() || group.size() > 4) return false;
    int value = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return false;
      value = value * 16 + h;
    }
    out[filled++] = static_cast<unsigned char>(value >> 8);
    out[filled++] = static_cast<unsigned char>(value & 0xff);
    i += group.size();
    if (i == s.size()) break;
    // A colon follows; "::" marks the gap (once).
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = filled;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (gap < 0) return filled == 16;
  if (filled == 16) return false;  // "::" must stand for at least one group
  int tail = filled - gap;
  // For "fe80::1", filled is 4 and gap is 2, so the two tail bytes move to offset 14 and bytes 2
  // to 13 are zeroed. The ranges can overlap, hence memmove, and the move must come before the
  // zeroing.
  std::memmove(out + 16 - tail, out + gap, static_cast<std::size_t>(tail));
  std::memset(out + gap, 0, static_cast<std::size_t>(16 - tail - gap));
  return true;
}

}  // namespace

std::string URLScheme(std::string_view url) {
  std::size_t n = SchemePrefix(url);
  if (n == 0) return {};
  return base::AsciiLower(url.substr(0, n - 3));
}

std::string URLHost(std::string_view url) {
  std::string_view rest = url;
  if (std::size_t n = SchemePrefix(url); n > 0) {
    rest.remove_prefix(n);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed address contains colons, so it is handled before the port is cut at the first one.
  // It is returned without brackets, the form ParseIPAddress takes.
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return base::AsciiLower(rest.substr(1, close - 1));
  }
  return base::AsciiLower(rest.substr(0, rest.find(':')));
}

// Both families share one 16 byte layout, with IPv4 in its mapped form: 0xff at bytes 10 and 11,
// then the four parts.
std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  IPAddress ip;
  unsigned char v4[4];
  if (ParseIPv4(text, v4)) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], v4, 4);
    return ip;
  }
  if (text.find(':') != std::string_view::npos && ParseIPv6(text, ip.bytes.data())) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

// Nothing is resolved: besides "localhost", with or without a final dot, only literal addresses
// count, namely 127.x.x.x and ::1.
bool IsLoopbackHost(std::string_view host) {
  std::string h = base::AsciiLower(host);
  if (h == "localhost" || h == "localhost.") return true;
  auto ip = ParseIPAddress(h);
  if (!ip) return false;
  if (ip->v4) return ip->bytes[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes.data(), kOne, 16) == 0;
}

bool IsSecureOrLoopbackURL(std::string_view url) {
  if (HasControl(url)) return false;
  std::string scheme = URLScheme(url);
  std::string host = URLHost(url);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && IsLoopbackHost(host);
}

bool RedirectAllowed(std::string_view from, std::string_view to) {
  if (HasControl(to)) return false;
  std::string to_scheme = URLScheme(to);
  std::string to_host = URLHost(to);
  if (to_host.empty()) return false;
  if (to_scheme == "https") return true;
  if (to_scheme != "http") return false;
  // Plain http needs loopback at both ends, so a remote server cannot redirect the client to an
  // http service on this machine.
  return IsLoopbackHost(to_host) && IsLoopbackHost(URLHost(from));
}

}  // namespace httpclient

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

// True for empty text, so "host:" is accepted with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

base::Status ParseAuthority(std::string_view auth, URL& u) {
  // Splits at the last '@'. An earlier one ends up in the user information, where it is not an
  // allowed character, so "a@b@c" fails.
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
      // Only the first colon separates, so "u:p:q" gives the password "p:q". has_password tells
      // "u:" apart from "u".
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
    // Only the character set is checked; whether the groups form a valid address is not decided
    // here.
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
  // In "a:b:80" the port is 80 and the host "a:b", which then fails because a colon is no host
  // character.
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
  // Fragment and query are dropped, not stored in the result.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  // Without a slash after the scheme there is no authority or path: "localhost:80" parses as
  // scheme "localhost" with opaque "80".
  if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A text starting with '/' has an empty first segment, so "//h:80/x" passes while "1a:b/c" is
    // refused.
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
  std::string out(url);
  if (auto span = config::FindUserinfo(url)) {
    out = std::string(url.substr(0, span->begin));
    out.append(url.substr(span->end + 1));
  }
  std::size_t start = SchemePrefix(out);
  if (start == 0 && std::string_view(out).starts_with("//")) start = 2;
  if (std::size_t cut = out.find_first_of("?#", start); cut != std::string::npos) out.resize(cut);
  return out;
}

}  // namespace httpclient::internal
