// Initialisation: everything that touches files, the network and other
// processes before the run, in one fixed order. A fatal step returns its
// error; a warned step logs (and reports) and start-up goes on.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/heartbeat.h"
#include "agent/logging.h"
#include "agent/one_shot.h"
#include "agent/remote_sessions.h"
#include "agent/settings.h"
#include "agent/startup_cleanup.h"
#include "base/file.h"
#include "base/path.h"
#include "bootstrap/bootstrap.h"
#include "config/redact.h"
#include "httpclient/httpclient.h"
#include "logger/logger.h"
#include "logger/secrets.h"
#include "paths/paths.h"
#include "procrun/pidguard.h"

namespace agent {

using internal::kComponent;
using internal::StepTags;

namespace {

// Removes the temporary files that a kill in the middle of an atomic write
// left in the directories the agent writes (one may hold the agent key).
// The instance lock is held, so no other writer of these files runs.
void RemoveInterruptedWrites(const std::string& config_file, const std::string& data_dir) {
  const std::string pid_files = "*" + std::string(procrun::kPIDFileSuffix);
  const std::string log_files = fmt::format("{}-*.log", logger::kAgentComponentName);
  const std::vector<std::pair<std::string, std::vector<std::string>>> places = {
      {base::Dir(config_file), {base::Base(config_file)}},
      {paths::ConfigDir(), {std::string(paths::kCABundleFileName)}},
      {base::Dir(paths::UUIDFile()), {std::string(paths::kUUIDFileName)}},
      {data_dir, {std::string(paths::kVersionFileName)}},
      {paths::RunDir(), {std::string(paths::kStateFileName), pid_files}},
      {paths::LogDir(), {log_files}},
  };
  std::vector<std::string> removed;
  for (const auto& [dir, names] : places) {
    for (auto& p : base::RemoveStaleTempFiles(dir, names)) removed.push_back(std::move(p));
  }
  if (!removed.empty()) {
    logger::Infof("removed {} temporary file(s) left by interrupted writes: {}", removed.size(),
                  fmt::join(removed, ", "));
  }
}

// The heartbeat's view of the component processes.
class RegistrySubprocesses final : public SubprocessSource {
 public:
  explicit RegistrySubprocesses(std::shared_ptr<ComponentRegistry> registry) : registry_(std::move(registry)) {}
  std::vector<models::SubprocessStatus> SubprocessStatuses() override {
    return registry_ ? registry_->SubprocessStatuses() : std::vector<models::SubprocessStatus>{};
  }

