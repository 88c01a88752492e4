#include "agent/agent.h"

#include <filesystem>
#include <system_error>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/logging.h"
#include "agent/settings.h"
#include "base/file.h"
#include "base/path.h"
#include "base/task.h"
#include "bootstrap/bootstrap.h"
#include "httpclient/httpclient.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "procrun/pidguard.h"

namespace agent {
namespace {

constexpr std::string_view kComponent = logger::kAgentComponentName;

sentry::Tags StepTags(std::string_view step) {
  return {{sentry::kTagComponent, std::string(kComponent)}, {sentry::kTagStep, std::string(step)}};
}

// Waits for the next tick of a ticker that started at `*next - period`, for
// `signal` (when not null) or for the end of `ctx`. Returns false when the
// context ended; on a tick the ticker moves on by one period.
bool WaitTick(const base::Context& ctx, base::Signal* signal, std::chrono::steady_clock::time_point* next,
              std::chrono::nanoseconds period, bool* by_signal) {
  for (;;) {
    if (ctx.Done()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= *next) {
      *next += period;
      if (*next <= now) *next = now + period;  // ticks missed by a slow pass are dropped
      *by_signal = false;
      return true;
    }
    auto wait = *next - now;
    if (signal != nullptr) {
      if (signal->Wait(ctx, wait)) {
        *by_signal = true;
        return !ctx.Done();
      }
    } else {
      ctx.WaitFor(wait);
    }
  }
}

}  // namespace

bool TunnelStateTakesToken(std::string_view state) {
  return state == "connected" || state == "reconnecting" || state == "throttled";
}

base::Result<std::shared_ptr<Agent>> Agent::New(std::string config_path, std::string version, std::string build_id,
                                                bool debug, bool one_shot, bool skip_health_task,
                                                AgentOptions options) {
  return std::shared_ptr<Agent>(new Agent(std::move(config_path), std::move(version), std::move(build_id), debug,
                                          one_shot, skip_health_task, std::move(options)));
}

Agent::Agent(std::string config_path, std::string version, std::string build_id, bool debug, bool one_shot,
             bool skip_health_task, AgentOptions options)
    : opts_(std::move(options)),
      version_(std::move(version)),
      build_id_(std::move(build_id)),
      debug_(debug),
      one_shot_(one_shot),
      skip_health_task_(skip_health_task),
      manager_(config_path.empty() ? config::DefaultConfigPath() : std::move(config_path)),
      platform_(opts_.platform ? opts_.platform : std::make_shared<platform::WindowsPlatform>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  std::tie(restart_ctx_, request_restart_) = base::WithCancel(base::Context::Background());
}

Agent::~Agent() {
  cancel_();
  request_restart_();
}

void Agent::Report(const base::Error& err, const sentry::Tags& tags) const {
  if (opts_.report_error) {
    opts_.report_error(err, tags);
  } else {
    sentry::CaptureError(err, tags);
  }
}

// --- Initialisation ----------------------------------------------------------

base::Status Agent::Initialize() {
  // 1. The process logger, with the same settings as the process start.
  if (auto st = logger::Install(LoggerConfig(debug_)); !st) {
    // Without a logger the error would be shown nowhere.
    std::string line = fmt::format("{}: cannot replace the process logger: {}\n", kComponent, st.error());
    (void)base::WriteAll(1, line);
    return base::FailWrap(st.error(), "replace the process logger");
  }
  logger::Infof("initialising the agent");

  // 3. Configuration.
  auto cfg = manager_.Load();
  if (!cfg) return base::FailWrap(cfg.error(), "load the configuration");
  config_ = *cfg;

  // 4. Proxy for every HTTP client built from now on.
  httpclient::SetProxy(config_.proxy);

  // 5. Built-in CA file.
  if (auto st = httpclient::InstallEmbeddedCA(); !st) {
    logger::Warnf("cannot install the CA certificate file: {}", st.error());
    Report(st.error(), StepTags("install_ca"));
  }

  // 6. Stale component PID files. The run directory holds them and the
  // agent-state file; it is private to the agent's user.
  if (auto st = base::MakeDirs(paths::RunDir(), 0700); !st) {
    logger::Warnf("cannot create the run directory {}: {}", paths::RunDir(), st.error());
  }
  {
    ProcessLogger log;
    procrun::CleanupStalePIDFiles(paths::RunDir(), log);
  }

  // 7. Clean-up of the retired component.
  if (opts_.hooks.startup_cleanup) {
    opts_.hooks.startup_cleanup(*this);
  } else {
    logger::Debugf("start-up clean-up is not part of this build");
  }

  // 8. Update channel and updates address.
  Resolved channel = ResolveUpdateChannel(config_.update_channel);
  channel_ = channel.value;
  logger::Infof("update channel {} (from the {})", channel_, channel.source);
  auto updates = ResolveUpdatesURL();
  if (!updates) return base::FailWrap(updates.error(), "resolve the updates address");
  updates_url_ = updates->value;
  logger::Infof("updates address {} (from the {})", updates_url_, updates->source);

  // 9. Dependencies.
  auto deps = bootstrap::NewForAgent(platform_, version_, build_id_, config_.api, config_.key, config_.proxy, debug_);
  if (!deps) {
    Report(deps.error(), StepTags("bootstrap"));
    return base::FailWrap(deps.error(), "bootstrap the agent's dependencies");
  }
  agent_uuid_ = deps->uuid;
  bios_uuid_ = deps->bios_uuid;

  // 10. Appliance client.
  if (opts_.appliance) {
    appliance_ = opts_.appliance;
  } else if (deps->client) {
    appliance_ = std::make_shared<RestAppliance>(deps->client);
  }

  // 11. Agent-UUID file.
  WriteUUIDFile(agent_uuid_);

  // 12. Package manager for the platform.
  if (auto* with_pm = dynamic_cast<platform::PlatformWithPackageManager*>(platform_.get());
      with_pm != nullptr && deps->pkg_manager) {
    with_pm->SetPackageManager(deps->pkg_manager);
  }

  // 13. Gateway client.
  if (EnvFlagEnabled()) {
    if (opts_.hooks.setup_gateway_client) {
      if (auto st = opts_.hooks.setup_gateway_client(*this); !st) {
        logger::Warnf("cannot create the gateway client: {}", st.error());
      } else {
        logger::Warnf("gateway polling is on");
      }
    } else {
      logger::Warnf("gateway polling is on, but the gateway client is not part of this build");
    }
  } else {
    logger::Debugf("gateway polling is off");
  }

  // 14. Metrics collector.
  collector_ = std::make_shared<metrics::Collector>(platform_);

  // 15. Session handler.
  if (opts_.hooks.setup_session_handler) {
    if (auto st = opts_.hooks.setup_session_handler(*this); !st) {
      return base::FailWrap(st.error(), "create the session handler");
    }
  } else {
    logger::Warnf("the remote-session handler is not part of this build");
  }

  // 16. Communication wiring.
  logger::Debugf("setting up communications");
  if (opts_.hooks.setup_communications) {
    if (auto st = opts_.hooks.setup_communications(*this); !st) {
      logger::Warnf("communication setup failed: {}", st.error());
      Report(st.error(), StepTags("setup_communications"));
    }
  } else {
    logger::Warnf("the WebSocket client, pipe server and router are not part of this build");
  }

  // 17. Health-check task.
  if (!skip_health_task_) {
    if (auto st = platform_->SetupHealthCheckTask(config_.api); !st) {
      logger::Warnf("cannot set up the health-check task: {}", st.error());
    } else {
      logger::Debugf("health-check task set up");
    }
  } else {
    logger::Debugf("health-check task skipped");
  }

  // 18. Components directory.
  components_dir_ = EnsureDirectory(ExecutableDir());

  // 19. Resource control is not available on this platform.
  {
    base::Error reason("process resource control (cgroups) is not available on this platform");
    logger::Warnf("{}", reason);
    sentry::Tags tags = StepTags("resource_control");
    tags["platform"] = "windows";
    tags["feature"] = "cgroups";
    Report(reason, tags);
  }

  // 20-21. Registry and components.
  registry_ = std::make_unique<ComponentRegistry>();
  if (!updates_url_.empty() && !channel_.empty()) {
    ComponentConfig cc;
    cc.agent_uuid = agent_uuid_;
    cc.appliance_url = config_.api;
    cc.agent_key = config_.key;
    cc.proxy_url = config_.proxy;
    cc.data_dir = platform_->GetDataPath();
    cc.etc_dir = platform_->GetConfigPath();
    cc.components_dir = components_dir_;
    cc.updates_base_url = updates_url_;
    cc.channel = channel_;
    cc.debug_mode = debug_;
    if (opts_.hooks.create_components) {
      opts_.hooks.create_components(*this, *registry_, cc);
    } else {
      logger::Infof("the component kinds are not part of this build; no component is supervised");
    }
  }

  logger::Infof("agent initialised; agent UUID {}", agent_uuid_);
  return base::Ok();
}

base::Status Agent::GenerateSampleConfig() {
  QV_CHECK_CTX(manager_.GenerateSample(), "write the sample configuration");
  return base::Ok();
}

base::Status Agent::PrintSystemInfo() { return base::Fail("the system inventory is not available in this build"); }

base::Status Agent::CheckConnection() { return base::Fail("the connection test is not available in this build"); }

// --- Files ---------------------------------------------------------------------

std::string Agent::VersionFilePath() const {
  return base::JoinPath({platform_->GetDataPath(), paths::kVersionFileName});
}

void Agent::WriteVersionFile() const {
  const std::string dir = platform_->GetDataPath();
  if (!base::MakeDirs(dir, 0755)) return;
  (void)base::WriteFileAtomic(VersionFilePath(), fmt::format("{} ({})\n", version_, build_id_), 0644);
}

void Agent::WriteUUIDFile(const std::string& uuid) const {
  const std::string path = paths::UUIDFile();
  const std::string dir = base::Dir(path);
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    logger::Warnf("cannot create the directory {} of the agent-UUID file: {}", dir, st.error());
    return;
  }
  if (auto st = base::WriteFileAtomic(path, uuid + "\n", 0644); !st) {
    logger::Warnf("cannot write the agent-UUID file {}: {}", path, st.error());
    return;
  }
  logger::Infof("agent UUID written to {}", path);
}

