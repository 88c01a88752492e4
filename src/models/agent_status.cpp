#include "models/agent_status.h"

#include "models/rest_fields.h"

namespace models {
namespace {

using J = base::OrderedJson;
using fields::Field;
using fields::kOmitEmpty;

constexpr std::tuple kAgentMetricPointFields{
    Field{"timestamp", &AgentMetricPoint::timestamp},
    Field{"cpu_percent", &AgentMetricPoint::cpu_percent},
    Field{"memory_bytes", &AgentMetricPoint::memory_bytes},
};

constexpr std::tuple kAgentStatusChangeFields{
    Field{"timestamp", &AgentStatusChange::timestamp},
    Field{"name", &AgentStatusChange::name},
    Field{"change_type", &AgentStatusChange::change_type},
    Field{"old_value", &AgentStatusChange::old_value},
    Field{"new_value", &AgentStatusChange::new_value},
    Field{"exit_code", &AgentStatusChange::exit_code, kOmitEmpty},
};

constexpr std::tuple kSystemServiceStatusFields{
    Field{"name", &SystemServiceStatus::name},
    Field{"pid", &SystemServiceStatus::pid},
    Field{"state", &SystemServiceStatus::state},
    Field{"cpu_percent", &SystemServiceStatus::cpu_percent},
    Field{"memory_bytes", &SystemServiceStatus::memory_bytes},
    Field{"memory_percent", &SystemServiceStatus::memory_percent},
    Field{"started_at", &SystemServiceStatus::started_at, kOmitEmpty},
    Field{"uptime_seconds", &SystemServiceStatus::uptime_seconds},
    Field{"version", &SystemServiceStatus::version, kOmitEmpty},
    Field{"build_id", &SystemServiceStatus::build_id, kOmitEmpty},
};

constexpr std::tuple kSubprocessStatusFields{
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
    Field{"extra", &SubprocessStatus::extra, kOmitEmpty},
};

constexpr std::tuple kWebSocketConnectionStatsFields{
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
    Field{"last_bad_handshake_time", &WebSocketConnectionStats::last_bad_handshake_time, kOmitEmpty},
};

constexpr std::tuple kIPCRouterStatsFields{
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
    Field{"outgoing_queue_length", &IPCRouterStats::outgoing_queue_length},
};

// The agent block writes every member, a zero start time included.
constexpr std::tuple kAgentStatusFields{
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
    Field{"resource_control_reason", &AgentStatus::resource_control_reason},
};

// "subprocesses" is always written, `[]` when there are none.
constexpr std::tuple kAgentStatusPayloadFields{
    Field{"agent_uuid", &AgentStatusPayload::agent_uuid},
    Field{"timestamp", &AgentStatusPayload::timestamp},
    Field{"agent", &AgentStatusPayload::agent},
    Field{"system_services", &AgentStatusPayload::system_services, kOmitEmpty},
    Field{"subprocesses", &AgentStatusPayload::subprocesses},
    Field{"changes", &AgentStatusPayload::changes, kOmitEmpty},
    Field{"metrics", &AgentStatusPayload::metrics, kOmitEmpty},
    Field{"websocket_stats", &AgentStatusPayload::websocket_stats, kOmitEmpty},
    Field{"ipc_router_stats", &AgentStatusPayload::ipc_router_stats, kOmitEmpty},
};

}  // namespace

void to_json(J& j, const AgentMetricPoint& v) { fields::WriteFields(j, v, kAgentMetricPointFields); }
void from_json(const base::Json& j, AgentMetricPoint& v) { fields::ReadFields(j, v, kAgentMetricPointFields); }

void to_json(J& j, const AgentStatusChange& v) { fields::WriteFields(j, v, kAgentStatusChangeFields); }
void from_json(const base::Json& j, AgentStatusChange& v) { fields::ReadFields(j, v, kAgentStatusChangeFields); }

void to_json(J& j, const SystemServiceStatus& v) { fields::WriteFields(j, v, kSystemServiceStatusFields); }
void from_json(const base::Json& j, SystemServiceStatus& v) { fields::ReadFields(j, v, kSystemServiceStatusFields); }

void to_json(J& j, const SubprocessStatus& v) { fields::WriteFields(j, v, kSubprocessStatusFields); }
void from_json(const base::Json& j, SubprocessStatus& v) { fields::ReadFields(j, v, kSubprocessStatusFields); }

void to_json(J& j, const WebSocketConnectionStats& v) { fields::WriteFields(j, v, kWebSocketConnectionStatsFields); }
void from_json(const base::Json& j, WebSocketConnectionStats& v) {
  fields::ReadFields(j, v, kWebSocketConnectionStatsFields);
}

void to_json(J& j, const IPCRouterStats& v) { fields::WriteFields(j, v, kIPCRouterStatsFields); }
void from_json(const base::Json& j, IPCRouterStats& v) { fields::ReadFields(j, v, kIPCRouterStatsFields); }

void to_json(J& j, const AgentStatus& v) { fields::WriteFields(j, v, kAgentStatusFields); }
void from_json(const base::Json& j, AgentStatus& v) { fields::ReadFields(j, v, kAgentStatusFields); }

void to_json(J& j, const AgentStatusPayload& v) { fields::WriteFields(j, v, kAgentStatusPayloadFields); }
void from_json(const base::Json& j, AgentStatusPayload& v) { fields::ReadFields(j, v, kAgentStatusPayloadFields); }

std::string EncodeAgentStatusPayload(const AgentStatusPayload& p) {
  J j = p;
  return base::DumpJson(j);
}

base::Result<AgentStatusPayload> ParseAgentStatusPayload(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::FailWrap(parsed.error(), "decode agent status");
  return fields::Decode<AgentStatusPayload>(*parsed, "decode agent status");
}

}  // namespace models
