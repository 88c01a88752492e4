#pragma once
// The message router between the appliance's WebSocket connection and the
// components on the pipe.
//
// Appliance to component: a WebSocket message whose type has a route (a
// static one, or one a component declared when it registered) is wrapped
// whole in a Message and delivered to that component, or to every
// registered one for a broadcast route. A component that has not
// registered yet gets its messages held, at most 100, the oldest dropped
// first, and delivered in order when it registers.
//
// Component to appliance: the router is the pipe server's message handler.
// The four forwarded types go to the appliance as flat JSON objects; while
// the WebSocket is down they wait, at most 100, the oldest dropped first,
// and FlushOutgoing (run after every (re)connect) sends them in order. The
// tunnels component's state reports and jump-proxy requests go to the
// agent's callbacks.
//
// Order. Each component's messages reach it in the order the router took
// them, whether they waited or not: one task at a time hands a component's
// messages to the server (whoever finds nobody doing it), so a message can
// neither overtake held ones nor slip in beside a registration's flush. The
// outgoing queue works the same way towards the WebSocket. A send that
// fails because the WebSocket dropped puts the message back in front of
// the queue, so a flush interrupted by a drop loses nothing.
//
// A component is known by the name its connection registered under (the
// pipe server writes it into every message's source), never by a name a
// payload carries.
//
// Tasks: the router has none. Route runs on the WebSocket reader, the
// message handler on each component's handler task, FlushOutgoing on the
// WebSocket's on-connect task, SendToComponent on its callers'. No router
// lock is held while the server, the WebSocket sender, a callback or the
// logger runs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/raw_json.h"
#include "ipc/health_check.h"
#include "ipc/logger.h"
#include "ipc/message.h"

namespace ipc {

class Server;

// The router's only view of the WebSocket connection.
class WebSocketSender {
 public:
  virtual ~WebSocketSender() = default;
  // True while the connection to the appliance is up.
  virtual bool IsConnected() const = 0;
  // Sends `json` (one JSON object) as one text message and waits until it
  // is written; fails when the connection is down or drops meanwhile.
  virtual base::Status SendJSON(std::string json) = 0;
};

// The router's counters (the status heartbeat reports them).
struct RouterStats {
  std::uint64_t messages_from_ws = 0;           // WebSocket messages Route accepted
  std::uint64_t messages_to_ws = 0;             // forwarded messages handed to the WebSocket (failed sends too), held ones it took
  std::uint64_t messages_from_ipc = 0;          // messages of components (registrations included)
  std::uint64_t messages_to_ipc = 0;            // deliveries to one component, refused ones included
  std::uint64_t routing_errors = 0;             // deliveries refused or failed, failed WebSocket sends
  std::uint64_t queued_messages = 0;            // held for a component that had not registered
  std::uint64_t dropped_messages = 0;           // pushed out of a full component queue
  std::uint64_t outgoing_queued_messages = 0;   // held for the WebSocket
  std::uint64_t outgoing_flushed_messages = 0;  // held ones the WebSocket took later
  std::uint64_t outgoing_dropped_messages = 0;  // pushed out of the full outgoing queue (or given up)
  friend bool operator==(const RouterStats&, const RouterStats&) = default;
};

// Callbacks of the agent; each runs on the reporting component's handler
// task with no router lock held.
using TunnelStateHandler = std::function<void(const std::string& state, const std::string& jump_proxy_url)>;
using JumpProxyRequestHandler = std::function<void(const std::string& required_jump_proxy_url)>;
using ComponentRegisteredHandler = std::function<void(const std::string& component)>;

struct RouterConfig {
  std::shared_ptr<Server> server;             // null: nothing is delivered
  std::shared_ptr<WebSocketSender> ws_client;  // null: forwarded messages wait
  std::shared_ptr<Logger> logger;             // null: logs nothing
  std::string agent_uuid;                     // put into every forwarded message

  // Messages held per component that has not registered.
  std::size_t pending_limit = 100;
  // Messages held while the WebSocket is down.
  std::size_t outgoing_limit = 100;
  // Sends of one held message that may fail (each failing send drops the
  // connection, and the message waits for the next one) before it is given
  // up, so that one message the appliance cannot take does not stop the
  // queue for good.
  int max_send_attempts = 3;
};

// Types the router routes on its own besides the WebSocket dispatch's
// monitoring, tunnel and welcome types (websocket/dispatch_handlers.h):
// the agent also sends the first two itself.
inline constexpr std::string_view kTypeSessionTarget = "session_target";  // to quorvel-tunnels: a session's target
inline constexpr std::string_view kTypeTunnelConfig = "tunnel_config";    // to quorvel-tunnels: configure the tunnel
inline constexpr std::string_view kTypeMonitoringReload = "monitoring_reload";  // to quorvel-monitoring

// The raw-data and agent-UUID keys of a forwarded message.
inline constexpr std::string_view kForwardRawDataKey = "data";
inline constexpr std::string_view kForwardAgentUUIDKey = "agent_uuid";

// The types a component may not declare for itself: the agent's own
// WebSocket types, "welcome", and the pipe's control types (`type` is
// trimmed first).
bool IsReservedType(std::string_view type);

// The static routes: message type to component (empty: every registered
// component).
const std::map<std::string, std::string, std::less<>>& StaticRoutes();

class Router {
 public:
  explicit Router(RouterConfig config);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Becomes the server's message handler, and takes the components that
  // registered before as registering now (their routes, their held
  // messages, the registration callback). Fails without a server.
  base::Status Start();
  // Only logs: the router has no task, and held messages stay.
  void Stop();