void Agent::RemoveUUIDFile() const {
  const std::string path = paths::UUIDFile();
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a missing file is no error
  if (ec) logger::Warnf("cannot remove the agent-UUID file {}: {}", path, ec.message());
}

std::optional<models::AgentState> Agent::LoadAgentState() const {
  auto text = base::ReadFile(paths::StateFile(), 1 << 20);
  if (!text) return std::nullopt;
  auto state = models::ParseAgentState(*text);
  if (!state) return std::nullopt;
  return *state;
}

void Agent::SaveAgentState(const models::AgentState& state) const {
  // Others read the file: it is replaced whole, never seen half written.
  if (auto st = base::WriteFileAtomic(paths::StateFile(), models::EncodeAgentState(state), 0644); !st) {
    logger::Warnf("cannot write the agent-state file: {}", st.error());
  }
}

// --- State ------------------------------------------------------------------

std::shared_ptr<const models::ServerConfig> Agent::ServerConfig() const {
  std::shared_lock lk(server_config_mu_);
  return server_config_;
}

std::shared_ptr<quorvel::Client> Agent::ApplianceClient() const {
  if (auto rest = std::dynamic_pointer_cast<RestAppliance>(appliance_)) return rest->Client();
  return nullptr;
}

void Agent::RequestTunnelRefresh() {
  std::lock_guard lk(tunnel_mu_);
  tunnel_refresh_ = true;
  ++tunnel_refresh_gen_;
}

