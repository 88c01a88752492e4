#pragma once
// The agent's window onto the operating system: machine identity, inventory
// getters, files, commands and the health-check task.
//
// `Platform` lists the operations; `WindowsPlatform` is its one
// implementation and also the command executor of the package providers.
// Operations that are not built yet fail with ErrNotAvailable; the operations
// that nothing calls fail with ErrNotSupported.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jobexec/jobexec.h"
#include "models/inventory.h"
#include "models/package.h"
#include "providers/command_executor.h"

namespace re2 {
class RE2;
}

namespace platform {

// An operation that this build of the agent does not offer yet.
extern const base::Error ErrNotAvailable;
// An operation that the platform declares but gives no behaviour.
extern const base::Error ErrNotSupported;
// GetPackages / GetUpdates before SetPackageManager.
extern const base::Error ErrNoPackageManager;

// The canonical lower-case 8-4-4-4-12 form that every UUID candidate must match.
extern const char kUUIDPattern[];

// A list that may be incomplete: `items` holds what was collected, `error`
// says why the rest is missing.
template <class T>
struct PartialList {
  std::vector<T> items;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// The package manager as the platform sees it.
class PackageManagerDelegate {
 public:
  virtual ~PackageManagerDelegate() = default;
  virtual PartialList<models::Package> ListPackages(const base::Context& ctx) = 0;
  virtual PartialList<models::Update> ListUpdates(const base::Context& ctx) = 0;
};

struct NetworkInfo {
  std::vector<models::NetworkInterface> interfaces;
  std::vector<std::string> dns_servers;
  std::string domain;
};

using providers::CommandOutput;

// The four ExecuteCommand* operations come from providers::CommandExecutor:
// the facade is also the package providers' command executor.
class Platform : public providers::CommandExecutor {
 public:
  ~Platform() override = default;

