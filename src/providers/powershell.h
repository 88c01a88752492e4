#pragma once
// What the PowerShell-backed providers share: how a script is run, how its
// record-separated output is read, and the keys rows are de-duplicated by.
//
// Scripts are the agent's own text, embedded in the program. They use only
// what is installed on the computer (no script installs a module or a
// package provider); a missing module fails that script cleanly.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "models/codec.h"
#include "providers/command_executor.h"

namespace providers {

// The PowerShell program (looked up on PATH) and the switches placed
// between it and the script text: no profile, no prompt, the last argument
// is the command text. Standard output and standard error go to the caller.
inline constexpr std::string_view kPowerShellProgram = "pwsh";
extern const std::vector<std::string> kPowerShellSwitches;

// What scripts print between two records (each record one JSON object).
inline constexpr std::string_view kRecordSeparator = "<<QUORVEL-RECORD>>";

// The character between the two parts of a de-duplication key.
inline constexpr char kKeySeparator = '|';

// The most of a script's standard error that an error text carries.
inline constexpr std::size_t kMaxScriptErrorText = 16 * 1024;

// Keys of records printed by PowerShell are matched without regard to case.
inline constexpr models::DecodeOptions kScriptRecordOptions{.ignore_key_case = true};

// The lines every script starts with: stop at the first error, no
// progress records, UTF-8 output, and `$sep` holding kRecordSeparator.
std::string ScriptPrologue();

// `tmpl` with its one occurrence of `placeholder` replaced by `value`.
std::string FillPlaceholder(std::string_view tmpl, std::string_view placeholder, std::string_view value);

// Runs `script` through `exec` (ExecuteCommandWithOutput) under `ctx`. A
// missing executor is a failed run.
CommandOutput RunScript(CommandExecutor* exec, const base::Context& ctx, std::string_view script);

// The error of a failed run: its error, followed by the trimmed standard
// error (at most kMaxScriptErrorText bytes of it) when there is any. The
// run's error stays the cause.
base::Error ScriptError(const CommandOutput& run);

// The pieces of record-separated output: `output` split at every
// kRecordSeparator, each piece trimmed; empty pieces and pieces that are
// exactly "{}" are left out.
std::vector<std::string_view> SplitRecords(std::string_view output);

// The records of record-separated output that decode as T; a piece that
// does not decode is skipped.
template <class T>
std::vector<T> DecodeRecords(std::string_view output) {
  std::vector<T> out;
  for (std::string_view piece : SplitRecords(output)) {
    auto rec = models::Decode<T>(piece, kScriptRecordOptions);
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

// `text` with every letter in its simple lower-case form (Unicode, not
// only ASCII); bytes that are not UTF-8 stay as they are.
std::string LowerText(std::string_view text);

// The de-duplication key of a row: both parts lowered, kKeySeparator between.
std::string DedupeKey(std::string_view first, std::string_view second);

}  // namespace providers
