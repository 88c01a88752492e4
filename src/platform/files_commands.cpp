/*
 * Forwards path, file and host-name requests to the base, os and paths helpers, and runs child
 * processes as jobs. The execute methods that work share one helper, which builds the job from the
 * options, bounds the caller's context by the command timeout and folds the outcome into a
 * CommandOutput. A command's failure travels in that value's error field beside the captured
 * output, while the file methods return a Result or a Status. The options are held by reference,
 * so they must outlive the object, and a change to them takes effect on the next call.
 */
#include "platform/files_commands.h"

#include "base/file.h"
#include "os/file.h"
#include "os/host.h"
#include "os/job.h"
#include "paths/paths.h"
#include "platform/facet.h"

namespace platform {

using facet::CommandNotSupported;
using facet::NotSupported;

namespace {

// The error text tells two failures apart: "start ..." means there is no run result and both
// streams stay empty, "run ..." means the process ran but ended badly, and then its output is kept
// beside the error.
CommandOutput RunCommand(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const PlatformOptions& opts) {
  CommandOutput out;
  os::JobCommand cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.use_cgroup = opts.powershell.use_cgroup;
  cmd.kill_grace = opts.powershell.kill_grace;
  cmd.max_output = opts.command_max_output;
  // The bounded context derives from the caller's, so whichever ends first stops the job. cancel()
  // comes before the early return below, so both paths release the timeout.
  auto [bounded, cancel] = base::WithTimeout(ctx, opts.command_timeout);
  auto run = os::RunJob(bounded, cmd);
  cancel();
  if (!run) {
    out.error = base::Error::Wrap(run.error(), "start " + program);
    return out;
  }
  out.out = std::move(run->out);
  out.err = std::move(run->err);
  if (run->wait_error) out.error = base::Error::Wrap(*run->wait_error, "run " + program);
  return out;
}

}  // namespace

std::string FilesAndCommands::GetDataPath() { return paths::DataDir(); }
std::string FilesAndCommands::GetConfigPath() { return paths::ConfigDir(); }
std::string FilesAndCommands::GetLogPath() { return paths::LogDir(); }
bool FilesAndCommands::FileExists(const std::string& path) { return base::FileExists(path); }

base::Result<std::string> FilesAndCommands::GetHostname(const base::Context&) {
  auto name = os::HostName();
  if (!name) return base::Fail(base::Error::Wrap(name.error(), "host name"));
  return name;
}

base::Result<std::string> FilesAndCommands::ReadFile(const std::string& path) { return base::ReadFile(path); }

base::Status FilesAndCommands::WriteFile(const std::string& path, const std::string& data, int perm) {
  auto file = QV_TRY(os::File::Create(path, static_cast<unsigned>(perm)));
  QV_CHECK(file.WriteAll(data));
  // The status of Close is the method's result, so an error that shows up only on closing still
  // reaches the caller.
  return file.Close();
}

base::Status FilesAndCommands::CreateDirectory(const std::string& path, int perm) {
  return base::MakeDirs(path, static_cast<mode_t>(perm));
}
base::Result<std::pair<std::int64_t, std::int64_t>> FilesAndCommands::GetFileInfo(const std::string&) {
  return NotSupported<std::pair<std::int64_t, std::int64_t>>("GetFileInfo");
}

CommandOutput FilesAndCommands::ExecuteCommand(const base::Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args) {
  CommandOutput out = RunCommand(ctx, program, args, opts_);
  // The error field stays set: a failing program is still reported as failed although its standard
  // error is dropped.
  out.err.clear();
  return out;
}

CommandOutput FilesAndCommands::ExecuteCommandWithOutput(const base::Context& ctx, const std::string& program,
                                                         const std::vector<std::string>& args) {
  return RunCommand(ctx, program, args, opts_);
}
CommandOutput FilesAndCommands::ExecuteCommandWithEnv(const base::Context&, const std::map<std::string, std::string>&,
                                                      const std::string&, const std::vector<std::string>&) {
  return CommandNotSupported("ExecuteCommandWithEnv");
}
CommandOutput FilesAndCommands::ExecuteCommandWithStdin(const base::Context&, const std::string&,
                                                        const std::string&, const std::vector<std::string>&) {
  return CommandNotSupported("ExecuteCommandWithStdin");
}

}  // namespace platform
