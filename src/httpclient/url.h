#pragma once
// A small URL reader for proxy settings and request addresses (generic
// scheme://user:password@host:port/path?query syntax). Errors describe the
// fault but never repeat the text, which may carry a password.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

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

// `url` without user information, query and fragment, for error texts.
std::string URLForDisplay(std::string_view url);

}  // namespace httpclient::internal