  virtual base::Status CreateDirectory(const std::string& path, int perm) = 0;
  virtual base::Status DisableService(const std::string& name) = 0;
  virtual base::Status EnableService(const std::string& name) = 0;
  virtual bool FileExists(const std::string& path) = 0;
  virtual base::Result<std::vector<models::ArpEntry>> GetArpTable(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetBiosUUID(const base::Context& ctx) = 0;
  virtual base::Result<models::CPU> GetCPU(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<models::CleanableItem>> GetCleanableItems(const base::Context& ctx) = 0;
  virtual std::string GetConfigPath() = 0;
  virtual base::Result<std::vector<models::ContainerInfo>> GetContainers(const base::Context& ctx) = 0;
  virtual std::string GetDataPath() = 0;
  virtual base::Result<std::vector<models::Disk>> GetDisks(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<models::DockerImage>> GetDockerImages(const base::Context& ctx) = 0;
  virtual base::Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string& path) = 0;
  virtual base::Result<std::string> GetGatewayIP(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetGatewayMAC(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetHostname(const base::Context& ctx) = 0;
  virtual base::Result<models::Kernel> GetKernel(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<models::License>> GetLicenses(const base::Context& ctx) = 0;
  virtual std::string GetLogPath() = 0;
  virtual base::Result<models::Memory> GetMemory(const base::Context& ctx) = 0;
  virtual base::Result<NetworkInfo> GetNetworkInfo(const base::Context& ctx) = 0;
  virtual base::Result<models::System> GetOperatingSystem(const base::Context& ctx) = 0;
  virtual PartialList<models::Package> GetPackages(const base::Context& ctx) = 0;
  virtual base::Result<models::SecurityPosture> GetSecurityPosture(const base::Context& ctx) = 0;
  virtual base::Result<std::pair<std::string, bool>> GetServiceStatus(const std::string& name) = 0;
  virtual base::Result<std::vector<models::Service>> GetServices(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetUUID(const base::Context& ctx) = 0;
  virtual PartialList<models::Update> GetUpdates(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<models::SystemUser>> GetUsers(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<models::Volatile>> GetVolatiles(const base::Context& ctx) = 0;
  virtual base::Result<bool> IsRebootRequired(const base::Context& ctx) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Status Reboot() = 0;
  virtual base::Status RestartService(const std::string& name) = 0;
  virtual base::Status SetupHealthCheckTask(const std::string& arg) = 0;
  virtual base::Status StartService(const std::string& name) = 0;
  virtual base::Status StopService(const std::string& name) = 0;
  virtual base::Status WriteFile(const std::string& path, const std::string& data, int perm) = 0;
};

// A platform that takes the package manager after construction.
class PlatformWithPackageManager : public Platform {
 public:
  // Stores the delegate; a later call replaces it.
  virtual void SetPackageManager(std::shared_ptr<PackageManagerDelegate> delegate) = 0;
};

// Where the platform finds its facts; the defaults are the machine's own.
struct PlatformOptions {
  std::string uuid_pattern = kUUIDPattern;
  // Root of the firmware and network files; empty: os::SysfsRoot().
  std::string sysfs_root;
  // Routing table; empty: os::RouteTablePath(sysfs root).
  std::string route_table;
  // How scripts run (program, deadline).
  jobexec::Options powershell;
  // The tool that prints the computer-system product UUID as "UUID=..."
  // (program first).
  std::vector<std::string> bios_uuid_tool = {"wmic", "csproduct", "get", "UUID", "/value"};
};

class WindowsPlatform final : public PlatformWithPackageManager {
 public:
  explicit WindowsPlatform(PlatformOptions opts = {});
  ~WindowsPlatform() override;
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  // The agent UUID: a name-based UUID of the BIOS UUID and the primary
  // adapter's MAC address, or the BIOS UUID when there is no MAC address.
  // Computed once; fails only when there is no BIOS UUID.
  base::Result<std::string> GetUUID(const base::Context& ctx) override;
  // The BIOS UUID from the first source that has a valid one (SMBIOS table,
  // product UUID, script, tool). Found once; the error is the last source's.
  base::Result<std::string> GetBiosUUID(const base::Context& ctx) override;

  void SetPackageManager(std::shared_ptr<PackageManagerDelegate> delegate) override;
  // Through the package manager; ErrNoPackageManager before one is set.
  PartialList<models::Package> GetPackages(const base::Context& ctx) override;
  PartialList<models::Update> GetUpdates(const base::Context& ctx) override;

  base::Status CreateDirectory(const std::string& path, int perm) override;
  base::Status DisableService(const std::string& name) override;
  base::Status EnableService(const std::string& name) override;
  CommandOutput ExecuteCommand(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) override;
  CommandOutput ExecuteCommandWithEnv(const base::Context& ctx, const std::map<std::string, std::string>& env,
                                      const std::string& program, const std::vector<std::string>& args) override;
  CommandOutput ExecuteCommandWithOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args) override;
  CommandOutput ExecuteCommandWithStdin(const base::Context& ctx, const std::string& program,
                                        const std::string& stdin_text, const std::vector<std::string>& args) override;
  bool FileExists(const std::string& path) override;
  base::Result<std::vector<models::ArpEntry>> GetArpTable(const base::Context& ctx) override;
  base::Result<models::CPU> GetCPU(const base::Context& ctx) override;
  base::Result<std::vector<models::CleanableItem>> GetCleanableItems(const base::Context& ctx) override;
  std::string GetConfigPath() override;
  base::Result<std::vector<models::ContainerInfo>> GetContainers(const base::Context& ctx) override;
  std::string GetDataPath() override;
  base::Result<std::vector<models::Disk>> GetDisks(const base::Context& ctx) override;
  base::Result<std::vector<models::DockerImage>> GetDockerImages(const base::Context& ctx) override;
  base::Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string& path) override;
  base::Result<std::string> GetGatewayIP(const base::Context& ctx) override;
  base::Result<std::string> GetGatewayMAC(const base::Context& ctx) override;
  base::Result<std::string> GetHostname(const base::Context& ctx) override;
  base::Result<models::Kernel> GetKernel(const base::Context& ctx) override;
  base::Result<std::vector<models::License>> GetLicenses(const base::Context& ctx) override;
  std::string GetLogPath() override;
  base::Result<models::Memory> GetMemory(const base::Context& ctx) override;
  base::Result<NetworkInfo> GetNetworkInfo(const base::Context& ctx) override;
  base::Result<models::System> GetOperatingSystem(const base::Context& ctx) override;
  base::Result<models::SecurityPosture> GetSecurityPosture(const base::Context& ctx) override;
  base::Result<std::pair<std::string, bool>> GetServiceStatus(const std::string& name) override;
  base::Result<std::vector<models::Service>> GetServices(const base::Context& ctx) override;
  base::Result<std::vector<models::SystemUser>> GetUsers(const base::Context& ctx) override;
  base::Result<std::vector<models::Volatile>> GetVolatiles(const base::Context& ctx) override;
  base::Result<bool> IsRebootRequired(const base::Context& ctx) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Status Reboot() override;
  base::Status RestartService(const std::string& name) override;
  base::Status SetupHealthCheckTask(const std::string& arg) override;
  base::Status StartService(const std::string& name) override;
  base::Status StopService(const std::string& name) override;
  base::Status WriteFile(const std::string& path, const std::string& data, int perm) override;

  // The validity test of UUID candidates: the trimmed, lower-cased candidate
  // when it is neither empty nor a placeholder and matches the pattern.
  std::optional<std::string> IsValidUUID(std::string_view candidate) const;

  // The BIOS UUID sources, each on its own (for tests and diagnostics).
  base::Result<std::string> BiosUUIDFromSMBIOS();
  base::Result<std::string> BiosUUIDFromProductUUID();
  base::Result<std::string> BiosUUIDFromPowerShell();
  base::Result<std::string> BiosUUIDFromTool(const base::Context& ctx);
  // The MAC address of the primary adapter (the default route's interface), as read.
  base::Result<std::string> PrimaryMACAddress();

 private:
  std::string SysfsRoot() const;

  const PlatformOptions opts_;
  std::unique_ptr<re2::RE2> uuid_pattern_;
  mutable std::mutex mu_;
  std::string bios_uuid_;  // guarded by mu_
  std::string vm_uuid_;    // guarded by mu_
  std::shared_ptr<PackageManagerDelegate> pkg_manager_;  // guarded by mu_
};

}  // namespace platform
