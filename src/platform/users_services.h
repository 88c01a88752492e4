#pragma once
// Users, services and reboot state: the local accounts, the system services
// with their run state, whether a restart is pending, and the service and
// restart operations that the platform declares without behaviour.
//
// The parsers of the tools' output are free functions beside the facet, so
// tests run them on fixtures of the real tools' output.

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

class UsersAndServices {
 public:
  UsersAndServices(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  UsersAndServices(const UsersAndServices&) = delete;
  UsersAndServices& operator=(const UsersAndServices&) = delete;

  base::Result<std::vector<models::SystemUser>> GetUsers(const base::Context& ctx);
  base::Result<std::vector<models::Service>> GetServices(const base::Context& ctx);
  base::Result<bool> IsRebootRequired(const base::Context& ctx);

  // Declared only: nothing in the agent starts, stops or reconfigures a
  // service or restarts the computer.
  base::Result<std::pair<std::string, bool>> GetServiceStatus(const std::string& name);
  base::Status StartService(const std::string& name);
  base::Status StopService(const std::string& name);
  base::Status RestartService(const std::string& name);
  base::Status EnableService(const std::string& name);
  base::Status DisableService(const std::string& name);
  base::Status Reboot();

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
