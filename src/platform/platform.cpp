/*
 * Answers each Platform operation, mostly by handing the call to the facet object that covers its
 * area and returning that facet's result unchanged. Package and update listings are the exception:
 * they take a snapshot of the delegate under mu_, look in the inventory cache below the data path,
 * and ask the delegate only on a miss. FilesAndCommands is built first because seven of the other
 * facets receive a reference to it. The only state this class changes after construction is the
 * delegate pointer, so SetPackageManager has to run before listings can succeed.
 */
#include "platform/platform.h"

#include "cache/components.h"
#include "logger/logger.h"
#include "platform/cleanables.h"
#include "platform/containers.h"
#include "platform/facet.h"
#include "platform/files_commands.h"
#include "platform/hardware.h"
#include "platform/health_task.h"
#include "platform/identity.h"
#include "platform/licenses.h"
#include "platform/network.h"
#include "platform/users_services.h"

namespace platform {

// Callers compare against these with Is(), which still matches after an operation name has been
// put in front of the text. The tests check the complete "not supported on this platform" message,
// so a change of wording shows there. A namespace-scope const has internal linkage by default;
// other files can link to these because an included header declares them extern.
const base::Error ErrNotAvailable{"not available yet on this platform"};
const base::Error ErrNotSupported{"not supported on this platform"};
const base::Error ErrNoPackageManager{"no package manager set"};

// Members are initialised in the order the class declares them, not in the order of this list, so
// opts_ and files_commands_ must stay declared ahead of the facets that take them. The facets get
// the member opts_, since the parameter opts has been moved from by then. Destruction runs in
// reverse, so files_commands_ outlives the facets that were given a reference to it.
WindowsPlatform::WindowsPlatform(PlatformOptions opts)
    : opts_(std::move(opts)),
      files_commands_(std::make_unique<FilesAndCommands>(opts_)),
      identity_(std::make_unique<Identity>(opts_)),
      hardware_(std::make_unique<Hardware>(opts_, *files_commands_)),
      network_(std::make_unique<Network>(opts_, *files_commands_, *identity_)),
      users_services_(std::make_unique<UsersAndServices>(opts_, *files_commands_)),
      containers_(std::make_unique<Containers>(opts_, *files_commands_)),
      licenses_(std::make_unique<Licenses>(opts_, *files_commands_)),
      cleanables_(std::make_unique<Cleanables>(opts_, *files_commands_)),
      health_task_(std::make_unique<HealthTask>(opts_, *files_commands_)) {}

// Defined here rather than in the header because the header only forward-declares the facets, and
// unique_ptr needs the complete type to delete one.
WindowsPlatform::~WindowsPlatform() = default;

// --- Packages and updates ---------------------------------------------------

void WindowsPlatform::SetPackageManager(std::shared_ptr<PackageManagerDelegate> delegate) {
  // Passing a null pointer brings back the state without a manager, in which both listings return
  // ErrNoPackageManager. The assignment drops the previous delegate while mu_ is held; if that was
  // the last reference, its destructor runs here and must not call back into SetPackageManager or
  // the listings, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mu_);
  pkg_manager_ = std::move(delegate);
}

namespace {

// A cache hit, or the delegate's list, saved when it is complete. A
// partial list comes back with its error and leaves the cache as it was.
template <class T, class List>
PartialList<T> CachedList(const cache::Component<std::vector<T>>& component, const std::string& dir,
                          const base::Context& ctx, std::string_view what, List list) {
  // Whatever makes Get return no value counts as a miss, and its reason is dropped: the list is
  // simply fetched again.
  if (auto hit = component.Get(dir, ctx)) return {std::move(*hit), std::nullopt};
  PartialList<T> got = list();
  // This return has to come before Save: a stored partial list would be served as a complete one
  // on later calls, with its error lost. A list that is empty but has no error does count as
  // complete and is saved.
  if (!got.ok()) return got;
  // A failed save costs only speed. The caller still gets the full list without an error, and the
  // next call asks the delegate again.
  if (auto saved = component.Save(dir, got.items, ctx); !saved) {
    logger::Warnf("cannot cache the {}: {}", what, saved.error());
  }
  return got;
}

}  // namespace

// Returns a copy of the pointer, not a reference, so the lock can be released before the slow
// listing starts. The copy also keeps the delegate alive if SetPackageManager replaces it in the
// middle of a listing.
std::shared_ptr<PackageManagerDelegate> WindowsPlatform::Delegate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pkg_manager_;
}

