/*
 * Maps the status report records to JSON, one field table per record. Each table pairs a key with
 * a member pointer, so renaming a member leaves the JSON alone, while editing a key string changes
 * what readers receive. kOmitEmpty marks keys that disappear when their member is empty; unmarked
 * keys are written whatever they hold. AgentStatusPayload is the outer record, with the agent
 * block, the lists and the statistics as its members. The macros at the end instantiate the codec
 * for each record from its table.
 */
#include "models/agent_status.h"

#include "models/codec_json.h"

namespace models {

using codec::Field;
using codec::kOmitEmpty;

// Nothing is omitted here, so an idle sample still carries its keys with zero values and does not
// look like a gap in the series.
constexpr auto CodecFields(codec::Tag<AgentMetricPoint>) {
  return codec::Record("AgentMetricPoint", "agent metric point",
                       Field{"timestamp", &AgentMetricPoint::timestamp},
                       Field{"cpu_percent", &AgentMetricPoint::cpu_percent},
                       Field{"memory_bytes", &AgentMetricPoint::memory_bytes});
}

// old_value and new_value are written even when empty, so both sides of a change are present. Only
// exit_code can be missing, and readers must accept a change without it.
constexpr auto CodecFields(codec::Tag<AgentStatusChange>) {
  return codec::Record("AgentStatusChange", "agent status change",
                       Field{"timestamp", &AgentStatusChange::timestamp},
                       Field{"name", &AgentStatusChange::name},
                       Field{"change_type", &AgentStatusChange::change_type},
                       Field{"old_value", &AgentStatusChange::old_value},
                       Field{"new_value", &AgentStatusChange::new_value},
                       Field{"exit_code", &AgentStatusChange::exit_code, kOmitEmpty});
}

// The first eight keys, name to uptime_seconds, match those of SubprocessStatus in order and in
// omission; keep the two in step if readers handle them alike. uptime_seconds is written even when
// started_at is left out, so an uptime can arrive without a start time.
constexpr auto CodecFields(codec::Tag<SystemServiceStatus>) {
  return codec::Record("SystemServiceStatus", "system service status",
                       Field{"name", &SystemServiceStatus::name},
                       Field{"pid", &SystemServiceStatus::pid},
                       Field{"state", &SystemServiceStatus::state},
                       Field{"cpu_percent", &SystemServiceStatus::cpu_percent},
                       Field{"memory_bytes", &SystemServiceStatus::memory_bytes},
                       Field{"memory_percent", &SystemServiceStatus::memory_percent},
                       Field{"started_at", &SystemServiceStatus::started_at, kOmitEmpty},
                       Field{"uptime_seconds", &SystemServiceStatus::uptime_seconds},
                       Field{"version", &SystemServiceStatus::version, kOmitEmpty},
                       Field{"build_id", &SystemServiceStatus::build_id, kOmitEmpty});
}

// restart_count is unmarked, so a process that has not restarted reports 0 instead of lacking the
// key. Everything after it is optional: an entry with all of those empty and no started_at ends at
// restart_count and has eight keys.
constexpr auto CodecFields(codec::Tag<SubprocessStatus>) {
  return codec::Record("SubprocessStatus", "subprocess status",
                       Field{"name", &SubprocessStatus::name},
                       Field{"pid", &SubprocessStatus::pid},
                       Field{"state", &SubprocessStatus::state},
                       Field{"cpu_percent", &SubprocessStatus::cpu_percent},
                       Field{"memory_bytes", &SubprocessStatus::memory_bytes},
                       Field{"memory_percent", &SubprocessStatus::memory_percent},
                       Field{"started_at", &SubprocessStatus::started_at, kOmitEmpty},
                       Field{"uptime_seconds", &SubprocessStatus::uptime_seconds},
                       Field{"restart_count", &SubprocessStatus::restart_count},
                       Field{"last_exit_code", &SubprocessStatus::last_exit_code, kOmitEmpty},
                       Field{"circuit_breaker_state", &SubprocessStatus::circuit_breaker_state, kOmitEmpty},
                       Field{"version", &SubprocessStatus::version, kOmitEmpty},
                       Field{"build_id", &SubprocessStatus::build_id, kOmitEmpty},
                       Field{"update_channel", &SubprocessStatus::update_channel, kOmitEmpty},
                       Field{"extra", &SubprocessStatus::extra, kOmitEmpty});
}

// The connection flag and the four counters are written unconditionally; the other six keys depend
// on having a value. With no disconnect recorded, total_disconnects reads 0 while
// last_disconnect_time and last_disconnect_err are absent. A missing "reconnecting" therefore
// means the member was empty, not that the state is unknown.
constexpr auto CodecFields(codec::Tag<WebSocketConnectionStats>) {
  return codec::Record("WebSocketConnectionStats", "WebSocket statistics",
                       Field{"connected", &WebSocketConnectionStats::connected},
                       Field{"reconnecting", &WebSocketConnectionStats::reconnecting, kOmitEmpty},
                       Field{"connected_since", &WebSocketConnectionStats::connected_since, kOmitEmpty},
                       Field{"total_connections", &WebSocketConnectionStats::total_connections},
                       Field{"total_disconnects", &WebSocketConnectionStats::total_disconnects},
                       Field{"last_disconnect_time", &WebSocketConnectionStats::last_disconnect_time, kOmitEmpty},
                       Field{"last_disconnect_err", &WebSocketConnectionStats::last_disconnect_err, kOmitEmpty},
                       Field{"bad_opcode_count", &WebSocketConnectionStats::bad_opcode_count},
                       Field{"last_bad_opcode_time", &WebSocketConnectionStats::last_bad_opcode_time, kOmitEmpty},
                       Field{"bad_handshake_count", &WebSocketConnectionStats::bad_handshake_count},
                       Field{"last_bad_handshake_time", &WebSocketConnectionStats::last_bad_handshake_time, kOmitEmpty});
}

// All eleven keys are written, zeros included, so readers can compare two reports without handling
// missing counters. The block as a whole can still be absent, because the payload omits
// ipc_router_stats when empty.
constexpr auto CodecFields(codec::Tag<IPCRouterStats>) {
  return codec::Record("IPCRouterStats", "router statistics",
                       Field{"messages_from_ws", &IPCRouterStats::messages_from_ws},
                       Field{"messages_to_ws", &IPCRouterStats::messages_to_ws},
                       Field{"messages_from_ipc", &IPCRouterStats::messages_from_ipc},
                       Field{"messages_to_ipc", &IPCRouterStats::messages_to_ipc},
                       Field{"routing_errors", &IPCRouterStats::routing_errors},
                       Field{"queued_messages", &IPCRouterStats::queued_messages},
                       Field{"dropped_messages", &IPCRouterStats::dropped_messages},
                       Field{"outgoing_queued_messages", &IPCRouterStats::outgoing_queued_messages},
                       Field{"outgoing_flushed_messages", &IPCRouterStats::outgoing_flushed_messages},
                       Field{"outgoing_dropped_messages", &IPCRouterStats::outgoing_dropped_messages},
                       Field{"outgoing_queue_length", &IPCRouterStats::outgoing_queue_length});
}

// The agent block writes every member, a zero start time included.
constexpr auto CodecFields(codec::Tag<AgentStatus>) {
  // Differs from the service and subprocess tables, which drop an empty started_at, version or
  // build_id; adding kOmitEmpty here would remove keys that readers find in every report. The
  // label "agent status" is also used by AgentStatusPayload, so only the first argument tells the
  // two records apart.
  return codec::Record("AgentStatus", "agent status",
                       Field{"pid", &AgentStatus::pid},
                       Field{"state", &AgentStatus::state},
                       Field{"cpu_percent", &AgentStatus::cpu_percent},
                       Field{"memory_bytes", &AgentStatus::memory_bytes},
                       Field{"memory_percent", &AgentStatus::memory_percent},
                       Field{"started_at", &AgentStatus::started_at},
                       Field{"uptime_seconds", &AgentStatus::uptime_seconds},
                       Field{"version", &AgentStatus::version},
                       Field{"build_id", &AgentStatus::build_id},
                       Field{"task_count", &AgentStatus::task_count},
                       Field{"cpu_count", &AgentStatus::cpu_count},
                       Field{"update_channel", &AgentStatus::update_channel},
                       Field{"proxy_url", &AgentStatus::proxy_url},
                       Field{"tunnel_state", &AgentStatus::tunnel_state},
                       Field{"tunnel_target", &AgentStatus::tunnel_target},
                       Field{"resource_control_available", &AgentStatus::resource_control_available},
                       Field{"resource_control_reason", &AgentStatus::resource_control_reason});
}

// "subprocesses" is always written, `[]` when there are none.
constexpr auto CodecFields(codec::Tag<AgentStatusPayload>) {
  // Four keys are present in every report: agent_uuid, timestamp, agent and subprocesses. The
  // other five vanish when empty, so a report with no services, changes, metrics or statistics
  // consists of just those four.
  return codec::Record("AgentStatusPayload", "agent status",
                       Field{"agent_uuid", &AgentStatusPayload::agent_uuid},
                       Field{"timestamp", &AgentStatusPayload::timestamp},
                       Field{"agent", &AgentStatusPayload::agent},
                       Field{"system_services", &AgentStatusPayload::system_services, kOmitEmpty},
                       Field{"subprocesses", &AgentStatusPayload::subprocesses},
                       Field{"changes", &AgentStatusPayload::changes, kOmitEmpty},
                       Field{"metrics", &AgentStatusPayload::metrics, kOmitEmpty},
                       Field{"websocket_stats", &AgentStatusPayload::websocket_stats, kOmitEmpty},
                       Field{"ipc_router_stats", &AgentStatusPayload::ipc_router_stats, kOmitEmpty});
}

}  // namespace models

// These lines stay below the tables: CodecFields has a deduced return type, which C++ lets other
// code use only after the function body. They stand outside the namespace and so name each type in
// full. A new record needs both a table and a line here.
QUORVEL_CODEC_DEFINE(models::AgentMetricPoint);
QUORVEL_CODEC_DEFINE(models::AgentStatusChange);
QUORVEL_CODEC_DEFINE(models::SystemServiceStatus);
QUORVEL_CODEC_DEFINE(models::SubprocessStatus);
QUORVEL_CODEC_DEFINE(models::WebSocketConnectionStats);
QUORVEL_CODEC_DEFINE(models::IPCRouterStats);
QUORVEL_CODEC_DEFINE(models::AgentStatus);
QUORVEL_CODEC_DEFINE(models::AgentStatusPayload);
