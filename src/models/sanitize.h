#pragma once
// Error texts that leave the agent for the appliance (the WebSocket
// statistics' last disconnect error, and any error text sent in a reply).

#include <cstddef>
#include <string>
#include <string_view>

namespace models {

// The longest text kept, in bytes, before kErrorTextCutSuffix.
inline constexpr std::size_t kErrorTextLimit = 500;
// Appended when the text was cut.
inline constexpr std::string_view kErrorTextCutSuffix = "...[truncated]";
// What stands for a masked secret.
inline constexpr std::string_view kErrorTextMask = "[REDACTED]";
// What stands for an encoded token.
inline constexpr std::string_view kErrorTextTokenPlaceholder = "[TOKEN]";

// Prepares an error text for sending to the appliance. Never fails; a text
// that holds nothing secret and is not too long comes back unchanged.
//
// - Secrets are masked as kErrorTextMask: every value registered with
//   logger::RegisterSecret (the agent key, the proxy password), the
//   credential after "Authorization:" / "Proxy-Authorization:" and after
//   "Bearer" (any length), the user information of addresses (the one rule
//   of config::MaskUserinfoInText: everything up to an address's last '@',
//   whatever it holds; "https://user:pass@host", "user:pass@proxy:3128"),
//   and the values of
//   members and pairs whose names look like keys, tokens, passwords or
//   secrets ("password=...", "\"api_key\": \"...\"").
// - Every JWT-shaped token (three base64url parts, the first beginning
//   "eyJ") becomes kErrorTextTokenPlaceholder, wherever it stands.
// - A text longer than kErrorTextLimit bytes after masking is cut to at most
//   that many bytes, at a UTF-8 character boundary (a character is never
//   split), and kErrorTextCutSuffix is appended. Masking comes first so that
//   a secret across the cut is hidden whole, not shown in part.
// - When the text then contains "jwt" (any case), it is split at runs of
//   white space, every word that begins with "eyJ" or contains "eyJh" (the
//   start of an encoded token header) becomes kErrorTextTokenPlaceholder,
//   and the words are joined with single spaces (so leading and trailing
//   white space goes). Otherwise white space stays exactly as it was.
std::string SanitizeErrorText(std::string_view text);

}  // namespace models
