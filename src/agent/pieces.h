#pragma once
// The agent's views of the pieces it is composed of. Each interface names
// only what the agent core uses of its piece; the piece's own package (or an
// adapter in the composition root, src/agent/agent_init.cpp and
// src/agent/wiring.cpp) implements it, and tests put stand-ins in its place
// through AgentOptions::pieces. A piece that is not part of this build is
// simply absent: the agent says so once and goes on without it.
//
// Kept light: no JSON, WebSocket or HTTP library behind these includes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/component.h"
#include "base/context.h"
#include "base/error.h"
#include "base/raw_json.h"
#include "ipc/health_check.h"
#include "models/agent_status.h"
#include "websocket/component_action.h"
#include "websocket/dispatch_handlers.h"

namespace metrics {
class Collector;
}

namespace agent {

class MessageRouter;
class SessionHandler;

// --- Communication: WebSocket link, pipe server, message router ----------

// The persistent WebSocket link to the appliance.
class WebSocketLink {
 public:
  virtual ~WebSocketLink() = default;
  // Dials until connected or closed (the wiring runs it on a task of its own).
  virtual base::Status ConnectWithRetry() = 0;
  virtual bool IsConnected() const = 0;
  // Sends one JSON text message; fails when the link is down.
  virtual base::Status Send(std::string json) = 0;
  // Takes a pending wake-up ("agent_action" or a gateway message) without waiting.
  virtual bool TakeWakeUp() = 0;
  // A snapshot of the connection statistics; nullopt when there are none.
  virtual std::optional<models::WebSocketConnectionStats> Statistics() const = 0;
  // From now on, message types that the router claims go to it.
  virtual void EnableRouting(std::shared_ptr<MessageRouter> router) = 0;
  // Who carries out the appliance's component actions.
  virtual void SetComponentActionHandler(std::shared_ptr<websocket::ComponentActionHandler> handler) = 0;
  // Called for the appliance's agent-restart action, after the success reply.
  virtual void SetAgentRestartHandler(std::function<void()> restart) = 0;
  // Ends the link and its tasks; no dial starts afterwards.
  virtual base::Status Close() = 0;
};

// The pipe server in the role the actions and tunnels components use: it
// asks a registered component whether it is busy.
class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  // Sends a health check to `component` (executable name) and waits for the
  // answer at most `limit`; fails when the component is not connected, does
  // not answer in time or answers with an error.
  virtual base::Result<ipc::HealthCheckResponse> HealthCheck(std::string_view component,
                                                             std::chrono::nanoseconds limit) = 0;
};

// The pipe server the component programs connect to.
class PipeServer : public HealthChecker {
 public:
  // Starts listening; fails when the pipe cannot be created.
  virtual base::Status Start() = 0;
  // Sends one message of `type` with `data` to a connected component.
  virtual base::Status SendToClient(std::string_view component, std::string_view type, base::RawJson data) = 0;
  virtual base::Status Stop() = 0;
};

// The message router between the pipe and the WebSocket link. Its
// websocket::Router part (HasRoute, Route) is what the link's dispatch uses
// once routing is on: the types components take, and delivering a whole
// WebSocket message to one. A component may never declare a type for which
// websocket::IsReservedType holds.
class MessageRouter : public websocket::Router {
 public:
  ~MessageRouter() override = default;
  virtual base::Status Start() = 0;
  // Sends what was held for the appliance while the link was down.
  virtual void FlushOutgoing() = 0;
  // Sends (or queues until it connects) one message to a component.
  virtual base::Status SendToComponent(std::string_view component, std::string_view type, base::RawJson data) = 0;
  // The router's counters and its outgoing queue length.
  virtual models::IPCRouterStats Statistics() const = 0;
  // Only logs on failure.
  virtual void Stop() = 0;
};

// What the router hands the agent: the tunnels component's reports and
// every component's registration. Called on the reporting component's pipe
// task; implementations return quickly.
class RouterEvents {
 public:
  virtual ~RouterEvents() = default;
  // The tunnels component reports its persistent tunnel's state (and the
  // jump proxy it is connected to, when it is).
  virtual void HandleTunnelState(const std::string& state, const std::string& jump_proxy_url) = 0;
  // The tunnels component needs the jump proxy at this address.
  virtual void HandleJumpProxyRequest(const std::string& required_jump_proxy_url) = 0;
  // A component (its executable name) registered on the pipe.
  virtual void HandleComponentRegistered(const std::string& component) = 0;
};

