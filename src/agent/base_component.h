#pragma once
// The part all five component kinds share: a component's supervision
// objects (its lifecycle event bus, process runner and release manager),
// the handler that turns its lifecycle events into log lines and error
// reports, and its working operations: ensure-running with the activation
// of downloaded releases, the process environment, status, start, stop,
// restart and the update check.
//
// One operation lock per component serialises EnsureRunning, Restart,
// StartProcess, the kinds' reconcile steps and the on-rollback
// reconfiguration, so that the pending release and the feature
// configuration are only ever read and written by one operation at a time.
// The pre-restart check that ensure-running asks before it stops a busy
// component, and the waits of the pending-update watcher, are made without
// that lock. No other lock of the component is held while calling out.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/component.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "procrun/artifact.h"
#include "procrun/events.h"
#include "procrun/runner.h"

namespace agent {

// Every component executable is this prefix followed by the kind's short name.
inline constexpr std::string_view kExecutablePrefix = "quorvel-";

// Names of the environment entries of a component process (values in
// docs/protocol.md, "Component process environment").
inline constexpr char kEnvAgentUUID[] = "QUORVEL_AGENT_UUID";
inline constexpr char kEnvApplianceURL[] = "QUORVEL_APPLIANCE_URL";
inline constexpr char kEnvIPCSocket[] = "QUORVEL_IPC_SOCKET";
inline constexpr char kEnvDataDir[] = "QUORVEL_DATA_DIR";
inline constexpr char kEnvAgentKey[] = "QUORVEL_AGENT_KEY";
inline constexpr char kEnvEtcDir[] = "QUORVEL_ETC_DIR";
inline constexpr char kEnvComponentsDir[] = "QUORVEL_COMPONENTS_DIR";
inline constexpr char kEnvUpdatesURL[] = "QUORVEL_UPDATES_BASE_URL";
inline constexpr char kEnvProxyURL[] = "QUORVEL_PROXY_URL";
// The proxy again under the names HTTP libraries read.
inline constexpr const char* kEnvProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};
inline constexpr char kEnvDebug[] = "QUORVEL_DEBUG";
inline constexpr char kEnvDebugValue[] = "1";
inline constexpr char kEnvFeatureConfig[] = "QUORVEL_FEATURE_CONFIG";
// Largest feature configuration passed to a process (the platform's limit
// of one environment entry may be lower; see FeatureConfigLimit).
inline constexpr std::size_t kMaxFeatureConfigBytes = std::size_t{1} << 20;

// Tag values of the components' error reports (key sentry::kTagStep).
inline constexpr char kStepReleaseCheck[] = "release_check";
inline constexpr char kStepStopForUpdate[] = "stop_for_update";
inline constexpr char kStepActivate[] = "activate_update";
inline constexpr char kStepEnsureCurrent[] = "ensure_current";
inline constexpr char kStepUpdateWatcher[] = "update_watcher";
inline constexpr char kStepCreate[] = "create_release_manager";
inline constexpr char kStepCrashed[] = "process_crashed";
inline constexpr char kStepZombie[] = "zombie_detected";
// Tag keys of crash reports.
inline constexpr char kTagExitCode[] = "exit_code";
inline constexpr char kTagPID[] = "pid";
// Breadcrumbs of a crash: category = component name + this suffix.
inline constexpr char kStderrBreadcrumbSuffix[] = ".stderr";

