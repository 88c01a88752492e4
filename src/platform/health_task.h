#pragma once
// The health-check task: a script carried inside the agent, written under
// the data root and run repeatedly by the system scheduler, independent of
// the agent process.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"

namespace platform {

// The script the task runs, as the agent carries it.
extern const std::string_view kHealthCheckScript;

class HealthTask {
 public:
  HealthTask(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  HealthTask(const HealthTask&) = delete;
  HealthTask& operator=(const HealthTask&) = delete;

  // Installs the script and the task; the argument is not used. An
  // unchanged script and a task that already runs it are left alone.
  //
  // The script's directory belongs to the agent's user and only that user
  // may write it: a privileged task runs whatever the file holds. A
  // directory of the agent's user that others may write is repaired, one of
  // another user refused. The script is replaced atomically.
  base::Status SetupHealthCheckTask(const std::string& arg);

  // Where the script goes.
  std::string ScriptPath() const;
  // The command line the task runs.
  std::string TaskCommandLine(const std::string& script_path) const;

 private:
  // Creates the task, or leaves a task alone that runs `script_path`
  // already (not asked when the script has just changed).
  base::Status CreateTask(const std::string& script_path, bool script_changed);
  // Runs the scheduler tool with `args`, bounded by the scheduler time-out.
  CommandOutput Scheduler(const std::vector<std::string>& args);

  const PlatformOptions& opts_;
  FilesAndCommands& commands_;
};

}  // namespace platform
