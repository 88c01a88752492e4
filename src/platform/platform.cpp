#include "platform/platform.h"

#include <re2/re2.h>

#include "base/file.h"
#include "logger/logger.h"
#include "os/firmware.h"
#include "os/job.h"
#include "paths/paths.h"
#include "platform/identity.h"

namespace platform {

const base::Error ErrNotAvailable{"not available yet on this platform"};
const base::Error ErrNotSupported{"not supported on this platform"};
const base::Error ErrNoPackageManager{"no package manager set"};

const char kUUIDPattern[] = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

namespace {

// Prints the computer-system product UUID on a line of its own.
constexpr std::string_view kBiosUUIDScript =
    "(Get-CimInstance -ClassName Win32_ComputerSystemProduct).UUID";

template <class T>
base::Result<T> NotAvailable(std::string_view op) {
  return base::Fail(base::Error::Wrap(ErrNotAvailable, op));
}
base::Status NotAvailableStatus(std::string_view op) { return base::Fail(base::Error::Wrap(ErrNotAvailable, op)); }
base::Status NotSupported(std::string_view op) { return base::Fail(base::Error::Wrap(ErrNotSupported, op)); }
CommandOutput CommandNotAvailable(std::string_view op) {
  CommandOutput out;
  out.error = base::Error::Wrap(ErrNotAvailable, op);
  return out;
}

}  // namespace

WindowsPlatform::WindowsPlatform(PlatformOptions opts)
    : opts_(std::move(opts)), uuid_pattern_(std::make_unique<re2::RE2>(opts_.uuid_pattern, re2::RE2::Quiet)) {}

WindowsPlatform::~WindowsPlatform() = default;

std::string WindowsPlatform::SysfsRoot() const {
  return opts_.sysfs_root.empty() ? os::SysfsRoot() : opts_.sysfs_root;
}

std::optional<std::string> WindowsPlatform::IsValidUUID(std::string_view candidate) const {
  std::string v = AsciiLower(TrimSpace(candidate));
  if (v.empty()) return std::nullopt;
  // All zeros stands for a UUID that was never set; all ones for one that is
  // not present (the same two values the SMBIOS source refuses as bytes).
  if (v.size() == 36 && (v == kPlaceholderUUID || v == kUnsetAllOnesUUID)) return std::nullopt;
  if (!uuid_pattern_->ok() || !re2::RE2::FullMatch(v, *uuid_pattern_)) return std::nullopt;
  return v;
}

// --- Machine identity -------------------------------------------------------

base::Result<std::string> WindowsPlatform::BiosUUIDFromSMBIOS() {
  auto raw = os::ReadRawSMBIOS(SysfsRoot());
  if (!raw) return base::FailWrap(raw.error(), "read SMBIOS firmware table");
  auto text = QV_TRY(UUIDFromRawSMBIOS(*raw));
  auto valid = IsValidUUID(text);
  if (!valid) return base::Failf("invalid SMBIOS system UUID {:?}", text);
  return *valid;
}

base::Result<std::string> WindowsPlatform::BiosUUIDFromProductUUID() {
  auto data = os::ReadProductUUID(SysfsRoot());
  if (!data) return base::Fail(data.error());
  if (TrimSpace(*data).empty()) return base::Fail("product UUID is empty");
  auto valid = IsValidUUID(*data);
  if (!valid) return base::Fail("no valid product UUID");
  return *valid;
}

base::Result<std::string> WindowsPlatform::BiosUUIDFromPowerShell() {
  auto run = jobexec::RunPowerShell(kBiosUUIDScript, opts_.powershell);
  if (!run.ok()) return base::FailWrap(*run.error, "BIOS UUID script");
  std::string_view out = run.output;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (auto v = IsValidUUID(line)) return *v;
  }
  return base::Fail("BIOS UUID script printed no valid UUID");
}

base::Result<std::string> WindowsPlatform::BiosUUIDFromTool(const base::Context& ctx) {
  if (opts_.bios_uuid_tool.empty()) return base::Fail("no BIOS UUID tool");
  os::JobCommand cmd;
  cmd.program = opts_.bios_uuid_tool.front();
  cmd.args.assign(opts_.bios_uuid_tool.begin() + 1, opts_.bios_uuid_tool.end());
  cmd.use_cgroup = opts_.powershell.use_cgroup;
  auto run = os::RunJob(ctx, cmd);
  if (!run) return base::FailWrap(run.error(), "run {}", cmd.program);
  if (run->wait_error) return base::FailWrap(*run->wait_error, "run {}", cmd.program);
  auto v = UUIDFromToolOutput(run->out, [this](std::string_view s) { return IsValidUUID(s); });
  if (!v) return base::Failf("{} printed no line with a valid UUID", cmd.program);
  return *v;
}

