#include "models/agent_status.h"

#include "models/rest_fields.h"

namespace models {
namespace {

using J = base::OrderedJson;

void SetTime(J& j, const char* key, const base::Time& t) { j[key] = fields::TimeText(t); }
void SetTimeOmitZero(J& j, const char* key, const base::Time& t) {
  if (!t.IsZero()) SetTime(j, key, t);
}

template <class T>
J List(const std::vector<T>& v) {
  J out = J::array();
  for (const auto& e : v) out.push_back(e);
  return out;
}

}  // namespace

void to_json(J& j, const AgentMetricPoint& v) {
  j = J::object();
  SetTime(j, "timestamp", v.timestamp);
  j["cpu_percent"] = v.cpu_percent;
  j["memory_bytes"] = v.memory_bytes;
}

void from_json(const base::Json& j, AgentMetricPoint& v) {
  fields::Read(j, "timestamp", v.timestamp);
  fields::Read(j, "cpu_percent", v.cpu_percent);
  fields::Read(j, "memory_bytes", v.memory_bytes);
}

void to_json(J& j, const AgentStatusChange& v) {
  j = J::object();
  SetTime(j, "timestamp", v.timestamp);
  j["name"] = v.name;
  j["change_type"] = v.change_type;
  j["old_value"] = v.old_value;
  j["new_value"] = v.new_value;
  base::SetOmitEmpty(j, "exit_code", v.exit_code);
}

void from_json(const base::Json& j, AgentStatusChange& v) {
  fields::Read(j, "timestamp", v.timestamp);
  fields::Read(j, "name", v.name);
  fields::Read(j, "change_type", v.change_type);
  fields::Read(j, "old_value", v.old_value);
  fields::Read(j, "new_value", v.new_value);
  fields::Read(j, "exit_code", v.exit_code);
}

void to_json(J& j, const SystemServiceStatus& v) {
  j = J::object();
  j["name"] = v.name;
  j["pid"] = v.pid;
  j["state"] = v.state;
  j["cpu_percent"] = v.cpu_percent;
  j["memory_bytes"] = v.memory_bytes;
  j["memory_percent"] = v.memory_percent;
  SetTimeOmitZero(j, "started_at", v.started_at);
  j["uptime_seconds"] = v.uptime_seconds;
  base::SetOmitEmpty(j, "version", v.version);
  base::SetOmitEmpty(j, "build_id", v.build_id);
}

void from_json(const base::Json& j, SystemServiceStatus& v) {
  fields::Read(j, "name", v.name);
  fields::Read(j, "pid", v.pid);
  fields::Read(j, "state", v.state);
  fields::Read(j, "cpu_percent", v.cpu_percent);
  fields::Read(j, "memory_bytes", v.memory_bytes);
  fields::Read(j, "memory_percent", v.memory_percent);
  fields::Read(j, "started_at", v.started_at);
  fields::Read(j, "uptime_seconds", v.uptime_seconds);
  fields::Read(j, "version", v.version);
  fields::Read(j, "build_id", v.build_id);
}

void to_json(J& j, const SubprocessStatus& v) {
  j = J::object();
  j["name"] = v.name;
  j["pid"] = v.pid;
  j["state"] = v.state;
  j["cpu_percent"] = v.cpu_percent;
  j["memory_bytes"] = v.memory_bytes;
  j["memory_percent"] = v.memory_percent;
  SetTimeOmitZero(j, "started_at", v.started_at);
  j["uptime_seconds"] = v.uptime_seconds;
  j["restart_count"] = v.restart_count;
  base::SetOmitEmpty(j, "last_exit_code", v.last_exit_code);
  base::SetOmitEmpty(j, "circuit_breaker_state", v.circuit_breaker_state);
  base::SetOmitEmpty(j, "version", v.version);
  base::SetOmitEmpty(j, "build_id", v.build_id);
  base::SetOmitEmpty(j, "update_channel", v.update_channel);
  if (!v.extra.empty()) {
    J extra = J::object();
    for (const auto& [k, e] : v.extra) extra[k] = J(e);
    j["extra"] = std::move(extra);
  }
}

void from_json(const base::Json& j, SubprocessStatus& v) {
  fields::Read(j, "name", v.name);
  fields::Read(j, "pid", v.pid);
  fields::Read(j, "state", v.state);
  fields::Read(j, "cpu_percent", v.cpu_percent);
  fields::Read(j, "memory_bytes", v.memory_bytes);
  fields::Read(j, "memory_percent", v.memory_percent);
  fields::Read(j, "started_at", v.started_at);
  fields::Read(j, "uptime_seconds", v.uptime_seconds);
  fields::Read(j, "restart_count", v.restart_count);
  fields::Read(j, "last_exit_code", v.last_exit_code);
  fields::Read(j, "circuit_breaker_state", v.circuit_breaker_state);
  fields::Read(j, "version", v.version);
  fields::Read(j, "build_id", v.build_id);
  fields::Read(j, "update_channel", v.update_channel);
  fields::Read(j, "extra", v.extra);
}

void to_json(J& j, const WebSocketConnectionStats& v) {
  j = J::object();
  j["connected"] = v.connected;
  base::SetOmitEmpty(j, "reconnecting", v.reconnecting);
  SetTimeOmitZero(j, "connected_since", v.connected_since);
  j["total_connections"] = v.total_connections;
  j["total_disconnects"] = v.total_disconnects;
  SetTimeOmitZero(j, "last_disconnect_time", v.last_disconnect_time);
  base::SetOmitEmpty(j, "last_disconnect_err", v.last_disconnect_err);
  j["bad_opcode_count"] = v.bad_opcode_count;
  SetTimeOmitZero(j, "last_bad_opcode_time", v.last_bad_opcode_time);
  j["bad_handshake_count"] = v.bad_handshake_count;
  SetTimeOmitZero(j, "last_bad_handshake_time", v.last_bad_handshake_time);
}

void from_json(const base::Json& j, WebSocketConnectionStats& v) {
  fields::Read(j, "connected", v.connected);
  fields::Read(j, "reconnecting", v.reconnecting);
  fields::Read(j, "connected_since", v.connected_since);
  fields::Read(j, "total_connections", v.total_connections);
  fields::Read(j, "total_disconnects", v.total_disconnects);
  fields::Read(j, "last_disconnect_time", v.last_disconnect_time);
  fields::Read(j, "last_disconnect_err", v.last_disconnect_err);
  fields::Read(j, "bad_opcode_count", v.bad_opcode_count);
  fields::Read(j, "last_bad_opcode_time", v.last_bad_opcode_time);
  fields::Read(j, "bad_handshake_count", v.bad_handshake_count);
  fields::Read(j, "last_bad_handshake_time", v.last_bad_handshake_time);
}

#define QV_ROUTER_COUNTERS(X)                                                              \
  X(messages_from_ws) X(messages_to_ws) X(messages_from_ipc) X(messages_to_ipc)           \
  X(routing_errors) X(queued_messages) X(dropped_messages) X(outgoing_queued_messages)    \
  X(outgoing_flushed_messages) X(outgoing_dropped_messages) X(outgoing_queue_length)

void to_json(J& j, const IPCRouterStats& v) {
  j = J::object();
#define QV_SET(name) j[#name] = v.name;
  QV_ROUTER_COUNTERS(QV_SET)
#undef QV_SET
}

void from_json(const base::Json& j, IPCRouterStats& v) {
#define QV_GET(name) fields::Read(j, #name, v.name);
  QV_ROUTER_COUNTERS(QV_GET)
#undef QV_GET
}

#undef QV_ROUTER_COUNTERS

void to_json(J& j, const AgentStatus& v) {
  j = J::object();
  j["pid"] = v.pid;
  j["state"] = v.state;
  j["cpu_percent"] = v.cpu_percent;
  j["memory_bytes"] = v.memory_bytes;
  j["memory_percent"] = v.memory_percent;
  SetTime(j, "started_at", v.started_at);
  j["uptime_seconds"] = v.uptime_seconds;
  j["version"] = v.version;
  j["build_id"] = v.build_id;
  j["task_count"] = v.task_count;
  j["cpu_count"] = v.cpu_count;
  j["update_channel"] = v.update_channel;
  j["proxy_url"] = v.proxy_url;
  j["tunnel_state"] = v.tunnel_state;
  j["tunnel_target"] = v.tunnel_target;
  j["resource_control_available"] = v.resource_control_available;
  j["resource_control_reason"] = v.resource_control_reason;
}

void from_json(const base::Json& j, AgentStatus& v) {
  fields::Read(j, "pid", v.pid);
  fields::Read(j, "state", v.state);
  fields::Read(j, "cpu_percent", v.cpu_percent);
  fields::Read(j, "memory_bytes", v.memory_bytes);
  fields::Read(j, "memory_percent", v.memory_percent);
  fields::Read(j, "started_at", v.started_at);
  fields::Read(j, "uptime_seconds", v.uptime_seconds);
  fields::Read(j, "version", v.version);
  fields::Read(j, "build_id", v.build_id);
  fields::Read(j, "task_count", v.task_count);
  fields::Read(j, "cpu_count", v.cpu_count);
  fields::Read(j, "update_channel", v.update_channel);
  fields::Read(j, "proxy_url", v.proxy_url);
  fields::Read(j, "tunnel_state", v.tunnel_state);
  fields::Read(j, "tunnel_target", v.tunnel_target);
  fields::Read(j, "resource_control_available", v.resource_control_available);
  fields::Read(j, "resource_control_reason", v.resource_control_reason);
}

void to_json(J& j, const AgentStatusPayload& v) {
  j = J::object();
  j["agent_uuid"] = v.agent_uuid;
  SetTime(j, "timestamp", v.timestamp);
  j["agent"] = v.agent;
  if (!v.system_services.empty()) j["system_services"] = List(v.system_services);
  j["subprocesses"] = List(v.subprocesses);
  if (!v.changes.empty()) j["changes"] = List(v.changes);
  if (!v.metrics.empty()) {
    J metrics = J::object();
    for (const auto& [name, points] : v.metrics) metrics[name] = List(points);
    j["metrics"] = std::move(metrics);
  }
  if (v.websocket_stats) j["websocket_stats"] = *v.websocket_stats;
  if (v.ipc_router_stats) j["ipc_router_stats"] = *v.ipc_router_stats;
}

void from_json(const base::Json& j, AgentStatusPayload& v) {
  fields::Read(j, "agent_uuid", v.agent_uuid);
  fields::Read(j, "timestamp", v.timestamp);
  fields::Read(j, "agent", v.agent);
  fields::Read(j, "system_services", v.system_services);
  fields::Read(j, "subprocesses", v.subprocesses);
  fields::Read(j, "changes", v.changes);
  fields::Read(j, "metrics", v.metrics);
  fields::Read(j, "websocket_stats", v.websocket_stats);
  fields::Read(j, "ipc_router_stats", v.ipc_router_stats);
}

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