  void SetTunnelStateHandler(TunnelStateHandler handler);
  void SetJumpProxyRequestHandler(JumpProxyRequestHandler handler);
  void SetComponentRegisteredHandler(ComponentRegisteredHandler handler);

  // True when a static route, a learnt one or a registered component's
  // declared type covers `type`.
  bool HasRoute(std::string_view type);
  // Delivers `raw` (the whole WebSocket message) to the component the type
  // is routed to, holds it while that component has not registered, or
  // hands it to every registered one for a broadcast route. A type without
  // a route is dropped without error. Fails for a type over 64 bytes, a
  // message over 1 MiB, and a delivery the server refuses.
  base::Status Route(std::string_view type, std::string_view raw);
  // The agent's own message to `component`: `data` must be one JSON value
  // (null when there is none). Held while the component has not registered.
  base::Status SendToComponent(std::string_view component, std::string_view type, base::RawJson data);
  // Sends what waits for the WebSocket, oldest first; stops (keeping the
  // rest in front of the queue, in order) when the WebSocket drops.
  void FlushOutgoing();

  RouterStats GetStats() const;
  int OutgoingQueueLength() const;
  // Messages held for `component`.
  std::size_t PendingLength(std::string_view component) const;
  // The server's health check of `component`.
  base::Result<HealthCheckResponse> HealthCheck(std::string_view component, std::chrono::nanoseconds limit);

  // The pipe server's message handler (Start installs it).
  base::Status HandleIPCMessage(const Message& message);

 private:
  // One component's held messages and who hands them to the server.
  struct Lane {
    mutable std::mutex mu;
    std::deque<Message> pending;  // oldest first
    bool live = false;            // registered, as far as the router saw
    bool draining = false;        // a task is handing messages to the server
    std::uint64_t generation = 0;  // registrations seen
  };
  struct Outgoing {
    Message message;
    int attempts = 0;      // failed sends
    bool waited = false;   // it was held in the queue
  };

  Lane* FindLane(std::string_view component);
  const Lane* FindLane(std::string_view component) const;
  base::Status Deliver(const std::string& component, Message message);
  // Hands `lane`'s messages to the server, starting with `first`, until the
  // lane is empty or its component is gone; returns the result of the
  // message with ID `own` when it was handed over here.
  base::Status Drain(const std::string& component, Lane& lane, Message first, std::uint64_t generation,
                     const std::string& own);
  // Pushes `message` into a lane's queue under its lock; true when it made
  // room by dropping the oldest.
  bool PushPending(Lane& lane, Message message);
  void Broadcast(const Message& message);
  // A component registered: it is live, its held messages go out.
  void Registered(const std::string& component, const std::vector<std::string>& declared_types);
  void FlushPending(const std::string& component);
  void LearnRoutes(const std::string& component, const std::vector<std::string>& types);
  std::string ResolveDynamicRoute(std::string_view type);
  std::optional<std::string> LookupRoute(std::string_view type) const;

  base::Status ForwardToWebSocket(const Message& message);
  // Sends messages while the WebSocket takes them, starting with `first`
  // (already taken out of the queue), until the queue is empty or a send
  // fails; returns how many were sent and how many still wait.
  std::pair<std::size_t, std::size_t> DrainOutgoing(Outgoing first);
  // Appends to the outgoing queue, dropping the oldest when it is full
  // (true then). Under out_mu_.
  bool PushOutgoing(Outgoing entry);
  std::string FlatPayload(const Message& message, const std::string& agent_uuid) const;
  std::shared_ptr<WebSocketSender> Sender(std::string* agent_uuid = nullptr) const;

  void HandleRegistration(const Message& message);
  void HandleTunnelState(const Message& message);
  void HandleJumpProxyRequest(const Message& message);

  // The counters, each on its own (GetStats reads them one by one): no
  // lock for a figure on every message.
  struct Counters {
    std::atomic<std::uint64_t> messages_from_ws{0};
    std::atomic<std::uint64_t> messages_to_ws{0};
    std::atomic<std::uint64_t> messages_from_ipc{0};
    std::atomic<std::uint64_t> messages_to_ipc{0};
    std::atomic<std::uint64_t> routing_errors{0};
    std::atomic<std::uint64_t> queued_messages{0};
    std::atomic<std::uint64_t> dropped_messages{0};
    std::atomic<std::uint64_t> outgoing_queued_messages{0};
    std::atomic<std::uint64_t> outgoing_flushed_messages{0};
    std::atomic<std::uint64_t> outgoing_dropped_messages{0};
  };
  template <class F>
  void Count(F&& f) {
    f(counters_);
  }

  const RouterConfig config_;
  const std::shared_ptr<Server> server_;
  std::shared_ptr<Logger> logger_;

  mutable std::shared_mutex mu_;  // routes_, sender_, agent_uuid_
  std::map<std::string, std::string, std::less<>> routes_;
  std::shared_ptr<WebSocketSender> sender_;
  std::string agent_uuid_;

  // One lane per allowed component, made at construction and never removed.
  std::map<std::string, std::unique_ptr<Lane>, std::less<>> lanes_;

  mutable std::mutex out_mu_;  // outgoing_, flushing_
  std::deque<Outgoing> outgoing_;
  bool flushing_ = false;

  mutable std::shared_mutex tunnel_state_mu_;
  TunnelStateHandler on_tunnel_state_;
  mutable std::shared_mutex jump_proxy_mu_;
  JumpProxyRequestHandler on_jump_proxy_;
  mutable std::shared_mutex registered_mu_;
  ComponentRegisteredHandler on_registered_;

  std::mutex start_mu_;  // started_
  bool started_ = false;

  Counters counters_;
};

}  // namespace ipc
