#pragma once
// The names and message types of the component pipe: who may register,
// what the agent calls itself, and the fixed type texts. The component
// programs send and expect exactly these texts (docs/protocol.md,
// "Component pipe").

#include <array>
#include <string_view>

namespace ipc {

// The sender name of every message the agent originates.
inline constexpr std::string_view kAgentSource = "quorvel-agent";

// The components that may register on the pipe and receive messages (their
// executable names). The reporter and observability components do not use
// the pipe.
inline constexpr std::string_view kMonitoringComponent = "quorvel-monitoring";
inline constexpr std::string_view kTunnelsComponent = "quorvel-tunnels";
inline constexpr std::string_view kActionsComponent = "quorvel-actions";
inline constexpr std::array<std::string_view, 3> kAllowedComponents = {kMonitoringComponent, kTunnelsComponent,
                                                                       kActionsComponent};
// Exact, case-sensitive comparison.
constexpr bool IsAllowedComponent(std::string_view name) {
  for (auto c : kAllowedComponents) {
    if (c == name) return true;
  }
  return false;
}

// Control messages of the pipe itself. A type beginning with kControlPrefix
// is never routed to or from the appliance.
inline constexpr std::string_view kControlPrefix = "ipc_";
inline constexpr std::string_view kTypeRegister = "ipc_register";              // component: first message
inline constexpr std::string_view kTypeHeartbeat = "ipc_heartbeat";            // component: liveness ping
inline constexpr std::string_view kTypeDisconnect = "ipc_disconnect";          // component: closing
inline constexpr std::string_view kTypeResponse = "ipc_response";              // agent: answer to registration
inline constexpr std::string_view kTypeHeartbeatReply = "ipc_heartbeat_ack";   // agent: answer to a heartbeat
inline constexpr std::string_view kTypeHealthCheck = "ipc_health_check";       // agent: health-check request

// The types a component answers an agent request with; the answer carries
// the request's ID. A health check is answered with kTypeHealthCheckReply
// (any of the five is taken).
inline constexpr std::string_view kTypeHealthCheckReply = "ipc_health_check_response";
inline constexpr std::array<std::string_view, 5> kReplyTypes = {kTypeHealthCheckReply, "ipc_reply", "ipc_ack",
                                                                "ipc_result", "ipc_error"};
constexpr bool IsReplyType(std::string_view type) {
  for (auto t : kReplyTypes) {
    if (t == type) return true;
  }
  return false;
}

// Component messages that the agent forwards to the appliance.
inline constexpr std::string_view kTypeTunnelStatus = "tunnel_status";
inline constexpr std::array<std::string_view, 4> kForwardedTypes = {kTypeTunnelStatus, "monitoring_result",
                                                                    "session_status", "action_result"};
constexpr bool IsForwardedType(std::string_view type) {
  for (auto t : kForwardedTypes) {
    if (t == type) return true;
  }
  return false;
}

// Requests of the tunnels component to the agent itself.
inline constexpr std::string_view kTypeTunnelState = "tunnel_state";              // {"state", "jump_proxy_url"}
inline constexpr std::string_view kTypeJumpProxyRequest = "jump_proxy_request";  // {"required_jump_proxy_url"}

// The "extra" entry of the tunnels component's health answer that counts
// its open tunnels (busy while above 0).
inline constexpr std::string_view kExtraActiveTunnels = "active_tunnels";

}  // namespace ipc