bool Agent::TunnelRefreshPending() const {
  std::lock_guard lk(tunnel_mu_);
  return tunnel_refresh_;
}

void Agent::SetTunnelState(std::string state) {
  std::unique_lock lk(tunnel_state_mu_);
  tunnel_state_ = std::move(state);
}

std::string Agent::TunnelState() const {
  std::shared_lock lk(tunnel_state_mu_);
  return tunnel_state_;
}

void Agent::SetCommunications(std::shared_ptr<Closable> websocket, std::shared_ptr<Closable> router,
                              std::shared_ptr<Closable> pipe_server) {
  std::lock_guard lk(services_mu_);
  websocket_ = std::move(websocket);
  router_ = std::move(router);
  pipe_server_ = std::move(pipe_server);
}

base::Status Agent::SyncState(const base::Context& ctx) {
  logger::Debugf("syncing state with the appliance");
  auto uuid = platform_->GetUUID(base::Context::Background());
  if (!uuid) {
    logger::Errorf("state sync: no agent UUID: {}", uuid.error());
    return base::FailWrap(uuid.error(), "state sync: agent UUID");
  }
  if (!appliance_) return base::Fail("state sync: no appliance client");

  bool marker = false;
  std::uint64_t marker_gen = 0;
  {
    std::lock_guard lk(tunnel_mu_);
    marker = tunnel_refresh_;
    marker_gen = tunnel_refresh_gen_;
  }
  logger::Debugf("fetching the server configuration of agent {}", *uuid);
  auto fetched = appliance_->FetchServerConfig(ctx, *uuid, marker);
  if (!fetched) {
    models::AgentState state{*uuid, "", std::string(models::kReportModeFallback)};
    if (auto prev = LoadAgentState(); prev && prev->uuid == *uuid) state.tenant_uuid = prev->tenant_uuid;
    SaveAgentState(state);
    logger::Errorf("fetching the server configuration failed: {}", fetched.error());
    return base::FailWrap(fetched.error(), "fetch the server configuration");
  }

  SaveAgentState({*uuid, fetched->tenant_uuid, std::string(models::kReportModeNormal)});
  auto held = std::make_shared<const models::ServerConfig>(std::move(*fetched));
  {
    std::unique_lock lk(server_config_mu_);
    server_config_ = held;
  }
  logger::Debugf("server configuration: monitoring {}, topology discovery {}, process tracking {}, report interval {}",
                 held->monitoring_enabled, held->topology_discovery_enabled, held->process_tracking_enabled,
                 held->report_interval);
  {
    // Clears only the request this fetch carried: one raised meanwhile stays.
    std::lock_guard lk(tunnel_mu_);
    if (tunnel_refresh_gen_ == marker_gen) tunnel_refresh_ = false;
  }
  if (!held->tunnel_token.empty() && TunnelStateTakesToken(TunnelState())) {
    if (opts_.hooks.send_tunnel_token) {
      opts_.hooks.send_tunnel_token(*this, held->tunnel_token);
    } else {
      logger::Debugf("tunnel notices are not part of this build");
    }
  }
  status_now_.Raise();
  logger::Debugf("state sync done");
  return base::Ok();
}