base::Result<std::string> WindowsPlatform::GetBiosUUID(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!bios_uuid_.empty()) return bios_uuid_;
  }
  auto store = [this](std::string v) -> std::string {
    std::lock_guard<std::mutex> lock(mu_);
    if (bios_uuid_.empty()) bios_uuid_ = std::move(v);
    return bios_uuid_;
  };
  // The sources are asked without holding the lock; their errors, but the
  // last one's, are of no interest.
  if (auto v = BiosUUIDFromSMBIOS()) return store(*v);
  if (auto v = BiosUUIDFromProductUUID()) return store(*v);
  if (auto v = BiosUUIDFromPowerShell()) return store(*v);
  auto v = BiosUUIDFromTool(ctx);
  if (!v) return base::FailWrap(v.error(), "no BIOS UUID");
  return store(*v);
}

base::Result<std::string> WindowsPlatform::PrimaryMACAddress() {
  std::string root = SysfsRoot();
  std::string table = opts_.route_table.empty() ? os::RouteTablePath(root) : opts_.route_table;
  auto iface = os::DefaultRouteInterface(table);
  if (!iface) return base::FailWrap(iface.error(), "primary network adapter");
  auto data = os::InterfaceAddress(root, *iface);
  if (!data) return base::FailWrap(data.error(), "MAC address of {}", *iface);
  std::string_view out = *data;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty()) return std::string(line);
  }
  return base::Failf("no MAC address for {}", *iface);
}

base::Result<std::string> WindowsPlatform::GetUUID(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!vm_uuid_.empty()) return vm_uuid_;
  }
  std::string bios = QV_TRY(GetBiosUUID(ctx));
  auto store = [this](std::string v) -> std::string {
    std::lock_guard<std::mutex> lock(mu_);
    if (vm_uuid_.empty()) vm_uuid_ = std::move(v);
    return vm_uuid_;
  };
  auto mac = PrimaryMACAddress();
  if (!mac) {
    logger::Warnf("Primary MAC address unavailable, using the BIOS UUID as agent UUID: {}", mac.error());
    return store(bios);
  }
  auto derived = DeriveDeterministicUUID(bios, *mac);
  if (!derived) return store(bios);
  std::string v = store(*derived);
  logger::Infof("Agent UUID: {}", v);
  return v;
}

// --- Packages and updates ---------------------------------------------------

void WindowsPlatform::SetPackageManager(std::shared_ptr<PackageManagerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mu_);
  pkg_manager_ = std::move(delegate);
}

PartialList<models::Package> WindowsPlatform::GetPackages(const base::Context& ctx) {
  std::shared_ptr<PackageManagerDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delegate = pkg_manager_;
  }
  if (!delegate) return {{}, ErrNoPackageManager};
  return delegate->ListPackages(ctx);
}

PartialList<models::Update> WindowsPlatform::GetUpdates(const base::Context& ctx) {
  std::shared_ptr<PackageManagerDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delegate = pkg_manager_;
  }
  if (!delegate) return {{}, ErrNoPackageManager};
  return delegate->ListUpdates(ctx);
}

// --- Paths ------------------------------------------------------------------

std::string WindowsPlatform::GetConfigPath() { return paths::ConfigDir(); }
std::string WindowsPlatform::GetDataPath() { return paths::DataDir(); }
std::string WindowsPlatform::GetLogPath() { return paths::LogDir(); }
bool WindowsPlatform::FileExists(const std::string& path) { return base::FileExists(path); }

// --- Operations still to come -----------------------------------------------

