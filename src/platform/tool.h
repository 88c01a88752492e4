#pragma once
// Command-line tools run by the inventory facets.
//
// Internal to the platform package: no other package includes it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/options.h"

namespace platform::tool {

struct Run {
  std::string out;                   // standard output (what was read, also on failure)
  std::string err;                   // standard error
  std::optional<base::Error> error;  // unset when the tool exited with status 0
  bool ok() const { return !error.has_value(); }
};

// `text` fit for a log line or an error text: at most `max` bytes (then
// "..."), control characters replaced by '?'.
std::string Printable(std::string_view text, std::size_t max = 200);

// Runs argv[0] (looked up on PATH) with the other arguments unchanged, in a
// job of its own with standard input from /dev/null. The run ends, its whole
// group killed, when `ctx` ends, after `opts.tool_timeout`, or once it has
// written more than `opts.tool_max_output` bytes. The error names the
// program and carries the first line of its standard error (cut, control
// characters replaced). `extra_env` ("NAME=value") is added to the agent's
// environment for this run.
Run RunTool(const base::Context& ctx, const std::vector<std::string>& argv, const PlatformOptions& opts,
            const std::vector<std::string>& extra_env = {});

}  // namespace platform::tool
