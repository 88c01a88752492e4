/*
 * Gives the subscription answer and the heartbeat their JSON form, one field list per record. A
 * heartbeat carries its sender as a nested AgentInfo object, so that record needs a codec of its
 * own. Members are written in the order listed.
 */
#include "models/subscription.h"

#include "models/codec_json.h"

namespace models {

using codec::Field;
using codec::kOmitEmpty;

// Only message may be left out; interval is written even at 0, so an error answer without text
// ends in "interval":0.
constexpr auto CodecFields(codec::Tag<SubscriptionResponse>) {
  using M = SubscriptionResponse;
  return codec::Record("SubscriptionResponse", "subscription response",
                       Field{"type", &M::type},
                       Field{"subscription", &M::subscription},
                       Field{"status", &M::status},
                       Field{"interval", &M::interval},
                       Field{"message", &M::message, kOmitEmpty});
}

// No member has kOmitEmpty, so stats_enabled is written when false too.
constexpr auto CodecFields(codec::Tag<AgentInfo>) {
  using M = AgentInfo;
  return codec::Record("AgentInfo", "agent info",
                       Field{"agent_id", &M::agent_id},
                       Field{"hostname", &M::hostname},
                       Field{"last_seen_at", &M::last_seen_at},
                       Field{"status", &M::status},
                       Field{"stats_enabled", &M::stats_enabled});
}

constexpr auto CodecFields(codec::Tag<HeartbeatMessage>) {
  using M = HeartbeatMessage;
  return codec::Record("HeartbeatMessage", "heartbeat",
                       Field{"type", &M::type},
                       Field{"subscription", &M::subscription},
                       Field{"data", &M::data},
                       Field{"timestamp", &M::timestamp});
}

}  // namespace models

QUORVEL_CODEC_DEFINE(models::SubscriptionResponse);
QUORVEL_CODEC_DEFINE(models::AgentInfo);
QUORVEL_CODEC_DEFINE(models::HeartbeatMessage);