PartialList<models::Package> WindowsPlatform::GetPackages(const base::Context& ctx) {
  auto delegate = Delegate();
  if (!delegate) return {{}, ErrNoPackageManager};
  // The lambda may capture the local delegate by reference because CachedList runs it before
  // returning. Setting a new manager does not clear the cache, so a list saved from the old one is
  // still served while its entry is valid.
  return CachedList(cache::Packages(), GetDataPath(), ctx, "installed packages",
                    [&] { return delegate->ListPackages(ctx); });
}

PartialList<models::Update> WindowsPlatform::GetUpdates(const base::Context& ctx) {
  auto delegate = Delegate();
  if (!delegate) return {{}, ErrNoPackageManager};
  // Updates have a cache component of their own, so a hit or a failure here leaves the package
  // entry untouched.
  return CachedList(cache::Updates(), GetDataPath(), ctx, "available updates",
                    [&] { return delegate->ListUpdates(ctx); });
}

// Has no facet behind it: the helper puts the operation name in front of ErrNotSupported, and the
// context is not used.
base::Result<models::SecurityPosture> WindowsPlatform::GetSecurityPosture(const base::Context&) {
  return facet::NotSupported<models::SecurityPosture>("GetSecurityPosture");
}

// --- Identity ---------------------------------------------------------------

base::Result<std::string> WindowsPlatform::GetUUID(const base::Context& ctx) { return identity_->GetUUID(ctx); }
base::Result<std::string> WindowsPlatform::GetBiosUUID(const base::Context& ctx) {
  return identity_->GetBiosUUID(ctx);
}

// --- Hardware ---------------------------------------------------------------

base::Result<models::System> WindowsPlatform::GetOperatingSystem(const base::Context& ctx) {
  return hardware_->GetOperatingSystem(ctx);
}
base::Result<models::Kernel> WindowsPlatform::GetKernel(const base::Context& ctx) { return hardware_->GetKernel(ctx); }
base::Result<models::CPU> WindowsPlatform::GetCPU(const base::Context& ctx) { return hardware_->GetCPU(ctx); }
base::Result<models::Memory> WindowsPlatform::GetMemory(const base::Context& ctx) { return hardware_->GetMemory(ctx); }
base::Result<std::vector<models::Disk>> WindowsPlatform::GetDisks(const base::Context& ctx) {
  return hardware_->GetDisks(ctx);
}
base::Result<std::vector<models::Volatile>> WindowsPlatform::GetVolatiles(const base::Context& ctx) {
  return hardware_->GetVolatiles(ctx);
}

// --- Network ----------------------------------------------------------------

base::Result<NetworkInfo> WindowsPlatform::GetNetworkInfo(const base::Context& ctx) {
  return network_->GetNetworkInfo(ctx);
}
base::Result<std::string> WindowsPlatform::GetGatewayIP(const base::Context& ctx) {
  return network_->GetGatewayIP(ctx);
}
base::Result<std::string> WindowsPlatform::GetGatewayMAC(const base::Context& ctx) {
  return network_->GetGatewayMAC(ctx);
}
base::Result<std::vector<models::ArpEntry>> WindowsPlatform::GetArpTable(const base::Context& ctx) {
  return network_->GetArpTable(ctx);
}

// --- Users and services -----------------------------------------------------

