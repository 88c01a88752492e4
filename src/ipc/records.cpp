// The field lists of the pipe's records: the key order of the encoder, the
// keys the decoder reads and the tables of docs/protocol.md.
#include "ipc/health_check.h"
#include "ipc/message.h"
#include "models/codec_json.h"

namespace ipc {

// The order here is the order of the encoded keys. EncodeMessage writes the same envelope by hand
// and ParseCompactMessage compares the same key names, so a field added, renamed or moved here has
// to be changed in both. "data" stays last, because EncodeMessage appends it just before the
// closing brace.
constexpr auto CodecFields(models::codec::Tag<Message>) {
  using models::codec::Field;
  return models::codec::Record("Message", "pipe message",
                               Field{"id", &Message::id},
                               Field{"type", &Message::type},
                               Field{"source", &Message::source},
                               Field{"target", &Message::target, models::codec::kOmitEmpty},
                               Field{"timestamp", &Message::timestamp},
                               Field{"data", &Message::data});
}

// Leaving out empty members keeps a plain success short: {"id":"id-1","success":true}. `success`
// has no such flag, so a false is written out.
constexpr auto CodecFields(models::codec::Tag<Response>) {
  using models::codec::Field;
  return models::codec::Record("Response", "pipe response",
                               Field{"id", &Response::id},
                               Field{"success", &Response::success},
                               Field{"error", &Response::error, models::codec::kOmitEmpty},
                               Field{"data", &Response::data, models::codec::kOmitEmpty});
}

// Nothing is omitted when empty: an undeclared pid goes out as 0.
constexpr auto CodecFields(models::codec::Tag<RegisterRequest>) {
  using models::codec::Field;
  return models::codec::Record("RegisterRequest", "registration",
                               Field{"name", &RegisterRequest::name},
                               Field{"version", &RegisterRequest::version},
                               Field{"pid", &RegisterRequest::pid},
                               Field{"message_types", &RegisterRequest::message_types});
}

// "success" is written even when false, so a refusal is explicit and not a missing key.
constexpr auto CodecFields(models::codec::Tag<RegisterResponse>) {
  using models::codec::Field;
  return models::codec::Record("RegisterResponse", "registration answer",
                               Field{"success", &RegisterResponse::success},
                               Field{"error", &RegisterResponse::error, models::codec::kOmitEmpty},
                               Field{"agent_version", &RegisterResponse::agent_version, models::codec::kOmitEmpty});
}

// Both keys are written every time, as neither carries kOmitEmpty.
constexpr auto CodecFields(models::codec::Tag<HeartbeatResponse>) {
  using models::codec::Field;
  return models::codec::Record("HeartbeatResponse", "heartbeat answer",
                               Field{"timestamp", &HeartbeatResponse::timestamp},
                               Field{"healthy", &HeartbeatResponse::healthy});
}

// The single field has no kOmitEmpty, so even a zero time is written.
constexpr auto CodecFields(models::codec::Tag<HealthCheckRequest>) {
  using models::codec::Field;
  return models::codec::Record("HealthCheckRequest", "health check",
                               Field{"timestamp", &HealthCheckRequest::timestamp});
}

// Zero uptime and zero active_tasks are written, since 0 is an answer there (not busy), while a
// zero last_activity or memory_usage_mb is left out. A default record gives
// {"healthy":false,"status":"","uptime":0,"active_tasks":0,"version":""}.
constexpr auto CodecFields(models::codec::Tag<HealthCheckResponse>) {
  using models::codec::Field;
  return models::codec::Record("HealthCheckResponse", "health answer",
                               Field{"healthy", &HealthCheckResponse::healthy},
                               Field{"status", &HealthCheckResponse::status},
                               Field{"uptime", &HealthCheckResponse::uptime},
                               Field{"last_activity", &HealthCheckResponse::last_activity, models::codec::kOmitEmpty},
                               Field{"active_tasks", &HealthCheckResponse::active_tasks},
                               Field{"memory_usage_mb", &HealthCheckResponse::memory_usage_mb, models::codec::kOmitEmpty},
                               Field{"version", &HealthCheckResponse::version},
                               Field{"extra", &HealthCheckResponse::extra, models::codec::kOmitEmpty});
}

}  // namespace ipc

// One line for each QUORVEL_CODEC_DECLARE in message.h and health_check.h; a record declared there
// needs its field list above and its line here.
QUORVEL_CODEC_DEFINE(ipc::Message);
QUORVEL_CODEC_DEFINE(ipc::Response);
QUORVEL_CODEC_DEFINE(ipc::RegisterRequest);
QUORVEL_CODEC_DEFINE(ipc::RegisterResponse);
QUORVEL_CODEC_DEFINE(ipc::HeartbeatResponse);
QUORVEL_CODEC_DEFINE(ipc::HealthCheckRequest);
QUORVEL_CODEC_DEFINE(ipc::HealthCheckResponse);
