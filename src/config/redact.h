#pragma once
// Masking of credentials in addresses before they are shown.
//
// One rule serves every place that shows an address (log lines, error texts,
// error reports): the user information is everything between the scheme's
// "//" (or a leading "//", or the start of the text) and the last '@' of the
// address, whatever lies between. A password with a raw '/', '?', '#', '@',
// quote or comma is hidden whole, because nothing a password may hold can
// end the hidden part early. Only when the text before the last '@' has no
// ':' (so no password) and the authority proper (up to the first '/', '?'
// or '#') no '@', the '@' is taken for part of a path, query or fragment and
// nothing is hidden ("http://host/search?mail=a@b"). An '@' after a port
// ("http://host:8080?mail=a@b") cannot be told from a password with a '?'
// and is hidden up to: more than needed, never less. Masking is idempotent.
//
// Kept apart from the configuration manager (target quorvel_config_redact,
// depending only on base) so that transport code, the logger's callers and
// error reporting can use it without the manager's dependencies. Every
// function here is pure and takes any text, for fuzzing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// The text that stands for a user name and for a password in RedactURL,
// and what stands for the whole user information in a log line.
inline constexpr std::string_view kRedactMask = "xxxxx";
inline constexpr std::string_view kRedactedUserinfo = "xxxxx:xxxxx";

// Where the user information of one address lies: [begin, end), `end` being
// the offset of the '@' that closes it. `begin` follows "scheme://", a
// leading "//", or is 0. nullopt when no '@' follows `begin`.
struct UserinfoSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<UserinfoSpan> FindUserinfo(std::string_view url);

// `url` with its user information (FindUserinfo) replaced by `mask`; `url`
// itself when it has none.
std::string MaskUserinfo(std::string_view url, std::string_view mask);

// `text` with the user information of every address in it replaced by
// `mask`. An address is a word (text between white space) holding
// "scheme://" (masked from there to the word's last '@'), a word starting
// with "//" after opening quotes or brackets, or a word of the proxy form
// "user:password@host" (an '@' with a ':' before it; an e-mail address such
// as "bob@example.com" stays). Idempotent for a mask without '@' and ':'.
std::string MaskUserinfoInText(std::string_view text, std::string_view mask);

// `url` with its user information replaced by "xxxxx:xxxxx" (a password is
// added even when the URL had none):
//   "http://user:secret@proxy:3128/"  ->  "http://xxxxx:xxxxx@proxy:3128/"
//   "user:secret@proxy:3128"          ->  "xxxxx:xxxxx@proxy:3128"
//   "http://u:pa/ss@proxy"            ->  "http://xxxxx:xxxxx@proxy"
//   "http://u:pa?ss@proxy"            ->  "http://xxxxx:xxxxx@proxy"
// Text without an '@' is returned unchanged.
std::string RedactURL(std::string_view url);

}  // namespace config
