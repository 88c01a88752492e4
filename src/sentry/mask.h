#pragma once
// Masking of secrets in texts that leave the agent in error reports.

#include <string>
#include <string_view>

namespace sentry {

// The text that replaces a masked secret.
inline constexpr std::string_view kMask = "[REDACTED]";

// Returns `text` with the secrets it can recognise replaced by kMask: the
// user information of URLs ("scheme://user:pass@host" -> "scheme://[REDACTED]@host",
// also without a scheme: "user:pass@proxy:3128" -> "[REDACTED]@proxy:3128"),
// the values of JSON members whose names look like keys, tokens, passwords
// or secrets, the same names as `name=value` pairs (query strings, forms),
// authorization header values and encoded tokens ("eyJ..."). Text that
// matches nothing comes back unchanged. Every error text, message and
// breadcrumb of a report passes through here.
std::string MaskSecrets(std::string_view text);

}  // namespace sentry
