/*
 * Copies the platform options into a job, runs it under a deadline, and reports a missing command,
 * a failed launch and a bad exit alike through the error of the returned Run.
 */
#include "platform/tool.h"

#include "base/strings.h"
#include "os/job.h"

namespace platform::tool {

namespace {

// The first non-empty line of a tool's error output, fit for an error text.
std::string FirstLine(std::string_view text) {
  // Trimming first skips leading blank lines. Without a newline, find gives npos and substr keeps
  // the whole text.
  text = base::TrimSpace(text);
  return Printable(base::TrimSpace(text.substr(0, text.find('\n'))));
}

}  // namespace

std::string Printable(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) {
    // Where char is signed, bytes from 0x80 up would compare as negative and turn into '?'; the
    // unsigned value keeps them.
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  if (text.size() > max) out += "...";
  return out;
}

Run RunTool(const base::Context& ctx, const std::vector<std::string>& argv, const PlatformOptions& opts,
            const std::vector<std::string>& extra_env) {
  Run r;
  if (argv.empty() || argv.front().empty()) {
    r.error = base::Error("no tool configured");
    return r;
  }
  const std::string& program = argv.front();
  os::JobCommand cmd;
  cmd.program = program;
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.use_cgroup = opts.powershell.use_cgroup;
  cmd.kill_grace = opts.powershell.kill_grace;
  cmd.max_output = opts.tool_max_output;
  cmd.extra_env = extra_env;
  auto [bounded, cancel] = base::WithTimeout(ctx, opts.tool_timeout);
  auto run = os::RunJob(bounded, cmd);
  cancel();
  if (!run) {
    r.error = base::Error::Wrap(run.error(), "run " + program);
    return r;
  }
  // Moved before the exit status is tested, so a failing tool still hands back what it printed.
  r.out = std::move(run->out);
  r.err = std::move(run->err);
  if (run->wait_error) {
    std::string line = FirstLine(r.err);
    std::string context = "run " + program;
    if (!line.empty()) context += " (" + line + ")";
    r.error = base::Error::Wrap(*run->wait_error, context);
  }
  return r;
}

}  // namespace platform::tool
