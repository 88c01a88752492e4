#pragma once
// The health-check task: a script carried inside the agent, written under
// the install root and run repeatedly by the system scheduler, independent
// of the agent process.

#include <string>

#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"

namespace platform {

class HealthTask {
 public:
  HealthTask(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  HealthTask(const HealthTask&) = delete;
  HealthTask& operator=(const HealthTask&) = delete;

  // Installs the script and the task; the argument is not used.
  base::Status SetupHealthCheckTask(const std::string& arg);

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
