#pragma once
// How the Windows Update provider reads its scripts' rows, and how it tells
// a policy block from another failure. Exposed for the provider's tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/package.h"

namespace wua {

// Rows of a listing script's output with `manager` as their Manager;
// undecodable pieces and excluded titles are skipped.
std::vector<models::Update> ParseUpdates(std::string_view output, std::string_view manager);
// Rows of the module-update script's output.
std::vector<models::Update> ParseModuleUpdates(std::string_view output);
// True for an empty title and for titles of routine updates that are not
// reported (definition and security-intelligence updates and the like).
bool IsExcludedTitle(std::string_view title);
// The version a title names, or kDefaultVersion.
std::string VersionFromTitle(std::string_view title);
// The kind of update its category names give.
std::string UpdateType(std::string_view categories);
// The priority label of a Windows Update severity.
std::string NormalizeSeverity(std::string_view severity);
// The rows without later repeats of a name and update version (letter case ignored).
std::vector<models::Update> DedupeUpdates(std::vector<models::Update> rows);

inline constexpr std::string_view kDefaultVersion = "latest";

// A PowerShell-module run that a policy on the computer blocked.
struct PolicyBlockedError {
  std::string phase{};  // which step was blocked
  std::string cause{};  // the cleaned reason
  std::string Text() const;
};
inline constexpr std::string_view kDownloadPhase = "download";
base::Error MakePolicyBlockedError(PolicyBlockedError detail);

// True when the policy-block pattern matches somewhere in `text`.
bool MatchesPolicyBlock(std::string_view text);
// True for a PolicyBlockedError anywhere in the chain, and for an error
// whose text, as it is or cleaned, matches the policy-block pattern.
bool IsPolicyBlocked(const base::Error& err);
// The cleaned, trimmed text of `err` (kUnknownCause when nothing is left).
std::string PolicyBlockCause(const base::Error& err);
inline constexpr std::string_view kUnknownCause = "unknown error";
// The message of a PowerShell error record without its decoration: escape
// sequences, serialisation markup, position lines and error-record fields
// removed, white space collapsed; access denials become one explanatory text.
std::string CleanPSError(std::string_view text);

}  // namespace wua
