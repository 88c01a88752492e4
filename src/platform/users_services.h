#pragma once
// Users, services and reboot state: the local accounts, the system services
// with their run state, whether a restart is pending, and the service and
// restart operations that the platform declares without behaviour.
//
// The parsers of the tools' output are free functions beside the facet, so
// tests run them on fixtures of the real tools' output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

// The two service states; any other state is left empty.
extern const char kServiceRunning[];
extern const char kServiceStopped[];

// The registry value that marks a computer whose local account database is
// not listed (a domain controller, whose "local" accounts are the domain's).
extern const char kSkipUsersKey[];
extern const char kSkipUsersValue[];
extern const char kSkipUsersText[];

// One call of the local account enumeration.
struct UserBatch {
  std::vector<std::string> names;
  std::uint32_t status = 0;          // 0: done; kMoreData: call again; else a system error code
  std::optional<base::Error> error;  // what a failing status means, when the source can say
};
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr int kMaxEnumerationCalls = 256;

// Where the account names come from, batch by batch.
class LocalUserSource {
 public:
  virtual ~LocalUserSource() = default;
  // The next batch; `resume` carries the position between calls (0 at first).
  virtual UserBatch Next(std::uint32_t& resume) = 0;
};

// Every name of `source`, calling it at most kMaxEnumerationCalls times
// (then a warning and the names so far); a failing status fails the whole.
base::Result<std::vector<std::string>> EnumerateLocalUsers(LocalUserSource& source);
// One record per name that is not blank: trimmed name, the profile path
// and the fixed shell, sizes 0.
std::vector<models::SystemUser> BuildUserRecords(const std::vector<std::string>& names);

// The services of the service-control tool's block listing (SERVICE_NAME:
// and STATE lines); a block without a state line keeps an empty state.
std::vector<models::Service> ParseServiceControl(std::string_view output);
// The services of a service manager's unit listing, one
// "<name>.service <load> <active> <sub> <description>" line each.
std::vector<models::Service> ParseSystemdUnits(std::string_view output);

class UsersAndServices {
 public:
  UsersAndServices(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  UsersAndServices(const UsersAndServices&) = delete;
  UsersAndServices& operator=(const UsersAndServices&) = delete;

  // The local accounts; an empty list on a computer whose accounts are not
  // listed. An enumeration failure is reported and returned; an unexpected
  // failure inside becomes an error result.
  base::Result<std::vector<models::SystemUser>> GetUsers(const base::Context& ctx);
  // Through the service cache; fails only when the service tool fails.
  base::Result<std::vector<models::Service>> GetServices(const base::Context& ctx);
  // Never fails: a tool that cannot run counts as no restart pending.
  base::Result<bool> IsRebootRequired(const base::Context& ctx);

  // Whether this computer's local accounts are not to be listed.
  bool SkipLocalUsers();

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
  base::Result<std::vector<models::Service>> ListServices(const base::Context& ctx);

  const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
