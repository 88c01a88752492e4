#pragma once
// Data source names of the error-report service:
// {PROTOCOL}://{PUBLIC_KEY}[:{SECRET_KEY}]@{HOST}[:{PORT}]{PATH}/{PROJECT_ID}

#include <string>
#include <string_view>

#include "base/error.h"

namespace sentry {

struct DSN {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string secret_key;  // usually empty
  std::string host;        // as written, IPv6 addresses with their brackets
  int port = 0;            // 0: the scheme's default
  std::string path;        // "" or "/prefix" (no trailing slash)
  std::string project_id;

  // The envelope endpoint: {scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/
  std::string EnvelopeURL() const;
  // The value of the X-Sentry-Auth header.
  std::string AuthHeader(std::string_view client) const;
};

// Parses a DSN. The error never quotes the text (it carries a key).
base::Result<DSN> ParseDSN(std::string_view text);

}  // namespace sentry
