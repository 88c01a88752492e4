#pragma once
// One managed component program, as the agent core sees it: the interface
// the registry, the WebSocket command handler and the heartbeat use, the
// settings every component receives from initialisation, and the status
// snapshot it gives.
//
// Kept light (agent/pieces.h includes it): no JSON, HTTP or supervision
// headers behind these includes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "models/server_config.h"

namespace httpclient {
class Transport;
}
namespace procrun {
class ErrorReporter;
struct CgroupStats;
enum class State;
}  // namespace procrun

namespace agent {

class HealthChecker;

// The agent's pipe server in its health-checker role at the moment of the
// call, or null while there is none.
using HealthCheckerAccessor = std::function<std::shared_ptr<HealthChecker>()>;

// Waits and limits of a component's supervision that are fixed values of
// the agent. Tests shorten them; the defaults are the agent's.
struct ComponentTuning {
  // Period of the pending-update watcher.
  std::chrono::nanoseconds update_watch_period = std::chrono::seconds(30);
  // Limit of one pre-restart check asked by ensure-running and the watcher.
  std::chrono::nanoseconds pre_restart_limit = std::chrono::seconds(10);
  // Limit of one health check of the actions and tunnels kinds (a caller's
  // shorter deadline wins).
  std::chrono::nanoseconds health_check_limit = std::chrono::seconds(5);
  // How long a cached release manifest is used; below the reconcile period,
  // so that every reconcile pass looks for a new release.
  std::chrono::nanoseconds manifest_cache_time = std::chrono::seconds(20);
  // A crash this soon after an activation rolls the component back to the
  // build before it (zero: never).
  std::chrono::nanoseconds rollback_window = std::chrono::minutes(10);
  // First delay of the restart after a crash (doubled per attempt).
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(2);
  // How long a start waits for an early exit of the new process.
  std::chrono::nanoseconds startup_grace = std::chrono::seconds(2);
  // How often the runner checks an adopted process and retries a postponed
  // replacement.
  std::chrono::nanoseconds adopted_poll_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds watch_interval = std::chrono::seconds(10);
  // When not empty, only processes whose executable lies in this directory
  // or below count as leftover instances of a component. Empty: every
  // process of the component's executable name does (the agent's setting;
  // tests limit it to their own directories).
  std::string strays_dir;
  // Where error reports and breadcrumbs go; null: the process-wide error
  // reporting.
  std::shared_ptr<procrun::ErrorReporter> reporter;
};

// Settings shared by every component (filled by Agent::Initialize).
struct ComponentConfig {
  std::string agent_uuid;
  std::string appliance_url;
  std::string agent_key;  // secret: passed to the process, never logged
  std::string proxy_url;  // may carry credentials
  std::string ipc_socket;
  std::string data_dir;  // also the process's working directory
  std::string etc_dir;
  std::string components_dir;    // required
  std::string updates_base_url;  // required
  std::string channel;           // required
  bool debug_mode = false;
  // The agent's build and group, which the reporter kind passes on.
  std::string agent_build_id;
  std::string group_uuid;
  // Client of manifest and executable downloads; null: one is made.
  std::shared_ptr<httpclient::Transport> http_client;
  // The actions and tunnels kinds ask it before a restart whether their
  // component is busy.
  HealthCheckerAccessor get_health_checker;
  ComponentTuning tuning;
};

// A component's state for the registry and the heartbeat.
struct ComponentStatus {
  std::string name;       // short name
  bool running = false;   // the runner's state is "running"
  bool enabled = false;   // the last reconcile wanted it to run
  std::string version;    // of the active release
  std::string build_id;   // of the active executable
  std::string channel;    // the configured release channel
  std::string binary_path;
  std::int64_t pid = 0;   // 0 when none
  procrun::State process_state{};
  // Uptime as a duration text ("1h2m3.5s"), "0s" when not running.
  std::string uptime;
  int restart_count = 0;
  std::string circuit_state;
  std::string last_error;
};

class Component {
 public:
  virtual ~Component() = default;
  // Whether its process may be stopped now without harm.
  virtual bool CanSafelyRestart(const base::Context& ctx) = 0;
  // Resource-control statistics of its process; none on this platform.
  virtual std::optional<procrun::CgroupStats> CgroupStats() = 0;
  // Looks for a new release at once and applies it.
  virtual base::Status CheckUpdate(const base::Context& ctx) = 0;
  // The kind's fixed short name ("reporter", "tunnels", ...).
  virtual std::string Name() const = 0;
  // Derives the component's settings from `server_config` (null before the
  // first successful state sync) and starts, keeps or stops its process.
  virtual base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> server_config) = 0;
  // Stops and starts the process, activating a downloaded release on the way.
  virtual base::Status Restart(const std::string& reason) = 0;
  // True while its process runs.
  virtual bool Running() = 0;
  // Starts the process as configured now.
  virtual base::Status StartProcess() = 0;
  virtual ComponentStatus Status() = 0;
  // Switches the component off for good: its process and its supervision end.
  virtual void Stop() = 0;
  // Stops the process only; failures are logged, never returned.
  virtual void StopProcess(const std::string& reason) = 0;
  // Leaves the process running when the component is destroyed: the agent
  // ends its own services only and the process ends right after.
  virtual void Detach() {}
};

}  // namespace agent