// What the wiring computes for each communication object. A factory builds
// the object from them; tests give a factory that returns a stand-in.
struct PipeServerSettings {
  std::string socket_path;
  std::string agent_version;
  bool reject_duplicate_registrations = true;
  // Told, on a task of its own, that a second registration under a
  // registered name was refused: the name, the registered process, the
  // refused one (both as the system names them).
  std::function<void(const std::string& name, std::int64_t existing_pid, std::int64_t new_pid)>
      on_duplicate_registration;
};
struct WebSocketSettings {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // the opening handshake's
  std::string proxy_url;                                     // may carry credentials
  std::shared_ptr<metrics::Collector> collector;
  std::shared_ptr<SessionHandler> session_handler;        // may be null
  std::function<void()> on_connect;     // after every successful dial
  std::function<void()> on_disconnect;  // when a live connection is torn down
  std::chrono::nanoseconds reconnect_delay{0};  // first wait between dials; zero: the link's default
};
struct RouterSettings {
  std::shared_ptr<PipeServer> pipe_server;
  std::shared_ptr<WebSocketLink> websocket;  // may be null
  std::string agent_uuid;
  std::weak_ptr<RouterEvents> events;  // the agent; held weakly
};
using PipeServerFactory = std::function<std::shared_ptr<PipeServer>(const PipeServerSettings&)>;
using WebSocketFactory = std::function<std::shared_ptr<WebSocketLink>(const WebSocketSettings&)>;
using RouterFactory = std::function<std::shared_ptr<MessageRouter>(const RouterSettings&)>;

// --- Supervision and reporting ---------------------------------------------

// The periodic status reporter.
class Heartbeat {
 public:
  virtual ~Heartbeat() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Brings the next report forward (never blocks; a pending nudge stays).
  virtual void Nudge() = 0;
};

// Builds the component of one kind ("monitoring", "reporter", "tunnels",
// "actions", "observability").
class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  virtual base::Result<std::shared_ptr<Component>> Create(std::string_view kind, const ComponentConfig& config) = 0;
};

// Ends processes left behind by a retired component before anything starts.
class StartupCleanup {
 public:
  virtual ~StartupCleanup() = default;
  virtual void Run(const base::Context& ctx) = 0;
};

// The remote-session gateway's wake-up poll (agents without a WebSocket link).
class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  // True when the gateway asks the agent to wake up.
  virtual base::Result<bool> CheckWakeUp(const base::Context& ctx, const std::string& agent_uuid) = 0;
};

// Verifies remote-session requests with the appliance and hands their
// target to the tunnels component.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // One "prepare_session" message as received.
  virtual base::Status HandleMessage(std::string_view payload) = 0;
};

// One pass of the reporting loop; an error counts as a failed pass.
class ReportPass {
 public:
  virtual ~ReportPass() = default;
  virtual base::Status Run(const base::Context& ctx) = 0;
};

// One pass of the connection-status loop (tunnel supervision).
class ConnectionStatusPass {
 public:
  virtual ~ConnectionStatusPass() = default;
  virtual void Run(const base::Context& ctx) = 0;
};

// The one-shot run of the reporter component.
class OneShotRun {
 public:
  virtual ~OneShotRun() = default;
  virtual base::Status Run(const base::Context& ctx) = 0;
};

// Passes a new tunnel token to the tunnels component.
class TunnelTokenNotice {
 public:
  virtual ~TunnelTokenNotice() = default;
  virtual void Send(const std::string& token) = 0;
};

// Stand-ins for the pieces. A null member: the agent builds its own, or,
// for a piece not part of this build, goes without it.
struct Pieces {
  std::shared_ptr<StartupCleanup> startup_cleanup;
  std::shared_ptr<GatewayClient> gateway;  // used only while the gateway switch is on
  std::shared_ptr<SessionHandler> session_handler;
  PipeServerFactory pipe_server;  // called once per start attempt
  WebSocketFactory websocket;
  RouterFactory router;
  std::shared_ptr<ComponentFactory> components;
  std::shared_ptr<Heartbeat> heartbeat;
  std::shared_ptr<ReportPass> report_pass;
  std::shared_ptr<ConnectionStatusPass> connection_status;
  std::shared_ptr<OneShotRun> one_shot;
  std::shared_ptr<TunnelTokenNotice> tunnel_token;
};

}  // namespace agent
