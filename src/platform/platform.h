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
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/package.h"
#include "platform/options.h"
#include "platform/types.h"
#include "providers/command_executor.h"

namespace platform {

class Cleanables;
class Containers;
class FilesAndCommands;
class Hardware;
class HealthTask;
class Identity;
class Licenses;
class Network;
class UsersAndServices;

// The package manager as the platform sees it.
class PackageManagerDelegate {
 public:
  virtual ~PackageManagerDelegate() = default;
  virtual PartialList<models::Package> ListPackages(const base::Context& ctx) = 0;
  virtual PartialList<models::Update> ListUpdates(const base::Context& ctx) = 0;
};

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

// The one implementation. Each group of operations is a facet of its own
// (identity, hardware, network, users and services, files and commands,
// containers, licences, cleanable items, health-check task); this class
// owns the facets and forwards to them. Package listing stays here: it
// goes through the delegate.
class WindowsPlatform final : public PlatformWithPackageManager {
 public:
  explicit WindowsPlatform(PlatformOptions opts = {});
  ~WindowsPlatform() override;
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  // Identity (platform/identity.h).
  base::Result<std::string> GetUUID(const base::Context& ctx) override;
  base::Result<std::string> GetBiosUUID(const base::Context& ctx) override;

  void SetPackageManager(std::shared_ptr<PackageManagerDelegate> delegate) override;
  // Through the package manager and the inventory cache (in the data
  // directory); ErrNoPackageManager before a manager is set, and the cache
  // is not read then. A partial list is returned with its error and not
  // cached.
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

 private:
  std::shared_ptr<PackageManagerDelegate> Delegate() const;

  const PlatformOptions opts_;
  std::unique_ptr<FilesAndCommands> files_commands_;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<Hardware> hardware_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<UsersAndServices> users_services_;
  std::unique_ptr<Containers> containers_;
  std::unique_ptr<Licenses> licenses_;
  std::unique_ptr<Cleanables> cleanables_;
  std::unique_ptr<HealthTask> health_task_;
  mutable std::mutex mu_;
  std::shared_ptr<PackageManagerDelegate> pkg_manager_;  // guarded by mu_
};

}  // namespace platform
