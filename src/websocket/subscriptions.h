#pragma once
// The appliance's subscriptions over the WebSocket: "subscribe" and
// "unsubscribe" requests, the table of active subscriptions, and one ticking
// task per subscription. The one subscription that produces messages is
// "heartbeat": every interval a models::HeartbeatMessage with the agent UUID
// and host name (read through the metrics collector's platform facade).
//
// A subscription ends when it is replaced by a later "subscribe" of the same
// name, unsubscribed, when the connection is lost (the table is emptied: the
// appliance subscribes again on the next connection) or when the client is
// closed (tickers stop, entries stay). Its task is woken at once and ends;
// no tick of an ended subscription sends anything.
//
// Requests come from the dispatch on the reader task; heartbeats leave
// through Sender::Post from the subscription tasks. No lock is held while
// sending.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "websocket/dispatch_pool.h"
#include "websocket/handler.h"

namespace metrics {
class Collector;
}

namespace websocket {

// The subscription that sends heartbeats.
inline constexpr std::string_view kHeartbeatSubscription = "heartbeat";
// The agent id and host name of a heartbeat when the platform cannot give them.
inline constexpr std::string_view kUnknownIdentity = "unknown";

struct SubscriptionOptions {
  // Interval of a request without a usable one.
  std::chrono::seconds default_interval = std::chrono::seconds(30);
  // Requested intervals are raised to this ...
  std::chrono::seconds min_interval = std::chrono::seconds(5);
  // ... and lowered to this.
  std::chrono::seconds max_interval = std::chrono::hours(24);
  // Longest subscription name accepted, in bytes.
  std::size_t max_name_bytes = 64;
  // Most subscriptions held at once (each has a task).
  std::size_t max_subscriptions = 32;
  // Time of heartbeats and of the tickers; null: the system clock and a
  // real sleeper. Must outlive the table.
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
};

// A "subscribe" or "unsubscribe" request as the dispatch read it.
struct SubscriptionRequest {
  // The subscription name, when the request's "subscription" is a text.
  std::optional<std::string> name;
  // The request's "interval" when it is a number (seconds, any value).
  std::optional<double> interval_seconds;
};

class Subscriptions : public std::enable_shared_from_this<Subscriptions> {
 public:
  // `sender` carries the responses and heartbeats; `collector` (may be
  // null) gives the agent UUID and host name.
  // The tickers run on `pool` (null: a pool of the table's own).
  static std::shared_ptr<Subscriptions> New(std::shared_ptr<Sender> sender,
                                            std::shared_ptr<metrics::Collector> collector,
                                            SubscriptionOptions options = {}, std::shared_ptr<TaskPool> pool = nullptr);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // Stores (or replaces) the subscription, answers with a
  // models::SubscriptionResponse and starts its task. A name that is no
  // text, too long, or one too many gets the error response and creates
  // nothing.
  void Subscribe(const SubscriptionRequest& request);
  // Ends and removes the subscription and answers; a name not in the table
  // gets no answer. A name that is no text gets the error response.
  void Unsubscribe(const SubscriptionRequest& request);

  // The connection was lost: every subscription ends and the table is emptied.
  void Clear();
  // The client is closing: every subscription ends; entries stay.
  void StopAll();

  // The effective interval for a requested one (seconds, or none).
  std::chrono::seconds EffectiveInterval(std::optional<double> requested_seconds) const;

  // Names in the table and their intervals (active or stopped).
  std::map<std::string, std::chrono::seconds> Snapshot() const;
  // Subscription tasks still running.
  int RunningTasks() const { return tasks_.Count(); }
  // Waits until no subscription task runs; false when `bound` passed first.
  bool WaitForTasks(std::chrono::nanoseconds bound) { return tasks_.WaitFor(bound); }

 private:
  struct Entry;
  Subscriptions(std::shared_ptr<Sender> sender, std::shared_ptr<metrics::Collector> collector,
                SubscriptionOptions options, std::shared_ptr<TaskPool> pool);
  void Run(std::shared_ptr<Entry> entry);
  void SendHeartbeat();
  void SendError(std::string_view message);

  std::shared_ptr<Sender> sender_;
  std::shared_ptr<metrics::Collector> collector_;
  SubscriptionOptions options_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
  std::shared_ptr<TaskPool> pool_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> table_;  // guarded by mu_
  base::WaitGroup tasks_;
};

}  // namespace websocket
