#pragma once
// Subscriptions over the WebSocket: the agent's answer to "subscribe" and
// "unsubscribe", and the heartbeat messages of a "heartbeat" subscription
// (docs/protocol.md, "WebSocket").

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "models/codec.h"

namespace models {

// The "type" of every answer to a subscription request.
inline constexpr std::string_view kSubscriptionResponseType = "subscription_response";
// Its "status" values.
inline constexpr std::string_view kSubscriptionSubscribed = "subscribed";
inline constexpr std::string_view kSubscriptionUnsubscribed = "unsubscribed";
inline constexpr std::string_view kSubscriptionError = "error";

// agent -> appliance
struct SubscriptionResponse {
  std::string type{};          // "type": kSubscriptionResponseType
  std::string subscription{};  // "subscription": the name asked for ("" when it was no text)
  std::string status{};        // "status"
  std::int64_t interval = 0;   // "interval": the effective interval, seconds (0 when none)
  std::string message{};       // "message", omitted when empty
  friend bool operator==(const SubscriptionResponse&, const SubscriptionResponse&) = default;
};

// Who sends a heartbeat.
struct AgentInfo {
  std::string agent_id{};      // "agent_id": the agent UUID
  std::string hostname{};      // "hostname"
  base::Time last_seen_at{};   // "last_seen_at": when the heartbeat was built
  std::string status{};        // "status"
  bool stats_enabled = false;  // "stats_enabled"
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// agent -> appliance, every interval of a "heartbeat" subscription.
struct HeartbeatMessage {
  std::string type{};          // "type": "heartbeat"
  std::string subscription{};  // "subscription": "heartbeat"
  AgentInfo data{};            // "data"
  base::Time timestamp{};      // "timestamp"
  friend bool operator==(const HeartbeatMessage&, const HeartbeatMessage&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::SubscriptionResponse);
QUORVEL_CODEC_DECLARE(models::AgentInfo);
QUORVEL_CODEC_DECLARE(models::HeartbeatMessage);
