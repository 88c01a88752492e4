#pragma once
// Masking of credentials in addresses before they are logged.
//
// Kept apart from the configuration manager (target quorvel_config_redact,
// depending only on base) so that transport code can use it without pulling
// in the manager's dependencies.

#include <string>
#include <string_view>

namespace config {

// The text that stands for a user name and for a password.
inline constexpr std::string_view kRedactMask = "xxxxx";

// Returns `url` with its user information replaced by "xxxxx:xxxxx" (a
// password is added even when the URL had none):
//   "http://user:secret@proxy:3128/"  ->  "http://xxxxx:xxxxx@proxy:3128/"
// Text that is not a well-formed URL is masked all the same whenever its
// authority holds an '@': everything before the last '@' goes, so
//   "user:secret@proxy:3128"          ->  "xxxxx:xxxxx@proxy:3128"
//   "http://u:pa/ss@proxy"            ->  "http://xxxxx:xxxxx@proxy"
//   "http://u:pa#ss@proxy"            ->  "http://xxxxx:xxxxx@proxy"
// Text without an '@' before its query or fragment is returned unchanged,
// and so is a well-formed URL with an '@' only in its query or fragment.
std::string RedactURL(std::string_view url);

}  // namespace config