void Agent::ReconcileComponents(const base::Context& ctx) {
  auto server_config = ServerConfig();
  if (!registry_) return;
  if (auto st = registry_->ReconcileAll(ctx, server_config); !st) {
    logger::Warnf("reconciling the components: {}", st.error());
  }
  std::shared_ptr<Heartbeat> hb;
  {
    std::lock_guard lk(services_mu_);
    hb = heartbeat_;
  }
  if (hb) hb->Nudge();
}

// --- Run -----------------------------------------------------------------------

base::Status Agent::Run() {
  if (one_shot_) {
    logger::Infof("one-shot run");
    if (!opts_.hooks.one_shot) return base::Fail("the one-shot run is not available in this build");
    return opts_.hooks.one_shot(*this, ctx_);
  }

  // The bring-up (start delay, first sync and reconcile, heartbeat) counts
  // like a loop: a stop that comes meanwhile waits for it, so nothing it
  // starts outlives the stop.
  {
    std::lock_guard lk(loops_mu_);
    if (ctx_.Done()) return base::Ok();
    loops_.Add(1);
  }
  struct BringUp {
    base::WaitGroup& wg;
    bool done = false;
    void End() {
      if (!done) wg.Done();
      done = true;
    }
    ~BringUp() { End(); }
  } bring_up{loops_};

  WriteVersionFile();
  logger::Infof("report interval {} s", config_.interval);

  if (!debug_ && opts_.max_start_delay_units > 0) {
    int units = 0;
    if (opts_.draw_start_delay) {
      units = opts_.draw_start_delay(opts_.max_start_delay_units);
    } else {
      std::random_device rd;
      units = std::uniform_int_distribution<int>(0, opts_.max_start_delay_units)(rd);
    }
    logger::Infof("waiting {} s before the first sync", units * opts_.start_delay_unit.count() / 1e9);
    if (!base::SleepFor(ctx_, units * opts_.start_delay_unit)) return base::Ok();
  }
  if (ctx_.Done()) return base::Ok();

  {
    auto [sync_ctx, cancel] = base::WithTimeout(ctx_, opts_.sync_timeout);
    if (auto st = SyncState(sync_ctx); !st) logger::Warnf("first state sync failed: {}", st.error());
    cancel();
  }
  ReconcileComponents(ctx_);
  StartHeartbeat();

  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(loops_mu_);
    if (ctx_.Done()) return base::Ok();
    struct Loop {
      const char* name;
      void (Agent::*fn)(const base::Context&);
    } loops[] = {{"state-sync", &Agent::StateSyncLoop},
                 {"reconcile", &Agent::ReconcileLoop},
                 {"conn-status", &Agent::ConnectionStatusLoop},
                 {"report", &Agent::ReportLoop}};
    for (const auto& l : loops) {
      loops_.Add(1);
      tasks.push_back(base::StartTask(l.name, [this, l] { RunLoop(l.name, l.fn); }));
    }
  }
  bring_up.End();
  loops_.Wait();
  for (auto& t : tasks) t.join();
  return base::Ok();
}