base::Result<std::vector<models::SystemUser>> WindowsPlatform::GetUsers(const base::Context& ctx) {
  return users_services_->GetUsers(ctx);
}
base::Result<std::vector<models::Service>> WindowsPlatform::GetServices(const base::Context& ctx) {
  return users_services_->GetServices(ctx);
}
base::Result<bool> WindowsPlatform::IsRebootRequired(const base::Context& ctx) {
  return users_services_->IsRebootRequired(ctx);
}
// This query and the service changes below currently come back from the facet as ErrNotSupported
// with the operation name in front; the tests rely on that.
base::Result<std::pair<std::string, bool>> WindowsPlatform::GetServiceStatus(const std::string& name) {
  return users_services_->GetServiceStatus(name);
}
base::Status WindowsPlatform::StartService(const std::string& name) { return users_services_->StartService(name); }
base::Status WindowsPlatform::StopService(const std::string& name) { return users_services_->StopService(name); }
base::Status WindowsPlatform::RestartService(const std::string& name) {
  return users_services_->RestartService(name);
}
base::Status WindowsPlatform::EnableService(const std::string& name) { return users_services_->EnableService(name); }
base::Status WindowsPlatform::DisableService(const std::string& name) {
  return users_services_->DisableService(name);
}
base::Status WindowsPlatform::Reboot() { return users_services_->Reboot(); }

// --- Files and commands -----------------------------------------------------

base::Result<std::string> WindowsPlatform::GetHostname(const base::Context& ctx) {
  return files_commands_->GetHostname(ctx);
}
bool WindowsPlatform::FileExists(const std::string& path) { return files_commands_->FileExists(path); }
base::Result<std::string> WindowsPlatform::ReadFile(const std::string& path) { return files_commands_->ReadFile(path); }
base::Status WindowsPlatform::WriteFile(const std::string& path, const std::string& data, int perm) {
  return files_commands_->WriteFile(path, data, perm);
}
base::Status WindowsPlatform::CreateDirectory(const std::string& path, int perm) {
  return files_commands_->CreateDirectory(path, perm);
}
base::Result<std::pair<std::int64_t, std::int64_t>> WindowsPlatform::GetFileInfo(const std::string& path) {
  return files_commands_->GetFileInfo(path);
}
// Also decides where the inventory cache lives, since GetPackages and GetUpdates pass this path to
// the cache. It must therefore give the same answer from call to call for a saved list to be found
// again.
std::string WindowsPlatform::GetDataPath() { return files_commands_->GetDataPath(); }
std::string WindowsPlatform::GetConfigPath() { return files_commands_->GetConfigPath(); }
std::string WindowsPlatform::GetLogPath() { return files_commands_->GetLogPath(); }
CommandOutput WindowsPlatform::ExecuteCommand(const base::Context& ctx, const std::string& program,
                                              const std::vector<std::string>& args) {
  return files_commands_->ExecuteCommand(ctx, program, args);
}
CommandOutput WindowsPlatform::ExecuteCommandWithOutput(const base::Context& ctx, const std::string& program,
                                                        const std::vector<std::string>& args) {
  return files_commands_->ExecuteCommandWithOutput(ctx, program, args);
}
// The facet refuses this variant and the stdin one with ErrNotSupported, reported in the error
// field of CommandOutput because these methods have no Result to carry it.
CommandOutput WindowsPlatform::ExecuteCommandWithEnv(const base::Context& ctx,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args) {
  return files_commands_->ExecuteCommandWithEnv(ctx, env, program, args);
}
CommandOutput WindowsPlatform::ExecuteCommandWithStdin(const base::Context& ctx, const std::string& program,
                                                       const std::string& stdin_text,
                                                       const std::vector<std::string>& args) {
  return files_commands_->ExecuteCommandWithStdin(ctx, program, stdin_text, args);
}

// --- Containers, licences, cleanable items, health-check task ---------------

base::Result<std::vector<models::ContainerInfo>> WindowsPlatform::GetContainers(const base::Context& ctx) {
  return containers_->GetContainers(ctx);
}
base::Result<std::vector<models::DockerImage>> WindowsPlatform::GetDockerImages(const base::Context& ctx) {
  return containers_->GetDockerImages(ctx);
}
base::Result<std::vector<models::License>> WindowsPlatform::GetLicenses(const base::Context& ctx) {
  return licenses_->GetLicenses(ctx);
}
base::Result<std::vector<models::CleanableItem>> WindowsPlatform::GetCleanableItems(const base::Context& ctx) {
  return cleanables_->GetCleanableItems(ctx);
}
base::Status WindowsPlatform::SetupHealthCheckTask(const std::string& arg) {
  return health_task_->SetupHealthCheckTask(arg);
}

}  // namespace platform
