#pragma once
// URL helpers: the one place that decides what scheme an address has,
// whether a host is a loopback address and which addresses (and redirects)
// the agent may fetch; and a small URL reader for proxy settings and request
// addresses (generic scheme://user:password@host:port/path?query syntax).
// Errors describe the fault but never repeat the text, which may carry a
// password.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace httpclient {

// The scheme of an absolute address, lower-cased ("https" for "HTTPS://h"),
// or empty when the text does not start with "scheme://". A bare
// "host:8080/path" therefore has no scheme.
std::string URLScheme(std::string_view url);

// The host of an address with or without a scheme: the authority without
// user information, port and IPv6 brackets, lower-cased. Empty when there is
// none.
std::string URLHost(std::string_view url);

// An IP address literal in network order; IPv4 addresses are held in their
// IPv4-mapped IPv6 form and flagged.
struct IPAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};
// Parses an IPv4 dotted quad (four decimal parts, as inet_pton reads them:
// "127.1" or "0x7f.0.0.1" are not addresses) or an IPv6 literal without
// brackets or zone. nullopt when `text` is neither.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// True for "localhost" (any case, one trailing dot allowed), an IPv4 address
// in 127.0.0.0/8 (also IPv4-mapped) and ::1. Everything else, including
// names under .localhost and short forms such as "127.1", is not loopback.
bool IsLoopbackHost(std::string_view host);

// True for an https:// address, and for an http:// address whose host is a
// loopback host (a local test or development server). Every other address
// is refused for fetching code, manifests or appliance answers, and so is
// any address holding a control character (the connection would go to
// what precedes a NUL).
bool IsSecureOrLoopbackURL(std::string_view url);

// Whether a redirect from `from` to `to` may be followed: the target must be
// https://, or plain http:// when both origin and target are loopback
// addresses. A redirect never leaves https:// for plain http:// elsewhere;
// a target holding a control character is refused.
bool RedirectAllowed(std::string_view from, std::string_view to);

}  // namespace httpclient

namespace httpclient::internal {

struct URL {
  std::string scheme;  // as written
  std::string opaque;  // text after "scheme:" when it does not start with '/'
  bool has_authority = false;  // "//" followed
  bool has_userinfo = false;
  std::string user;      // raw (still percent-encoded)
  bool has_password = false;
  std::string password;  // raw
  std::string host;      // without brackets for IPv6 literals, as written otherwise
  std::string port;      // digits, may be empty
  std::string path;
};

// Parses `text`. Fails on control characters, a missing scheme before a
// colon, an invalid host or port.
base::Result<URL> ParseURL(std::string_view text);

// Lower-cases ASCII.
using base::AsciiLower;
// Trims ASCII white space from both ends.
using base::TrimSpace;

// `url` without user information (the one rule of config::FindUserinfo:
// everything up to the last '@', whatever it holds), query and fragment, for
// error texts. "//u:p@h/x?q" gives "//h/x".
std::string URLForDisplay(std::string_view url);

}  // namespace httpclient::internal