// The supervision package's logger for one component: every line goes to
// the process-wide logger at the same level, unchanged (the component's name
// is kept but not added: supervision names the runner in its lines).
class ComponentLogger final : public procrun::Logger {
 public:
  explicit ComponentLogger(std::string name) : name_(std::move(name)) {}
  void Debug(std::string_view m, const std::source_location& l = std::source_location::current()) override;
  void Error(std::string_view m, const std::source_location& l = std::source_location::current()) override;
  void Info(std::string_view m, const std::source_location& l = std::source_location::current()) override;
  void Warn(std::string_view m, const std::source_location& l = std::source_location::current()) override;
  bool DebugEnabled() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// The artifact a release names for this system: "<binary>-linux-<arch>" or
// "<binary>-windows-<arch>.exe", with "amd64" named "x86_64" and "386"
// "i686" (other architectures unchanged). Fails for any other system.
base::Result<std::string> DefaultArtifactName(std::string_view binary, std::string_view os, std::string_view arch);
// The monitoring component's own artifact names: "quorvel-monitor-linux-<arch>"
// or "quorvel-monitor-windows-<arch>.exe", architectures mapped as above.
base::Result<std::string> MonitoringArtifactName(std::string_view os, std::string_view arch);

// The kind's answer whether its process may be stopped now.
using PreRestartCheck = std::function<bool(const base::Context&)>;
// The kind's part of a reconcile, run under the operation lock before
// ensure-running: the new feature configuration, or nullopt to keep the
// current one.
using FeatureStep = std::function<std::optional<std::string>()>;

// The largest feature configuration that one environment entry named
// kEnvFeatureConfig can carry here: kMaxFeatureConfigBytes, or less where
// the platform limits the length of one entry.
std::size_t FeatureConfigLimit();

// The process environment of a component ("NAME=value" entries, in the
// order of docs/protocol.md); the feature configuration is left out when it
// is empty or longer than `feature_limit`.
std::vector<std::string> ComponentEnvironment(const ComponentConfig& config, std::string_view feature_config,
                                              std::size_t feature_limit = FeatureConfigLimit());

class BaseComponent {
 public:
  // Closes the event bus and waits for the watcher. Unless Detach was
  // called, the process is stopped with the runner.
  ~BaseComponent();
  BaseComponent(const BaseComponent&) = delete;
  BaseComponent& operator=(const BaseComponent&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& BinaryName() const { return binary_name_; }
  const ComponentConfig& Config() const { return config_; }
  procrun::Runner& Runner() { return *runner_; }
  procrun::ArtifactManager& Artifact() { return *artifact_; }
  const std::shared_ptr<procrun::EventBus>& EventBus() const { return bus_; }
  bool HasPreRestartCheck() const { return static_cast<bool>(pre_restart_); }

  // Checks for a new release (unless one is pending), activates a pending
  // release when the process may be stopped, configures the runner and makes
  // sure the process runs from the active executable. A busy component
  // keeps its process; a watcher retries the activation. `feature`, when
  // given, runs first under the operation lock. Fails with the first failing
  // step's error (reported); fails at once after StopComponent.
  base::Status EnsureRunning(const base::Context& ctx, const FeatureStep& feature = {});
  // Points the runner at the active executable with the process
  // environment and the data directory as working directory.
  void ConfigureRunner();
  ComponentStatus BaseStatus(bool enabled);
  // True without a pre-restart check, else the check's answer.
  bool CanSafelyRestart(const base::Context& ctx);
  std::optional<procrun::CgroupStats> CgroupStats();
  // Stops and starts the process; a pending release is activated between the
  // two (without asking the pre-restart check: this is an explicit request).
  base::Status Restart(const std::string& reason);
  // Starts the process as configured now.
  base::Status StartProcess();
  // Stops the process; a failure is logged as a warning.
  void StopProcess(const std::string& reason);
  // Fetches the manifest anew and ensures the component runs the latest release.
  base::Status CheckUpdate(const base::Context& ctx);
  // Switches the component off for good: ends the watcher, shuts the runner
  // down and closes the bus. Later operations fail.
  void StopComponent();
  // Stops the process because the server configuration switched the kind
  // off. A process left running by an earlier agent run is taken over first
  // (a stray is ended right there), so that the stop reaches it too.
  // `should_stop`, when given, decides from whether a process runs now;
  // the result of the stop is ignored. Returns whether a stop was made.
  bool SwitchOff(const std::string& reason, const std::function<bool(bool running)>& should_stop = {});
  // Leaves the process running when this component is destroyed (the agent
  // stops its own services only).
  void Detach();

  // For tests and the status report.
  bool PendingActivation();
  std::string FeatureConfig();
  bool UpdateWatcherRunning() const;
  int UpdateWatchersStarted() const { return watchers_started_.load(); }

 private:
  friend base::Result<std::unique_ptr<BaseComponent>> NewBaseComponent(std::string, std::string, ComponentConfig,
                                                                        procrun::ArtifactNameFunc, PreRestartCheck);
  BaseComponent() = default;

  // The body of ensure-running; `lk` holds the operation lock.
  base::Status EnsureRunningLocked(const base::Context& ctx, std::unique_lock<std::mutex>& lk);
  void ConfigureRunnerLocked();
  void OnRollback();
  void StartUpdateWatcher();
  void WatchPendingUpdate();
  bool AskPreRestart(const base::Context& ctx);
  void Report(const base::Error& err, std::string_view step);
  // A child of `ctx` that also ends when the component is stopped for good.
  std::pair<base::Context, base::CancelFunc> Bounded(const base::Context& ctx);
  void HandleEvent(const procrun::Event& ev);

  std::string name_;
  std::string binary_name_;
  ComponentConfig config_;
  std::shared_ptr<ComponentLogger> log_;
  std::shared_ptr<procrun::ErrorReporter> reporter_;
  std::shared_ptr<procrun::EventBus> bus_;
  std::shared_ptr<procrun::ArtifactManager> artifact_;
  PreRestartCheck pre_restart_;

  // Ends with StopComponent and the destructor.
  base::Context life_ctx_;
  base::CancelFunc end_life_;
  base::WaitGroup tasks_;

  std::mutex op_mu_;  // the operation lock
  bool pending_activation_ = false;  // guarded by op_mu_
  std::string feature_config_;       // guarded by op_mu_
  bool shut_down_ = false;           // guarded by op_mu_

  mutable std::mutex watch_mu_;
  bool update_watcher_running_ = false;  // guarded by watch_mu_
  std::atomic<int> watchers_started_{0};
  std::atomic<bool> detached_{false};

  // Last: destroyed first, so its tasks and callbacks end before the members
  // above that they use.
  std::unique_ptr<procrun::Runner> runner_;
};

// Builds a component's supervision objects: validates the settings, makes
// the HTTP client when none is given, the bus, the runner and the release
// manager, and subscribes the lifecycle event handler. Starts nothing.
// `binary_name` empty: kExecutablePrefix + `name`; `artifact_name` null:
// DefaultArtifactName for the executable; `pre_restart` may be null. Fails
// for an empty name, components directory, updates address or channel,
// and when the release manager cannot be made (reported; the bus is closed).
base::Result<std::unique_ptr<BaseComponent>> NewBaseComponent(std::string name, std::string binary_name,
                                                               ComponentConfig config,
                                                               procrun::ArtifactNameFunc artifact_name,
                                                               PreRestartCheck pre_restart);

}  // namespace agent