void Agent::RunLoop(const char* name, void (Agent::*loop)(const base::Context&)) {
  // An exception is reported by the process-wide panic handler; the loop
  // then ends for the rest of the run while the others go on.
  base::RunGuarded(std::string("loop ") + name, [&] { (this->*loop)(ctx_); });
  loops_.Done();
}

void Agent::StartHeartbeat() {
  if (!appliance_ || ctx_.Done()) return;
  if (!opts_.hooks.make_heartbeat) {
    logger::Debugf("the status heartbeat is not part of this build");
    return;
  }
  auto hb = opts_.hooks.make_heartbeat(*this);
  if (!hb) return;
  {
    std::lock_guard lk(services_mu_);
    heartbeat_ = hb;
  }
  hb->Start();
}

void Agent::StateSyncLoop(const base::Context& ctx) {
  int failures = 0;
  auto next = std::chrono::steady_clock::now() + opts_.state_sync_period;
  bool by_signal = false;
  while (WaitTick(ctx, &sync_now_, &next, opts_.state_sync_period, &by_signal)) {
    if (by_signal) logger::Infof("state sync requested");
    auto [sync_ctx, cancel] = base::WithTimeout(ctx, opts_.sync_timeout);
    auto st = SyncState(sync_ctx);
    cancel();
    if (st) {
      if (failures > 0) logger::Infof("state sync works again after {} failures", failures);
      failures = 0;
      continue;
    }
    ++failures;
    logger::Warnf("state sync failed ({} in a row): {}", failures, st.error());
    if (failures % 5 == 0) {
      const bool reachable = appliance_ && appliance_->Ping(ctx);
      Report(st.error(), {{sentry::kTagComponent, kComponentStateSync},
                          {sentry::kTagStep, "sync_state"},
                          {sentry::kTagFailureCount, std::to_string(failures)},
                          {kTagReachability, reachable ? kReachable : kUnreachable}});
    }
  }
}

void Agent::ReconcileLoop(const base::Context& ctx) {
  int failures = 0;
  auto next = std::chrono::steady_clock::now() + opts_.reconcile_period;
  bool by_signal = false;
  while (WaitTick(ctx, nullptr, &next, opts_.reconcile_period, &by_signal)) {
    auto [pass_ctx, cancel] = base::WithTimeout(ctx, opts_.reconcile_timeout);
    ReconcileComponents(pass_ctx);
    auto err = pass_ctx.Err();
    cancel();
    if (!err) {
      if (failures > 0) logger::Infof("reconciling works again after {} failures", failures);
      failures = 0;
      continue;
    }
    ++failures;
    logger::Warnf("reconcile pass did not finish in time ({} in a row)", failures);
    if (failures == 5) {
      Report(base::Error::Wrap(*err, fmt::format("reconcile overran {} times in a row", failures)),
             {{sentry::kTagComponent, kComponentReconcile},
              {sentry::kTagStep, "reconcile_components"},
              {sentry::kTagFailureCount, std::to_string(failures)}});
    }
  }
}