base::Status WindowsPlatform::CreateDirectory(const std::string&, int) { return NotAvailableStatus("CreateDirectory"); }
CommandOutput WindowsPlatform::ExecuteCommand(const base::Context&, const std::string&,
                                              const std::vector<std::string>&) {
  return CommandNotAvailable("ExecuteCommand");
}
CommandOutput WindowsPlatform::ExecuteCommandWithOutput(const base::Context&, const std::string&,
                                                        const std::vector<std::string>&) {
  return CommandNotAvailable("ExecuteCommandWithOutput");
}
base::Result<std::vector<models::ArpEntry>> WindowsPlatform::GetArpTable(const base::Context&) {
  return NotAvailable<std::vector<models::ArpEntry>>("GetArpTable");
}
base::Result<models::CPU> WindowsPlatform::GetCPU(const base::Context&) { return NotAvailable<models::CPU>("GetCPU"); }
base::Result<std::vector<models::CleanableItem>> WindowsPlatform::GetCleanableItems(const base::Context&) {
  return NotAvailable<std::vector<models::CleanableItem>>("GetCleanableItems");
}
base::Result<std::vector<models::ContainerInfo>> WindowsPlatform::GetContainers(const base::Context&) {
  return NotAvailable<std::vector<models::ContainerInfo>>("GetContainers");
}
base::Result<std::vector<models::Disk>> WindowsPlatform::GetDisks(const base::Context&) {
  return NotAvailable<std::vector<models::Disk>>("GetDisks");
}
base::Result<std::vector<models::DockerImage>> WindowsPlatform::GetDockerImages(const base::Context&) {
  return NotAvailable<std::vector<models::DockerImage>>("GetDockerImages");
}
base::Result<std::string> WindowsPlatform::GetGatewayIP(const base::Context&) {
  return NotAvailable<std::string>("GetGatewayIP");
}
base::Result<std::string> WindowsPlatform::GetGatewayMAC(const base::Context&) {
  return NotAvailable<std::string>("GetGatewayMAC");
}
base::Result<std::string> WindowsPlatform::GetHostname(const base::Context&) {
  return NotAvailable<std::string>("GetHostname");
}
base::Result<models::Kernel> WindowsPlatform::GetKernel(const base::Context&) {
  return NotAvailable<models::Kernel>("GetKernel");
}
base::Result<std::vector<models::License>> WindowsPlatform::GetLicenses(const base::Context&) {
  return NotAvailable<std::vector<models::License>>("GetLicenses");
}
base::Result<models::Memory> WindowsPlatform::GetMemory(const base::Context&) {
  return NotAvailable<models::Memory>("GetMemory");
}
base::Result<NetworkInfo> WindowsPlatform::GetNetworkInfo(const base::Context&) {
  return NotAvailable<NetworkInfo>("GetNetworkInfo");
}
base::Result<models::System> WindowsPlatform::GetOperatingSystem(const base::Context&) {
  return NotAvailable<models::System>("GetOperatingSystem");
}
base::Result<std::vector<models::Service>> WindowsPlatform::GetServices(const base::Context&) {
  return NotAvailable<std::vector<models::Service>>("GetServices");
}
base::Result<std::vector<models::SystemUser>> WindowsPlatform::GetUsers(const base::Context&) {
  return NotAvailable<std::vector<models::SystemUser>>("GetUsers");
}
base::Result<std::vector<models::Volatile>> WindowsPlatform::GetVolatiles(const base::Context&) {
  return NotAvailable<std::vector<models::Volatile>>("GetVolatiles");
}
base::Result<bool> WindowsPlatform::IsRebootRequired(const base::Context&) {
  return NotAvailable<bool>("IsRebootRequired");
}
base::Result<std::string> WindowsPlatform::ReadFile(const std::string&) { return NotAvailable<std::string>("ReadFile"); }
base::Status WindowsPlatform::SetupHealthCheckTask(const std::string&) {
  return NotAvailableStatus("SetupHealthCheckTask");
}
base::Status WindowsPlatform::WriteFile(const std::string&, const std::string&, int) {
  return NotAvailableStatus("WriteFile");
}

// --- Declared operations without behaviour ----------------------------------

base::Status WindowsPlatform::DisableService(const std::string&) { return NotSupported("DisableService"); }
base::Status WindowsPlatform::EnableService(const std::string&) { return NotSupported("EnableService"); }
CommandOutput WindowsPlatform::ExecuteCommandWithEnv(const base::Context&, const std::map<std::string, std::string>&,
                                                     const std::string&, const std::vector<std::string>&) {
  CommandOutput out;
  out.error = base::Error::Wrap(ErrNotSupported, "ExecuteCommandWithEnv");
  return out;
}
CommandOutput WindowsPlatform::ExecuteCommandWithStdin(const base::Context&, const std::string&, const std::string&,
                                                       const std::vector<std::string>&) {
  CommandOutput out;
  out.error = base::Error::Wrap(ErrNotSupported, "ExecuteCommandWithStdin");
  return out;
}
base::Result<std::pair<std::int64_t, std::int64_t>> WindowsPlatform::GetFileInfo(const std::string&) {
  return base::Fail(base::Error::Wrap(ErrNotSupported, "GetFileInfo"));
}
base::Result<models::SecurityPosture> WindowsPlatform::GetSecurityPosture(const base::Context&) {
  return base::Fail(base::Error::Wrap(ErrNotSupported, "GetSecurityPosture"));
}
base::Result<std::pair<std::string, bool>> WindowsPlatform::GetServiceStatus(const std::string&) {
  return base::Fail(base::Error::Wrap(ErrNotSupported, "GetServiceStatus"));
}
base::Status WindowsPlatform::Reboot() { return NotSupported("Reboot"); }
base::Status WindowsPlatform::RestartService(const std::string&) { return NotSupported("RestartService"); }
base::Status WindowsPlatform::StartService(const std::string&) { return NotSupported("StartService"); }
base::Status WindowsPlatform::StopService(const std::string&) { return NotSupported("StopService"); }

}  // namespace platform
