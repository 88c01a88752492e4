#pragma once
// The agent object: the root of the process. It owns the platform facade,
// the configuration and its manager, the appliance client, the component
// registry, the communication objects and the heartbeat, and runs the
// agent's loops on one cancellable context.
//
// Life: New (memory only) -> Initialize (files, network, other processes,
// in a fixed order) -> Run on a task of its own -> Stop or
// StopWithoutComponents, exactly one of them, once. Keep the agent in a
// shared_ptr: the bounded stops hand ownership to their tasks, so a stop
// that outlives its bound never touches a destroyed agent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/component.h"
#include "agent/heartbeat.h"
#include "agent/pieces.h"
#include "agent/registry.h"
#include "agent/services.h"
#include "agent/tunnel_supervision.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "metrics/collector.h"
#include "models/agent_state.h"
#include "models/config.h"
#include "models/server_config.h"
#include "models/system_info.h"
#include "platform/platform.h"
#include "sentry/sentry.h"
#include "vesk/session_message.h"

namespace agent {

class Agent;

using ErrorReporter = std::function<void(const base::Error&, const sentry::Tags&)>;

// Periods, bounds and stand-ins. The defaults are the agent's; tests shorten them.
struct AgentOptions {
  std::chrono::nanoseconds state_sync_period = std::chrono::seconds(60);
  std::chrono::nanoseconds sync_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds reconcile_period = std::chrono::seconds(30);
  std::chrono::nanoseconds reconcile_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds connection_status_period = std::chrono::seconds(15);
  // Report interval; zero: the configuration's "interval" in seconds.
  std::chrono::nanoseconds report_interval{0};
  std::chrono::nanoseconds max_report_wait = std::chrono::seconds(3600);
  // Between reporting passes: how often a pending wake-up of the WebSocket
  // link is looked for while it is connected and while it is not, how often
  // the gateway is asked at most, and how long one such check may take.
  std::chrono::nanoseconds wake_check_connected = std::chrono::milliseconds(500);
  std::chrono::nanoseconds wake_check_disconnected = std::chrono::seconds(5);
  std::chrono::nanoseconds gateway_poll_period = std::chrono::seconds(30);
  std::chrono::nanoseconds gateway_check_timeout = std::chrono::seconds(5);
  // The waits of the persistent tunnel's supervision.
  TunnelTimings tunnel_timings;
  // The time of the tunnel supervision; null: the system clock.
  const base::Clock* clock = nullptr;
  // Outside debug mode the run first waits a whole number of units drawn
  // uniformly from 0 to max_start_delay_units.
  int max_start_delay_units = 14;
  std::chrono::nanoseconds start_delay_unit = std::chrono::seconds(1);
  // Draws the start delay in units from 0 to the given maximum; null: uniform random.
  std::function<int(int max_units)> draw_start_delay;
  std::chrono::nanoseconds stop_without_components_timeout = std::chrono::seconds(30);
  // How long the connection test waits for the appliance's answer, and how
  // long the reporter's one-shot run may take.
  std::chrono::nanoseconds connection_test_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds one_shot_deadline = std::chrono::seconds(300);
  // Waits before the second and third attempt to start the pipe server.
  std::vector<std::chrono::nanoseconds> pipe_start_retry_waits = {std::chrono::seconds(2), std::chrono::seconds(5)};
  // A refused second registration on the pipe: how long the component may
  // take to say whether it is safe to restart, and how long ending the
  // chosen process tree may take.
  std::chrono::nanoseconds duplicate_safe_check_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds duplicate_kill_bound = std::chrono::seconds(10);
  // The status heartbeat's period (zero: its default, 300 s) and how long
  // after a reconcile pass its nudged report follows.
  std::chrono::nanoseconds heartbeat_interval{0};
  std::chrono::nanoseconds heartbeat_nudge_delay = std::chrono::seconds(20);
  // The WebSocket link's first wait between dials (zero or less: its
  // default, 5 s).
  std::chrono::nanoseconds websocket_reconnect_delay{0};
  // The components directory; empty: beside the agent's executable.
  std::string components_dir;
  // Waits and limits of every component's supervision (an empty strays
  // directory: ComponentStraysDir()).
  ComponentTuning component_tuning;