void Agent::ConnectionStatusLoop(const base::Context& ctx) {
  auto next = std::chrono::steady_clock::now() + opts_.connection_status_period;
  bool by_signal = false;
  while (WaitTick(ctx, &status_now_, &next, opts_.connection_status_period, &by_signal)) {
    if (opts_.hooks.connection_status_pass) opts_.hooks.connection_status_pass(*this, ctx);
  }
}

void Agent::ReportLoop(const base::Context& ctx) {
  std::chrono::nanoseconds interval =
      opts_.report_interval.count() > 0 ? opts_.report_interval : std::chrono::seconds(config_.interval);
  if (interval.count() <= 0) interval = std::chrono::seconds(config::kMinInterval);
  int failures = 0;
  while (!ctx.Done()) {
    base::Status st = base::Ok();
    if (opts_.hooks.report_pass) st = opts_.hooks.report_pass(*this, ctx);
    if (!st) {
      ++failures;
      if (failures >= 3) {
        logger::Warnf("reporting failed {} times in a row: {}", failures, st.error());
        Report(st.error(), {{sentry::kTagComponent, std::string(kComponent)},
                            {sentry::kTagStep, "report_cycle"},
                            {sentry::kTagFailureCount, std::to_string(failures)}});
      }
    } else {
      if (failures > 0) logger::Infof("reporting works again after {} failures", failures);
      failures = 0;
    }
    std::chrono::nanoseconds wait = interval;
    if (failures > 0) wait = std::min(interval * (1 << std::min(failures - 1, 4)), opts_.max_report_wait);
    if (!base::SleepFor(ctx, wait)) return;
  }
}

// --- Stop ----------------------------------------------------------------------

void Agent::RequestRestart() { request_restart_(); }

Agent::Services Agent::EndLoops() {
  cancel_();
  { std::lock_guard lk(loops_mu_); }  // a run starting its loops has finished adding them
  loops_.Wait();
  std::lock_guard lk(services_mu_);
  return {websocket_, router_, pipe_server_, heartbeat_};
}

void Agent::Stop() {
  logger::Infof("stopping the agent");
  auto [ws, router, pipe, hb] = EndLoops();
  if (ws) {
    if (auto st = ws->Close(); !st) logger::Warnf("closing the WebSocket client: {}", st.error());
  }
  if (router) {
    logger::Infof("stopping the message router");
    (void)router->Close();
  }
  if (pipe) {
    logger::Infof("stopping the pipe server");
    if (auto st = pipe->Close(); !st) logger::Warnf("stopping the pipe server: {}", st.error());
  }
  if (registry_) {
    logger::Infof("stopping the components");
    registry_->StopAll();
  }
  if (hb) {
    logger::Infof("stopping the heartbeat");
    hb->Stop();
  }
  RemoveUUIDFile();
  logger::Close();
}

void Agent::StopServicesWithoutComponents() {
  auto [ws, router, pipe, hb] = EndLoops();
  if (hb) hb->Stop();
  if (ws) (void)ws->Close();
  if (router) (void)router->Close();
  if (pipe) (void)pipe->Close();
}

void Agent::StopWithoutComponents() {
  logger::Infof("stopping the agent's services; the components keep running");
  auto done = std::make_shared<base::Signal>();
  // The task owns the agent: after the bound it may go on safely.
  base::StartDetachedTask("stop-services", [self = shared_from_this(), done] {
    self->StopServicesWithoutComponents();
    done->Raise();
  });
  if (done->Wait(base::Context::Background(), opts_.stop_without_components_timeout)) {
    logger::Infof("the agent's services are stopped");
  } else {
    base::Error err(fmt::format("stopping the agent's services timed out after {} s",
                                std::chrono::duration<double>(opts_.stop_without_components_timeout).count()));
    logger::Warnf("{}", err);
    Report(err, StepTags("stop_without_components"));
  }
  logger::Close();
}

}  // namespace agent
