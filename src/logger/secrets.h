#pragma once
// Secret values that must never be shown: the process-wide list that every
// log line and every error report is masked against.
//
// Whoever holds a secret the agent was given (the agent key, the proxy
// password) registers its value once; from then on every occurrence of it in
// a log line, and in the texts of error reports, reads kSecretMask, wherever
// the text came from (a server that echoes the key in an error body, a
// library's message). Credentials that follow "Authorization:" or "Bearer"
// are masked as well, registered or not.

#include <cstddef>
#include <string>
#include <string_view>

namespace logger {

// The text that replaces a masked secret.
inline constexpr std::string_view kSecretMask = "[REDACTED]";
// Shorter values are not registered: they would mask ordinary words.
inline constexpr std::size_t kMinSecretLength = 4;

// Adds `value` to the process-wide list (also in its percent-decoded form
// when that differs). Values shorter than kMinSecretLength, and values beyond
// the list's bound of 64 entries, are ignored. Safe from any task.
void RegisterSecret(std::string_view value);

// `text` with every registered secret value replaced by kSecretMask, and
// the credential after "Authorization:" (with or without a "Bearer",
// "Basic" or "Token" scheme word), after "Proxy-Authorization:", and after
// a standalone "Bearer " (a token of 16 or more characters) masked as well.
// Text that holds none comes back unchanged; masking twice changes nothing
// more. Safe from any task.
std::string MaskSecretValues(std::string_view text);

// `text` with every registered secret value replaced by kSecretMask, and
// nothing else. Texts that are also masked for addresses take this step
// first (an address rule could take part of a secret that holds an '@' and
// leave the rest unrecognised), then the address rule, then
// MaskSecretValues (whose credentials rule could take an address's '@').
std::string MaskRegisteredSecrets(std::string_view text);

// Empties the list (tests only).
void ForgetSecretsForTesting();

}  // namespace logger