 private:
  std::shared_ptr<ComponentRegistry> registry_;
};

}  // namespace

base::Status Agent::Initialize() {
  // The process logger, with the same settings as the process start.
  if (auto st = logger::Install(LoggerConfig(debug_)); !st) {
    // Without a logger the error would be shown nowhere.
    std::string line = fmt::format("{}: cannot replace the process logger: {}\n", kComponent, st.error());
    (void)base::WriteAll(1, line);
    return base::FailWrap(st.error(), "replace the process logger");
  }
  logger::Infof("initialising the agent");

  // What interrupted writes left, before anything is written again.
  RemoveInterruptedWrites(manager_.WritePath(), platform_->GetDataPath());

  // Configuration.
  auto cfg = manager_.Load();
  if (!cfg) return base::FailWrap(cfg.error(), "load the configuration");
  config_ = *cfg;
  config_loaded_ = true;
  // The key never shows in a line or a report, whatever echoes it.
  logger::RegisterSecret(config_.key);

  // Proxy for every HTTP client built from now on.
  httpclient::SetProxy(config_.proxy);

  // Built-in CA file.
  if (auto st = httpclient::InstallEmbeddedCA(); !st) {
    logger::Warnf("cannot install the CA certificate file: {}", st.error());
    Report(st.error(), StepTags("install_ca"));
  }

  // Stale component PID files. The run directory holds them and the
  // agent-state file; it is private to the agent's user.
  if (auto st = base::MakeDirs(paths::RunDir(), 0700); !st) {
    logger::Warnf("cannot create the run directory {}: {}", paths::RunDir(), st.error());
  }
  {
    ProcessLogger log;
    procrun::CleanupStalePIDFiles(paths::RunDir(), log);
  }

  // Clean-up of the retired component.
  BuildStartupCleanup();
  if (startup_cleanup_) startup_cleanup_->Run(base::Context::Background());

  // Update channel and updates address.
  Resolved channel = ResolveUpdateChannel(config_.update_channel);
  channel_ = channel.value;
  logger::Infof("update channel {} (from the {})", channel_, channel.source);
  auto updates = ResolveUpdatesURL();
  if (!updates) return base::FailWrap(updates.error(), "resolve the updates address");
  updates_url_ = updates->value;
  logger::Infof("updates address {} (from the {})", updates_url_, updates->source);

  // Dependencies.
  auto deps = bootstrap::NewForAgent(platform_, version_, build_id_, config_.api, config_.key, config_.proxy, debug_);
  if (!deps) {
    Report(deps.error(), StepTags("bootstrap"));
    return base::FailWrap(deps.error(), "bootstrap the agent's dependencies");
  }
  agent_uuid_ = deps->uuid;
  bios_uuid_ = deps->bios_uuid;

  // Appliance client.
  if (opts_.appliance) {
    appliance_ = opts_.appliance;
  } else if (deps->client) {
    appliance_ = std::make_shared<RestAppliance>(deps->client);
  }

  // Agent-UUID file.
  WriteUUIDFile(agent_uuid_);

  // Package manager for the platform.
  if (auto* with_pm = dynamic_cast<platform::PlatformWithPackageManager*>(platform_.get());
      with_pm != nullptr && deps->pkg_manager) {
    with_pm->SetPackageManager(deps->pkg_manager);
  }

  // Gateway client.
  BuildGatewayClient();

  // Metrics collector.
  collector_ = std::make_shared<metrics::Collector>(platform_);

  // Session handler.
  QV_CHECK_CTX(BuildSessionHandler(), "create the session handler");

  // Communication wiring.
  logger::Debugf("setting up communications");
  if (auto st = SetupCommunications(); !st) {
    logger::Warnf("communication setup failed: {}", st.error());
    Report(st.error(), StepTags("setup_communications"));
  }

  // Health-check task.
  if (!skip_health_task_) {
    if (auto st = platform_->SetupHealthCheckTask(config_.api); !st) {
      logger::Warnf("cannot set up the health-check task: {}", st.error());
    } else {
      logger::Debugf("health-check task set up");
    }
  } else {
    logger::Debugf("health-check task skipped");
  }

  // Components directory.
  if (opts_.components_dir.empty()) {
    components_dir_ = EnsureDirectory(ExecutableDir());
  } else {
    components_dir_ = opts_.components_dir;
    if (auto st = base::MakeDirs(components_dir_, 0755); !st) {
      logger::Warnf("cannot create the components directory {}: {}", components_dir_, st.error());
    }
  }

  // Resource control is not available on this platform.
  {
    base::Error reason{std::string(kResourceControlReason)};
    logger::Warnf("{}", reason);
    sentry::Tags tags = StepTags("resource_control");
    tags["platform"] = "windows";
    tags["feature"] = "cgroups";
    Report(reason, tags);
  }

  // Registry and components.
  registry_ = std::make_shared<ComponentRegistry>([weak = weak_from_this()](const base::Error& err,
                                                                         const sentry::Tags& tags) {
    if (auto self = weak.lock()) {
      self->Report(err, tags);
    } else {
      sentry::CaptureError(err, tags);
    }
  });
  if (!updates_url_.empty() && !channel_.empty()) {
    ComponentConfig cc;
    cc.agent_uuid = agent_uuid_;
    cc.appliance_url = config_.api;
    cc.agent_key = config_.key;
    cc.proxy_url = config_.proxy;
    cc.ipc_socket = PipePath();
    cc.data_dir = platform_->GetDataPath();
    cc.etc_dir = platform_->GetConfigPath();
    cc.components_dir = components_dir_;
    cc.updates_base_url = updates_url_;
    cc.channel = channel_;
    cc.debug_mode = debug_;
    cc.agent_build_id = build_id_;
    cc.group_uuid = config_.group_uuid;
    cc.tuning = opts_.component_tuning;
    if (cc.tuning.strays_dir.empty()) cc.tuning.strays_dir = ComponentStraysDir();
    // Read at the moment of the call: the pipe server is fixed by now, but
    // the components keep the accessor, not the server.
    cc.get_health_checker = [weak = weak_from_this()]() -> std::shared_ptr<HealthChecker> {
      auto self = weak.lock();
      return self ? self->PipeHealthChecker() : nullptr;
    };
    CreateComponents(cc);
  }

  // The registry carries out the appliance's component actions, and the
  // appliance's agent-restart action asks the process to restart.
  ConnectComponentActions();

  // The passes of the loops and the tunnel-token notice.
  report_pass_ = opts_.pieces.report_pass;
  connection_status_ = opts_.pieces.connection_status;
  one_shot_run_ = opts_.pieces.one_shot;
  if (!one_shot_run_ && one_shot_) {
    ReporterOneShotConfig oc;
    oc.components_dir = components_dir_;
    oc.platform = platform_;
    oc.agent_key = config_.key;
    oc.appliance_url = config_.api;
    oc.proxy_url = config_.proxy;
    oc.deadline = opts_.one_shot_deadline;
    one_shot_run_ = std::make_shared<ReporterOneShot>(std::move(oc));
  }
  tunnel_token_ = opts_.pieces.tunnel_token;

  logger::Infof("agent initialised; agent UUID {}", agent_uuid_);
  return base::Ok();
}

void Agent::BuildStartupCleanup() {
  startup_cleanup_ = opts_.pieces.startup_cleanup;
  if (startup_cleanup_) return;
  RetiredComponentCleanupConfig rc;
  rc.pid_dir = paths::RunDir();
  rc.components_dir = EnsureDirectory(ExecutableDir());
  startup_cleanup_ = std::make_shared<RetiredComponentCleanup>(std::move(rc));
}

void Agent::BuildGatewayClient() {
  if (!EnvFlagEnabled()) {
    logger::Debugf("gateway polling is off");
    return;
  }
  gateway_ = opts_.pieces.gateway ? opts_.pieces.gateway
                                  : NewGatewayClient(appliance_ ? appliance_->UserAgent() : std::string());
  logger::Warnf("gateway polling is on");
}

base::Status Agent::BuildSessionHandler() {
  session_handler_ = opts_.pieces.session_handler;
  if (session_handler_) return base::Ok();
  vesk::SessionHandlerConfig c;
  c.agent_uuid = agent_uuid_;
  c.bios_uuid = bios_uuid_;
  c.appliance_url = config_.api;
  c.api_key = config_.key;
  c.proxy_url = config_.proxy;
  c.enable_verification = true;
  c.version = version_;
  c.build_id = build_id_;
  // The session callback: a verified request's target goes to the tunnels
  // component (weak: the handler's tasks must not keep the agent alive).
  auto handler = NewVerifyingSessionHandler(
      c, [weak = weak_from_this()](const vesk::SessionMessage& m) -> base::Status {
        auto self = weak.lock();
        if (!self) return base::Fail("session request: the agent is stopping");
        return self->HandleSessionRequest(m);
      });
  if (!handler) return base::Fail(handler.error());
  session_handler_ = std::move(*handler);
  return base::Ok();
}

void Agent::CreateComponents(const ComponentConfig& config) {
  const auto& factory = opts_.pieces.components;
  if (!factory) {
    logger::Infof("the component kinds are not part of this build; no component is supervised");
    return;
  }
  for (const char* kind : kComponentKinds) {
    auto made = factory->Create(kind, config);
    if (!made) {
      logger::Warnf("cannot create the {} component: {}", kind, made.error());
      sentry::Tags tags = StepTags("create_component");
      tags["component_kind"] = kind;
      Report(made.error(), tags);
      continue;
    }
    if (*made) registry_->Register(*made);
  }
}

std::shared_ptr<Heartbeat> Agent::BuildHeartbeat() {
  if (opts_.pieces.heartbeat) return opts_.pieces.heartbeat;
  HeartbeatConfig hc;
  hc.agent_uuid = agent_uuid_;
  hc.version = version_;
  hc.build_id = build_id_;
  hc.update_channel = channel_;
  hc.proxy_url = config::RedactURL(config_.proxy);
  hc.executable_dir = ExecutableDir();
  hc.interval = opts_.heartbeat_interval;
  hc.nudge_delay = opts_.heartbeat_nudge_delay;
  hc.send = [appliance = appliance_, uuid = agent_uuid_](const base::Context& ctx,
                                                         const models::AgentStatusPayload& payload) {
    return appliance->PostAgentStatus(ctx, uuid, payload);
  };
  // Weak: the heartbeat belongs to the agent and must not keep it alive.
  std::weak_ptr<const Agent> weak = weak_from_this();
  hc.websocket_stats = [weak]() -> std::optional<models::WebSocketConnectionStats> {
    auto self = weak.lock();
    return self ? self->WebSocketStats() : std::nullopt;
  };
  hc.ipc_router_stats = [weak]() -> std::optional<models::IPCRouterStats> {
    auto self = weak.lock();
    return self ? self->RouterStats() : std::nullopt;
  };
  hc.tunnel_snapshot = [weak] {
    auto self = weak.lock();
    return self ? self->TunnelSnapshot() : PersistentTunnelSnapshot{};
  };
  hc.registry = std::make_shared<RegistrySubprocesses>(registry_);
  hc.resource_control_available = false;
  hc.resource_control_reason = std::string(kResourceControlReason);
  hc.system_services.parse_version_output = ParseVersionOutput;
  return NewHeartbeat(std::move(hc));
}

void Agent::ConnectComponentActions() {
  if (!websocket_ || !registry_) return;
  websocket_->SetComponentActionHandler(registry_);
  // Weak: the link belongs to the agent and must not keep it alive.
  websocket_->SetAgentRestartHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->RequestRestart();
  });
  logger::Debugf("component actions go to the component registry");
}

}  // namespace agent