  // Null: a platform::WindowsPlatform.
  std::shared_ptr<platform::Platform> platform;
  // Null: the REST client that the bootstrap builds.
  std::shared_ptr<ApplianceAPI> appliance;
  // Null: sentry::CaptureError.
  ErrorReporter report_error;
  // Stand-ins for the pieces the agent is composed of.
  Pieces pieces;
};

// Tag values of the loops' error reports.
inline constexpr char kTagReachability[] = "appliance_reachable";
inline constexpr char kReachable[] = "reachable";
inline constexpr char kUnreachable[] = "unreachable";
inline constexpr char kComponentStateSync[] = "state_sync";
inline constexpr char kComponentReconcile[] = "reconcile";
inline constexpr char kComponentReport[] = "report";

// How the last wait between reporting passes ended early.
inline constexpr std::string_view kWakeReasonWebSocket = "websocket_vesk";
inline constexpr std::string_view kWakeReasonGateway = "gateway_poll";
// The pipe message that tells the actions component to look for work.
inline constexpr std::string_view kTypeCheckActions = "check_actions";
// The wait after n failed reporting passes in a row doubles up to 2^4 times
// the interval.
inline constexpr int kMaxReportBackoffExponent = 4;

// The wait before the next reporting pass after `failures` failed passes in
// a row: the interval, doubled per failure after the first up to 16 times
// the interval, and never more than `longest`.
std::chrono::nanoseconds ReportWait(std::chrono::nanoseconds interval, int failures, std::chrono::nanoseconds longest);

// True for a UUID text (8-4-4-4-12 hexadecimal digits, either case): the
// only tenant identifier the agent-state file keeps.
bool IsTenantUUID(std::string_view text);

// Tunnel states in which a new tunnel token is passed on.
bool TunnelStateTakesToken(std::string_view state);

class Agent : public std::enable_shared_from_this<Agent>, public RouterEvents {
 public:
  // Builds the agent in memory; the only file-system access is the default
  // configuration path when `config_path` is empty. Never fails in practice.
  static base::Result<std::shared_ptr<Agent>> New(std::string config_path, std::string version, std::string build_id,
                                                  bool debug, bool one_shot, bool skip_health_task,
                                                  AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Loads the configuration and builds everything the run needs. Fails on
  // the fatal steps (logger, configuration, updates address, bootstrap).
  // Call once, before Run, on the main thread.
  base::Status Initialize();

  // The agent's main body. One-shot mode: the one-shot task's result.
  // Otherwise: version file, start delay, first sync, first reconcile,
  // heartbeat, then the four loops until the agent context ends; success.
  base::Status Run();

  // Full stop: loops, communication objects, components, heartbeat, the
  // agent-UUID file, the logger. No bound of its own.
  void Stop();
  // Stops the agent's own services but leaves the component processes
  // running and the agent-UUID file in place; bounded by
  // stop_without_components_timeout. Closes the logger.
  void StopWithoutComponents();

  // Asks the process to restart; only the first call has an effect.
  void RequestRestart();
  // A context that ends once a restart was requested.
  base::Context RestartRequested() const { return restart_ctx_; }

  // Creates the sample configuration; fails, writing nothing, when a file
  // is at the configuration path.
  base::Status GenerateSampleConfig();
  base::Status PrintSystemInfo();
  // Loads the configuration and asks the appliance once whether it is
  // reachable; fails when the file is missing or invalid, or it is not.
  base::Status CheckConnection();

  // One state sync (the caller sets the deadline).
  base::Status SyncState(const base::Context& ctx);
  // One reconcile pass of every component.
  void ReconcileComponents(const base::Context& ctx);
  std::optional<models::AgentState> LoadAgentState() const;
  void SaveAgentState(const models::AgentState& state) const;
  void WriteUUIDFile(const std::string& uuid) const;
  void RemoveUUIDFile() const;

  // An immediate state sync.
  void RequestSync() { sync_now_.Raise(); }
  // An immediate connection-status pass.
  void RequestStatusPass() { status_now_.Raise(); }
  // Asks the next fetches to carry the tunnel-refresh marker until one succeeds.
  void RequestTunnelRefresh();
  bool TunnelRefreshPending() const;
  void SetTunnelState(std::string state);
  std::string TunnelState() const;
  // The tunnel state and the jump proxy the tunnels component last reported
  // (what the status heartbeat shows).
  PersistentTunnelSnapshot TunnelSnapshot() const;
  // The message router's reports: the tunnels component's tunnel state (and
  // the jump proxy it is connected to, when it is), its need of a jump
  // proxy, and a component (its executable name) registered on the pipe
  // (RouterEvents; on the reporting component's pipe task).
  void HandleTunnelState(const std::string& state, const std::string& jump_proxy_url) override;
  void HandleJumpProxyRequest(const std::string& required_jump_proxy_url) override;
  void HandleComponentRegistered(const std::string& component) override;
  // One pass of the tunnel supervision (the connection-status loop's pass):
  // configures the tunnels component again or tells it to stop, as
  // DecideTunnelAction says. Does nothing without a server configuration.
  void SuperviseTunnel();

  // The session callback: a verified remote-session request, whose target
  // goes to the tunnels component over the pipe (held by the router while
  // that component is not connected). Fails, sending nothing, for a request
  // without session ID, target ID or protocol, with a TTL of 0 or less,
  // expired, with a session ID or jump-proxy address the tunnels component
  // cannot take, in shell mode without credentials; and when the tunnels
  // component is not running or there is no pipe.
  base::Status HandleSessionRequest(const vesk::SessionMessage& message);

  // The communication objects; each may be null (not built, or failed to
  // start). Fixed once Initialize has returned.
  const std::shared_ptr<WebSocketLink>& WebSocket() const { return websocket_; }
  const std::shared_ptr<MessageRouter>& Router() const { return router_; }
  const std::shared_ptr<PipeServer>& Pipe() const { return pipe_server_; }
  // The pipe server in its health-checker role, or null without one.
  std::shared_ptr<HealthChecker> PipeHealthChecker() const { return pipe_server_; }
  // The gateway client (only while the gateway switch is on), or null.
  const std::shared_ptr<GatewayClient>& Gateway() const { return gateway_; }
  const std::shared_ptr<SessionHandler>& Sessions() const { return session_handler_; }
  // The statistics the status heartbeat reports; nullopt without the object.
  std::optional<models::WebSocketConnectionStats> WebSocketStats() const;
  std::optional<models::IPCRouterStats> RouterStats() const;

  std::shared_ptr<const models::ServerConfig> ServerConfig() const;
  const models::Config& Config() const { return config_; }
  const std::string& ConfigPath() const { return manager_.ConfigPath(); }
  const std::shared_ptr<platform::Platform>& Platform() const { return platform_; }
  const std::shared_ptr<ApplianceAPI>& Appliance() const { return appliance_; }
  // The REST client when the appliance is reached through it, else null.
  std::shared_ptr<quorvel::Client> ApplianceClient() const;
  ComponentRegistry* Registry() const { return registry_.get(); }
  const std::shared_ptr<ComponentRegistry>& RegistryPtr() const { return registry_; }
  const std::shared_ptr<metrics::Collector>& MetricsCollector() const { return collector_; }
  const std::string& AgentUUID() const { return agent_uuid_; }
  const std::string& BiosUUID() const { return bios_uuid_; }
  const std::string& UpdateChannel() const { return channel_; }
  const std::string& UpdatesURL() const { return updates_url_; }
  const std::string& ComponentsDir() const { return components_dir_; }
  const std::string& Version() const { return version_; }
  const std::string& BuildID() const { return build_id_; }
  bool Debug() const { return debug_; }
  bool OneShot() const { return one_shot_; }
  // <data dir>/version.
  std::string VersionFilePath() const;

 private:
  Agent(std::string config_path, std::string version, std::string build_id, bool debug, bool one_shot,
        bool skip_health_task, AgentOptions options);

  void Report(const base::Error& err, const sentry::Tags& tags) const;
  // The system inventory (system_report.cpp): the configuration read as it
  // is and the package manager wired, the collection, the text report.
  void PrepareInventory();
  base::Result<models::SystemInfo> CollectSystemInfo();
  std::vector<models::NetworkInterface> SelectReportInterfaces(const std::vector<models::NetworkInterface>& in) const;
  void PrintSystemReport(const models::SystemInfo& info) const;
  // The composition root's steps (agent_init.cpp) and the communication
  // wiring (wiring.cpp).
  void BuildStartupCleanup();
  void BuildGatewayClient();
  base::Status BuildSessionHandler();
  void CreateComponents(const ComponentConfig& config);
  void ConnectComponentActions();
  base::Status SetupCommunications();
  base::Status SetupPipeServer();
  // A second registration under `name` was refused: ends the registered
  // process or the newcomer, but only a process of the component's own
  // executable.
  void HandleDuplicateRegistration(const std::string& name, std::int64_t existing_pid, std::int64_t new_pid);
  base::Status SendSessionTarget(const vesk::SessionMessage& message);
  base::Result<std::string> BuildWebSocketURL() const;
  void WriteVersionFile() const;
  void StartHeartbeat();
  // The status heartbeat (the stand-in of AgentOptions::pieces when given).
  std::shared_ptr<Heartbeat> BuildHeartbeat();
  void RunLoop(const char* name, void (Agent::*loop)(const base::Context&));
  void StateSyncLoop(const base::Context& ctx);
  void ReconcileLoop(const base::Context& ctx);
  void ConnectionStatusLoop(const base::Context& ctx);
  void ReportLoop(const base::Context& ctx);
  // The tunnel notices (tunnel_supervision.cpp): through the router, else
  // the pipe server. The configure notice fails without either.
  TunnelTime TunnelNow() const;
  base::Status SendTunnelNotice(std::string_view type, base::RawJson data);
  base::Status SendTunnelConfig(const std::string& agent_uuid, const models::ServerConfig& cfg);
  void SendTunnelStop();
  void SendTunnelToken(const std::string& token);
  // The reporting loop's own pass and wait (report_loop.cpp).
  base::Status RunReportCycle(const base::Context& ctx);
  void NotifyActions();
  base::Status CheckReporter(const base::Context& ctx);
  base::Status WaitForNextReport(const base::Context& ctx, std::chrono::nanoseconds wait);
  base::Status WaitWithWebSocket(const base::Context& ctx, std::chrono::nanoseconds wait);
  base::Status WaitWithGatewayPoll(const base::Context& ctx, std::chrono::nanoseconds wait);
  // Cancels the agent context, waits for the loops and the run's bring-up,
  // and returns the heartbeat (null when none started).
  std::shared_ptr<Heartbeat> EndLoops();
  void StopServicesWithoutComponents();

  const AgentOptions opts_;
  const std::string version_, build_id_;
  const bool debug_, one_shot_, skip_health_task_;
  config::Manager manager_;
  std::shared_ptr<platform::Platform> platform_;

  // Set by Initialize, read-only afterwards.
  models::Config config_;
  bool config_loaded_ = false;
  std::string channel_, updates_url_, components_dir_;
  std::string agent_uuid_, bios_uuid_;
  std::shared_ptr<ApplianceAPI> appliance_;
  std::shared_ptr<metrics::Collector> collector_;
  std::shared_ptr<ComponentRegistry> registry_;
  std::shared_ptr<StartupCleanup> startup_cleanup_;
  std::shared_ptr<GatewayClient> gateway_;
  std::shared_ptr<SessionHandler> session_handler_;
  std::shared_ptr<PipeServer> pipe_server_;
  std::shared_ptr<WebSocketLink> websocket_;
  // Raised when the task that brings the link up has ended and let go of it.
  std::shared_ptr<base::Signal> websocket_connect_done_;
  std::shared_ptr<MessageRouter> router_;
  std::shared_ptr<ReportPass> report_pass_;
  std::shared_ptr<ConnectionStatusPass> connection_status_;
  std::shared_ptr<OneShotRun> one_shot_run_;
  std::shared_ptr<TunnelTokenNotice> tunnel_token_;

  // How the last wait between reporting passes ended early; written and
  // read only on the reporting loop's task.
  std::string wake_reason_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context restart_ctx_;
  base::CancelFunc request_restart_;
  base::WaitGroup loops_;
  std::mutex loops_mu_;  // orders the loops' start against a stop

  base::Signal sync_now_, status_now_;

  mutable std::shared_mutex server_config_mu_;
  std::shared_ptr<const models::ServerConfig> server_config_;

  mutable std::mutex tunnel_mu_;
  bool tunnel_refresh_ = false;        // guarded by tunnel_mu_
  std::uint64_t tunnel_refresh_gen_ = 0;  // guarded by tunnel_mu_: raised by every request
  TunnelTime last_tunnel_configure_{};    // guarded by tunnel_mu_: zero = never (or reset)
  TunnelTime missing_target_since_{};     // guarded by tunnel_mu_: zero = not counting
  TunnelTime next_tunnel_rerequest_{};    // guarded by tunnel_mu_
  mutable std::shared_mutex tunnel_state_mu_;
  std::string tunnel_state_;   // guarded by tunnel_state_mu_
  std::string tunnel_target_;  // guarded by tunnel_state_mu_

  mutable std::mutex services_mu_;
  std::shared_ptr<Heartbeat> heartbeat_;  // guarded by services_mu_: started by the run
};

}  // namespace agent
