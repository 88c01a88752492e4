/*
 * Turns the raw error text of a PowerShell run into one readable line and decides whether a policy
 * stopped the script. CleanPSError strips terminal codes and serialisation markup, drops the
 * record's own fields and joins what is left. IsPolicyBlocked looks for a typed PolicyBlockedError
 * first and for telltale phrases second, while PolicyBlockCause gives the cleaned text used in
 * messages. The patterns are shared constants, built once and not changed afterwards.
 */
#include "providers/wua/rows.h"

#include <array>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "providers/powershell.h"

namespace wua {
namespace {

// Terminal escape sequences.
const RE2& EscapePattern() {
  // Takes the whole sequence, from the escape character to its final letter: "\x1b[31;1m" vanishes
  // without leaving "31;1m" behind.
  static const RE2 re(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  return re;
}
// The header of an error record serialised for another shell.
const RE2& SerialisationHeaderPattern() {
  static const RE2 re(R"(#<\s*CLIXML)");
  return re;
}
// The markup of a serialised error record.
const RE2& SerialisationTagPattern() {
  // The element names are listed one by one so that other text in angle brackets, such as a
  // placeholder in a message, survives.
  static const RE2 re(R"(</?(?:Objs|Obj|TN|T|MS|S|ToString|Props|I32|B|Nil|LST)(?:\s[^>]*)?/?>)");
  return re;
}
// The signs that a policy (script execution, application control, the
// constrained language mode) stopped the script or its module.
const RE2& PolicyBlockPattern() {
  // Matches anywhere in the text and in either letter case; the optional space accepts both
  // "ConstrainedLanguage" and "constrained language".
  static const RE2 re(
      R"((?i)(running scripts is disabled|execution polic(?:y|ies)|is not digitally signed|applocker|)"
      R"(application control polic|blocked by (?:your )?(?:system administrator|group policy|policy)|)"
      R"(constrained ?language|device guard))");
  return re;
}
// Compiled when the package is initialised, not on the first listing.
[[maybe_unused]] const bool kPatternsReady = EscapePattern().ok() && SerialisationHeaderPattern().ok() &&
                                             SerialisationTagPattern().ok() && PolicyBlockPattern().ok();

// A line break inside a serialised record.
constexpr std::string_view kSerialisedLineBreak = "_x000D__x000A_";

// Lines holding these (lower case) are fields of the error record, not its message.
constexpr std::array<std::string_view, 5> kRecordFieldPhrases = {
    "categoryinfo", "fullyqualifiederrorid", "scriptstacktrace", "positionmessage", "invocationinfo",
};

// A denial that needs an explanation rather than the record's wording.
constexpr std::string_view kAccessDeniedMarker = "access is denied";
constexpr std::string_view kAccessDeniedMessage =
    "Windows Update refused access (0x80070005): the agent must run with administrative rights";

// Copies the text in one pass, so inserted text is not searched again. The searched string must
// not be empty, or the position would never advance.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
    out.append(s, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// Expects a trimmed line. The test for an empty line has to come first, because front() needs a
// character.
bool DroppedLine(std::string_view line) {
  if (line.empty() || line == "{" || line == "}") return true;
  if (line.front() == '+' || line.front() == '~') return true;
  const std::string lower = providers::LowerText(line);
  for (std::string_view p : {"try {", "} catch", "at line:", "at char:"}) {
    if (lower.starts_with(p)) return true;
  }
  for (std::string_view p : kRecordFieldPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Every run of white space as one space, none at either end.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // Leading white space leaves this false, and a trailing run is never written because no
      // character follows it: " a \n b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string PolicyBlockedError::Text() const {
  if (phase.empty() && cause.empty()) return "PSWindowsUpdate blocked by policy";
  if (cause.empty()) return fmt::format("PSWindowsUpdate {} blocked by policy", phase);
  if (phase.empty()) return fmt::format("PSWindowsUpdate blocked by policy: {}", cause);
  return fmt::format("PSWindowsUpdate {} blocked by policy: {}", phase, cause);
}

base::Error MakePolicyBlockedError(PolicyBlockedError detail) {
  // The text is built before the detail is moved into the error.
  std::string text = detail.Text();
  return base::Error::Typed(std::move(detail), std::move(text));
}

bool MatchesPolicyBlock(std::string_view text) {
  if (text.empty()) return false;
  return RE2::PartialMatch(text, PolicyBlockPattern());
}

bool IsPolicyBlocked(const base::Error& err) {
  if (err.As<PolicyBlockedError>() != nullptr) return true;
  // Both forms are tried because cleaning works in both directions: it joins a phrase split by a
  // line break, but it also drops record lines that may hold the phrase.
  return MatchesPolicyBlock(err.message()) || MatchesPolicyBlock(CleanPSError(err.message()));
}

std::string PolicyBlockCause(const base::Error& err) {
  std::string cause = CleanPSError(base::TrimSpace(err.message()));
  if (cause.empty()) return std::string(kUnknownCause);
  return cause;
}

std::string CleanPSError(std::string_view text) {
  if (text.empty()) return {};
  std::string s(text);
  RE2::GlobalReplace(&s, EscapePattern(), "");
  RE2::GlobalReplace(&s, SerialisationHeaderPattern(), "");
  // Encoded breaks become real ones before the text is split, so that each line of the record is
  // judged on its own.
  ReplaceAll(s, kSerialisedLineBreak, "\n");
  RE2::GlobalReplace(&s, SerialisationTagPattern(), "");
  // The pair goes first so that it counts as one break; a lone carriage return then ends a line
  // too.
  ReplaceAll(s, "\r\n", "\n");
  ReplaceAll(s, "\r", "\n");

  std::string kept;
  std::size_t start = 0;
  // The bound includes the size itself: text ending in a line break yields one last empty line,
  // which is dropped.
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    std::string_view line =
        base::TrimSpace(std::string_view(s).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!DroppedLine(line)) {
      if (!kept.empty()) kept.push_back(' ');
      kept.append(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // When every line was dropped, the whole text is used instead, so that an error does not lose
  // its wording.
  std::string result = CollapseSpace(kept.empty() ? std::string_view(s) : std::string_view(kept));
  // The fixed explanation replaces the entire text, including any exit status before it.
  if (providers::LowerText(result).find(kAccessDeniedMarker) != std::string::npos) {
    return std::string(kAccessDeniedMessage);
  }
  return result;
}

}  // namespace wua
