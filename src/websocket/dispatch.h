#pragma once
// The WebSocket dispatch: what the agent does with every message of the
// appliance (the MessageHandler of websocket::Client, see websocket/handler.h).
//
// Each message is one JSON object with a "type". When routing is on, a type
// the message router takes goes to it first (never the agent-owned types of
// websocket/dispatch_handlers.h); a failed routing falls back to the agent's
// own handling. The agent's own types:
//
//   "vesk"                   a gateway message: a session request inside it
//                            goes to the session handler; always a wake-up
//   "welcome"                logged (and routed when routing is on)
//   "subscribe", "unsubscribe"  the subscription table (websocket/subscriptions.h)
//   "agent_action"           a wake-up of the reporting pass
//   "prepare_session"        the router when routing is on, else the session handler
//   "component_action"       the component-action handler; "agent" + "restart"
//                            the restart procedure, after the success reply
//   "monitoring_command"     the monitoring handler
//   "permanent_tunnel_setup", "permanent_tunnel_close"  the tunnel handler
//   "monitoring_config"      only ever routed
//
// The wake-up signal has one slot: a wake-up while one is pending is
// dropped; the reporting pass takes it with TakeWakeUpSignal.
//
// Threads: HandleMessage runs on the client's reader task, one message at a
// time, so order is kept up to the point where a handler moves to a task of
// its own (component actions other than the agent restart, monitoring
// commands, tunnel set-up and close, session requests): their replies may
// leave in any order. Replies leave through Sender::Post (dropped with a
// warning while the connection is down); the agent-restart reply through
// Sender::Send, so it is written before the restart begins. Setters are safe
// from any thread. No lock is held while calling a handler or sending.
//
// Malformed messages are logged (a sanitised dump at debug level: keys, the
// message's length, values of sensitive keys masked, texts cut, nested
// values never shown) and dropped; the connection stays up.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/sync.h"
#include "websocket/component_action.h"
#include "websocket/dispatch_handlers.h"
#include "websocket/dispatch_pool.h"
#include "websocket/handler.h"
#include "websocket/subscriptions.h"

namespace metrics {
class Collector;
}

namespace websocket {

struct DispatcherConfig {
  // Where replies and heartbeats go (the client). Required.
  std::shared_ptr<Sender> sender;
  // The agent UUID and host name of heartbeats (may be null).
  std::shared_ptr<metrics::Collector> collector;
  // Handlers given at construction; each may be null (their messages are
  // then logged and dropped).
  std::shared_ptr<SessionHandler> session_handler;
  std::shared_ptr<MonitoringCommandHandler> monitoring_handler;
  std::shared_ptr<PermanentTunnelHandler> tunnel_handler;
  // A session request created longer ago than this is warned about (and
  // handled all the same).
  std::chrono::nanoseconds stale_session_age = std::chrono::seconds(5);
  // Source of the session-age check's time; null: the system clock. Must
  // outlive the dispatcher. The subscriptions take theirs from `subscriptions`.
  const base::Clock* clock = nullptr;
  SubscriptionOptions subscriptions;
};

class Dispatcher final : public MessageHandler, public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> New(DispatcherConfig config);
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // MessageHandler.
  void HandleMessage(std::string_view payload) override;
  void OnConnectionLost() override;
  void OnClose() override;

  // Installed after construction (agent wiring and initialisation).
  void SetRouter(std::shared_ptr<Router> router);
  void EnableRouting(bool on);
  void SetComponentActionHandler(std::shared_ptr<ComponentActionHandler> handler);
  void SetAgentRestartHandler(std::function<void()> restart);

  // Takes a pending wake-up without waiting; true when one was pending.
  bool TakeWakeUpSignal();

  Subscriptions& subscriptions() { return *subscriptions_; }
  // Waits until every task the dispatch started (handlers, subscriptions)
  // ended; false when `bound` passed first.
  bool WaitForTasks(std::chrono::nanoseconds bound);

  struct Impl;

 private:
  explicit Dispatcher(DispatcherConfig config);
  // Starts `fn` on a task of its own, counted for WaitForTasks.
  void StartTask(std::function<void()> fn);

  DispatcherConfig config_;
  const base::Clock& clock_;
  std::shared_ptr<TaskPool> pool_;
  std::shared_ptr<Subscriptions> subscriptions_;
  mutable std::mutex mu_;
  std::shared_ptr<Router> router_;                            // guarded by mu_
  bool routing_ = false;                                      // guarded by mu_
  std::shared_ptr<ComponentActionHandler> component_actions_; // guarded by mu_
  std::function<void()> restart_;                             // guarded by mu_
  std::atomic<bool> wake_up_{false};
  base::WaitGroup tasks_;

  friend struct Impl;
};

}  // namespace websocket
