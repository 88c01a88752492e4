#pragma once
// The status heartbeat: the agent's periodic status report
// (models::AgentStatusPayload) with its own process figures, the component
// processes, the state changes seen since the previous report, a short
// history of CPU and memory samples per process, and the statistics of the
// WebSocket link and of the message router.
//
// One report goes out when the heartbeat starts, then one per interval; a
// nudge (the agent raises one after every reconcile pass) brings a report
// a fixed delay later unless the regular one comes first, and any number of
// nudges within that delay give one report. Reports are handed to the send
// operation; one that fails is logged and dropped, and the next report
// carries fresh data. One task does all collecting and sending.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pieces.h"
#include "agent/system_services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "models/agent_status.h"

namespace agent {

// The name of the agent's own sample series (its name on the pipe).
inline constexpr std::string_view kAgentSourceName = "quorvel-agent";
// The "state" of the agent's own block.
inline constexpr std::string_view kAgentRunningState = "running";
// Change types of AgentStatusChange.
inline constexpr std::string_view kChangeStarted = "started";
inline constexpr std::string_view kChangeStopped = "stopped";
inline constexpr std::string_view kChangeState = "state_changed";
inline constexpr std::string_view kChangePID = "pid_changed";
// Why process resource control is not available, in reports and the
// start-up warning alike.
inline constexpr std::string_view kResourceControlReason =
    "process resource control (cgroups) is not available on this platform";

// The persistent tunnel as the tunnels component last reported it.
struct PersistentTunnelSnapshot {
  std::string state;
  std::string target;
};

// Where a report takes the component processes from (the component
// registry): their status and figures, in registration order.
class SubprocessSource {
 public:
  virtual ~SubprocessSource() = default;
  virtual std::vector<models::SubprocessStatus> SubprocessStatuses() = 0;
};

// Settings of the heartbeat. Optional operations may be left empty: the
// report then leaves out what they would give.
struct HeartbeatConfig {
  std::string agent_uuid;
  std::string version;
  std::string build_id;
  std::string update_channel;
  std::string proxy_url;       // credentials already masked
  std::string executable_dir;  // directory of the running agent executable
  // Report period; zero means 300 s. A negative period is taken as zero
  // (and logged).
  std::chrono::nanoseconds interval{0};
  // Samples kept per process; zero or less means 12, at most 1000.
  int ring_size = 0;
  // Delivers one report (the agent posts it to the appliance).
  std::function<base::Status(const base::Context&, const models::AgentStatusPayload&)> send;
  std::function<std::optional<models::WebSocketConnectionStats>()> websocket_stats;
  std::function<std::optional<models::IPCRouterStats>()> ipc_router_stats;
  std::function<PersistentTunnelSnapshot()> tunnel_snapshot;
  std::shared_ptr<SubprocessSource> registry;
  bool resource_control_available = false;
  std::string resource_control_reason;
  // The system services watched beside the components; their executables
  // are looked for in executable_dir.
  SystemServicesOptions system_services;

  // Fixed waits of the heartbeat; tests shorten them.
  // A nudge brings a report this long after it.
  std::chrono::nanoseconds nudge_delay = std::chrono::seconds(20);
  // Limit of one send.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(30);
  // Time of the reports and of the waits; null: the system clock and real
  // waits. Both must outlive the heartbeat.
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
};

// The default report period.
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{300};

// Builds a heartbeat (not started): applies the defaults and takes the
// start time that the reports give as the agent's.
std::shared_ptr<Heartbeat> NewHeartbeat(HeartbeatConfig config);

}  // namespace agent
