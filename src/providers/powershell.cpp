/*
 * Runs script text through an executor and reads what comes back. RunScript starts the program,
 * ScriptError words a failed run, and SplitRecords cuts output at the same separator that
 * ScriptPrologue gives the script as $sep, so both sides must keep using kRecordSeparator.
 * LowerText and DedupeKey build keys that ignore letter case.
 */
#include "providers/powershell.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "providers/update_error.h"

namespace providers {

const std::vector<std::string> kPowerShellSwitches = {"-NoProfile", "-NonInteractive", "-Command"};

// Other files build their global script strings with this call during start-up. It reads only a
// constexpr constant, so the order in which globals are initialised does not matter. A literal
// brace added to this text must be doubled for fmt.
std::string ScriptPrologue() {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "$ProgressPreference = 'SilentlyContinue'\n"
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
      "$sep = '{}'\n",
      kRecordSeparator);
}

std::string FillPlaceholder(std::string_view tmpl, std::string_view placeholder, std::string_view value) {
  std::string out(tmpl);
  if (auto at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

CommandOutput RunScript(CommandExecutor* exec, const base::Context& ctx, std::string_view script) {
  if (exec == nullptr) {
    CommandOutput out;
    out.error = base::Error("no command executor");
    return out;
  }
  std::vector<std::string> args = kPowerShellSwitches;
  args.emplace_back(script);
  return exec->ExecuteCommandWithOutput(ctx, std::string(kPowerShellProgram), args);
}

base::Error ScriptError(const CommandOutput& run) {
  base::Error err = run.error.value_or(base::Error("script failed"));
  std::string_view stderr_text = base::TrimSpace(run.err);
  // Without text on standard error the run's error is returned itself, not as the cause of a new
  // one.
  if (stderr_text.empty()) return err;
  return base::Error::WithCause(
      fmt::format("{}: {}", err.message(), TruncateMessageTo(stderr_text, kMaxScriptErrorText)), err);
}

// The pieces are views into `output`, so the text behind it must outlive them.
std::vector<std::string_view> SplitRecords(std::string_view output) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find(kRecordSeparator, start);
    std::string_view piece =
        base::TrimSpace(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty() && piece != "{}") pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + kRecordSeparator.size();
  }
  return pieces;
}

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character, or past the ill-formed bytes, and makes c negative for
    // the latter; start keeps where they began so they can be copied unchanged.
    U8_NEXT(s, i, n, c);
    if (c < 0) {  // not UTF-8: the bytes as they are
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    UChar32 lower = u_tolower(c);
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, lower, error);
    if (error) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
  }
  return out;
}

std::string DedupeKey(std::string_view first, std::string_view second) {
  std::string key = LowerText(first);
  // Without the separator, "ab" with "c" and "a" with "bc" would give one key.
  key.push_back(kKeySeparator);
  key += LowerText(second);
  return key;
}

}  // namespace providers
