#pragma once
// Masking of secrets in texts that leave the agent in error reports.

#include <string>
#include <string_view>

namespace sentry {

// The text that replaces a masked secret.
inline constexpr std::string_view kMask = "[REDACTED]";

// Returns `text` with the secrets it can recognise replaced by kMask: the
// user information of addresses (config::MaskUserinfoInText: everything up to
// an address's last '@', whatever it holds: "scheme://user:pa/ss@host" ->
// "scheme://[REDACTED]@host", also "user:pass@proxy:3128" ->
// "[REDACTED]@proxy:3128"), the values of JSON members whose names look like
// keys, tokens, passwords or secrets, the same names as `name=value` pairs
// (query strings, forms), authorization header values, encoded tokens
// ("eyJ...") and every secret value registered with logger::RegisterSecret
// (the agent key, the proxy password). Text that matches nothing comes back
// unchanged; masking twice changes nothing more. Every error text, message
// and breadcrumb of a report passes through here.
std::string MaskSecrets(std::string_view text);

}  // namespace sentry
