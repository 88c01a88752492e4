/*
 * Runs script text as a child process through os::RunJob and folds the way it ended into one
 * ScriptResult. RunPowerShell only adds a deadline context around RunInJob, which builds the
 * command and translates the outcome.
 */
#include "jobexec/jobexec.h"

#include "base/strings.h"
#include "os/job.h"

namespace jobexec {

const std::vector<std::string> kPowerShellSwitches = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                      "-Command"};

std::string PowerShellLiteral(std::string_view s) {
  std::string out = "'";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (s[i] == '\'') {
      out += "''";
    } else if (b(i) == 0xE2 && i + 2 < s.size() && b(i + 1) == 0x80 && b(i + 2) >= 0x98 && b(i + 2) <= 0x9B) {
      // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8, so the whole three-byte sequence is
      // written twice and `i` moves past its tail.
      out.append(s.substr(i, 3));
      out.append(s.substr(i, 3));
      i += 2;
    } else {
      out += s[i];
    }
  }
  out += '\'';
  return out;
}

ScriptResult RunPowerShell(std::string_view script, const Options& opts) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts.deadline);
  ScriptResult r = RunInJob(ctx, script, opts);
  cancel();
  return r;
}

ScriptResult RunInJob(const base::Context& ctx, std::string_view script, const Options& opts) {
  os::JobCommand cmd;
  cmd.program = opts.program;
  cmd.args = kPowerShellSwitches;
  cmd.args.emplace_back(script);
  cmd.use_cgroup = opts.use_cgroup;
  cmd.kill_grace = opts.kill_grace;

  ScriptResult result;
  auto run = os::RunJob(ctx, cmd);
  if (!run) {
    result.error = base::Error::Wrap(run.error(), "start powershell");
    return result;
  }
  // Taken before the wait error is checked, so a failed or killed run keeps its partial output.
  result.output = std::move(run->out);
  if (!run->wait_error) return result;
  std::string_view stderr_text = base::TrimSpace(run->err);
  if (stderr_text.empty()) {
    result.error = *run->wait_error;
  } else {
    // The wait error stays attached as the cause, so Is and As still find it behind the longer
    // text.
    result.error =
        base::Error::WithCause(fmt::format("{}: {}", run->wait_error->message(), stderr_text), *run->wait_error);
  }
  return result;
}

}  // namespace jobexec
