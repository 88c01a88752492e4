#pragma once
// PowerShell scripts run as child processes inside the agent's job.
//
// Every script runs as `pwsh` (found on PATH) with fixed switches that start
// it without a profile and without prompting, and the script text as its
// command. Standard output and standard error are captured in full; at the
// deadline every process of the run's job group is killed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace jobexec {

// The switches placed between the program and the script text.
extern const std::vector<std::string> kPowerShellSwitches;

struct Options {
  // The PowerShell program, looked up on PATH.
  std::string program = "pwsh";
  // Deadline of one RunPowerShell call.
  std::chrono::nanoseconds deadline = std::chrono::seconds(120);
  // After the group was killed, the longest wait for the output pipes to close.
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);
  // Group the run in a cgroup when one can be made (else its process group).
  bool use_cgroup = true;
};

struct ScriptResult {
  // Standard output: complete on success, what was written so far otherwise.
  std::string output;
  // Unset on success. A start failure ("start powershell: ..."), or the wait
  // error (exit status, signal, deadline) followed by the trimmed standard
  // error text when there was any.
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// `text` as a single-quoted PowerShell string literal, quotes included. The
// script host takes the straight quote and the typographic ones (U+2018 to
// U+201B) alike as the single quote; each is doubled, so no character of
// `text` can end the literal.
std::string PowerShellLiteral(std::string_view text);

// Runs `script` under a deadline of `opts.deadline` that no caller can cancel.
ScriptResult RunPowerShell(std::string_view script, const Options& opts = {});

// Runs `script` until it ends or `ctx` ends (then its job group is killed).
ScriptResult RunInJob(const base::Context& ctx, std::string_view script, const Options& opts = {});

}  // namespace jobexec
