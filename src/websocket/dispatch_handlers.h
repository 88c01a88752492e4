#pragma once
// What the WebSocket dispatch hands messages to, besides the component-action
// handler (websocket/component_action.h): the message router, the session
// handler, the monitoring and permanent-tunnel handlers; the message types it
// knows; and the types no component may take over.
//
// Kept free of the WebSocket and JSON libraries, so that the agent and the
// pipe code can implement these without pulling them in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/codec.h"
#include "models/monitoring.h"

namespace websocket {

// --- Message types (the member "type" of every message) -----------------

// appliance -> agent, answered or acted on by the agent itself:
inline constexpr std::string_view kTypeGateway = "vesk";  // remote-session gateway: session hand-off and wake-up
inline constexpr std::string_view kTypeSubscribe = "subscribe";
inline constexpr std::string_view kTypeUnsubscribe = "unsubscribe";
inline constexpr std::string_view kTypeAgentAction = "agent_action";  // wake-up of the reporting pass
inline constexpr std::string_view kTypeComponentAction = "component_action";
// appliance -> agent, offered to the message router first:
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypePrepareSession = "prepare_session";
inline constexpr std::string_view kTypeMonitoringCommand = "monitoring_command";
inline constexpr std::string_view kTypeTunnelSetup = "permanent_tunnel_setup";
inline constexpr std::string_view kTypeTunnelClose = "permanent_tunnel_close";
// For the monitoring component only: routed, never handled by the agent.
inline constexpr std::string_view kTypeMonitoringConfig = "monitoring_config";
// agent -> appliance, the agent's replies:
inline constexpr std::string_view kTypeMonitoringCommandResponse = "monitoring_command_response";
inline constexpr std::string_view kTypeTunnelStatus = "permanent_tunnel_status";

// The statuses of a tunnel reply.
inline constexpr std::string_view kTunnelSetUp = "setup";
inline constexpr std::string_view kTunnelSetupFailed = "setup_failed";
inline constexpr std::string_view kTunnelClosed = "closed";
inline constexpr std::string_view kTunnelCloseFailed = "close_failed";

// True for the types that the agent's own WebSocket client answers and that
// no route learnt from a component may claim: "vesk", "subscribe",
// "unsubscribe", "agent_action" and "component_action". The dispatch never
// offers these to the router, whatever routes it holds.
bool IsAgentOwnedType(std::string_view type);

// True for every type a component must not declare for itself (the pipe
// router skips such declared types): the agent-owned types, "welcome" and
// every type beginning with "ipc_". `type` is trimmed of white space first.
bool IsReservedType(std::string_view type);

// --- Handlers ----------------------------------------------------------

// The message router's view for the dispatch: whether a component takes a
// type, and the delivery of a whole message to it.
class Router {
 public:
  virtual ~Router() = default;
  // True when a static route or a component's declared type covers `type`.
  virtual bool HasRoute(std::string_view type) = 0;
  // Delivers `raw` (the whole message as received) to the component that
  // takes `type`, or queues it until that component connects. A type
  // nobody takes is dropped without error.
  virtual base::Status Route(std::string_view type, std::string_view raw) = 0;
};

// Remote-session requests: one "prepare_session" message (a top-level one,
// or the session request inside a gateway message) as JSON. Runs on a task
// of the dispatch's own; an error is logged.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  virtual base::Status HandleMessage(std::string_view payload) = 0;
};

// Monitoring commands ("monitoring_command"). Runs on a task of its own; the
// result becomes the reply.
class MonitoringCommandHandler {
 public:
  virtual ~MonitoringCommandHandler() = default;
  virtual base::Status HandleCommand(const models::MonitoringCommandMessage& command) = 0;
};

// One host and port a permanent tunnel may reach.
struct AllowedTarget {
  std::string host{};  // "host"
  std::string port{};  // "port"
  friend bool operator==(const AllowedTarget&, const AllowedTarget&) = default;
};

// A permanent tunnel the appliance assigns ("tunnel" of a set-up message).
// jwt_token is a secret: never logged.
struct PermanentTunnelAssignment {
  std::string tunnel_uuid{};                    // "tunnel_uuid"
  std::string name{};                           // "name"
  std::string org_id{};                         // "org_id"
  std::string source_agent_uuid{};              // "source_agent_uuid"
  std::string destination_agent_uuid{};         // "destination_agent_uuid"
  std::int64_t local_port = 0;                  // "local_port"
  std::string bind_address{};                   // "bind_address"
  std::vector<AllowedTarget> allowed_targets{}; // "allowed_targets"
  std::string jump_proxy_uuid{};                // "jump_proxy_uuid"
  std::string jump_proxy_url{};                 // "jump_proxy_url"
  std::string jump_proxy_tunnel_url{};          // "jump_proxy_tunnel_url"
  std::string jwt_token{};                      // "jwt_token"
  std::string status{};                         // "status"
  friend bool operator==(const PermanentTunnelAssignment&, const PermanentTunnelAssignment&) = default;
};

// A set-up message: {"type": "permanent_tunnel_setup", "tunnel": {...}}.
struct PermanentTunnelSetup {
  std::string type{};                 // "type"
  PermanentTunnelAssignment tunnel{}; // "tunnel"
  friend bool operator==(const PermanentTunnelSetup&, const PermanentTunnelSetup&) = default;
};

// Permanent tunnels: set-up and close. Each runs on a task of its own; the
// result becomes the tunnel reply.
class PermanentTunnelHandler {
 public:
  virtual ~PermanentTunnelHandler() = default;
  virtual base::Status HandleTunnelClose(const std::string& tunnel_uuid) = 0;
  virtual base::Status HandleTunnelSetup(const PermanentTunnelAssignment& tunnel) = 0;
};

}  // namespace websocket

QUORVEL_CODEC_DECLARE(websocket::AllowedTarget);
QUORVEL_CODEC_DECLARE(websocket::PermanentTunnelAssignment);
QUORVEL_CODEC_DECLARE(websocket::PermanentTunnelSetup);
