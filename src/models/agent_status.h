#pragma once
// The periodic agent status report posted to the appliance (POST of the
// agent status, see docs/protocol.md "Appliance REST") and its parts.
//
// Encoding follows the wire conventions: snake_case keys in field order,
// members marked "omitted when empty" left out when empty, times as
// RFC 3339 texts with nanoseconds and zone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/raw_json.h"
#include "base/time.h"
#include "models/codec.h"

namespace models {

// One CPU/memory sample of a process.
struct AgentMetricPoint {
  base::Time timestamp{};           // "timestamp"
  double cpu_percent = 0;         // "cpu_percent"
  std::int64_t memory_bytes = 0;  // "memory_bytes"
  friend bool operator==(const AgentMetricPoint&, const AgentMetricPoint&) = default;
};

// A state change of a process seen by the heartbeat.
struct AgentStatusChange {
  base::Time timestamp{};     // "timestamp"
  std::string name{};         // "name"
  std::string change_type{};  // "change_type"
  std::string old_value{};    // "old_value"
  std::string new_value{};    // "new_value"
  int exit_code = 0;        // "exit_code", omitted when 0
  friend bool operator==(const AgentStatusChange&, const AgentStatusChange&) = default;
};

// One watched system service.
struct SystemServiceStatus {
  std::string name{};                // "name"
  int pid = 0;                     // "pid"
  std::string state{};               // "state"
  double cpu_percent = 0;          // "cpu_percent"
  std::int64_t memory_bytes = 0;   // "memory_bytes"
  double memory_percent = 0;       // "memory_percent"
  base::Time started_at{};           // "started_at", omitted when zero
  std::int64_t uptime_seconds = 0; // "uptime_seconds"
  std::string version{};             // "version", omitted when empty
  std::string build_id{};            // "build_id", omitted when empty
  friend bool operator==(const SystemServiceStatus&, const SystemServiceStatus&) = default;
};

// One component process as the component registry reports it.
struct SubprocessStatus {
  std::string name{};                    // "name"
  int pid = 0;                         // "pid"
  std::string state{};                   // "state"
  double cpu_percent = 0;              // "cpu_percent"
  std::int64_t memory_bytes = 0;       // "memory_bytes"
  double memory_percent = 0;           // "memory_percent"
  base::Time started_at{};               // "started_at", omitted when zero
  std::int64_t uptime_seconds = 0;     // "uptime_seconds"
  int restart_count = 0;               // "restart_count"
  int last_exit_code = 0;              // "last_exit_code", omitted when 0
  std::string circuit_breaker_state{};   // "circuit_breaker_state", omitted when empty
  std::string version{};                 // "version", omitted when empty
  std::string build_id{};                // "build_id", omitted when empty
  std::string update_channel{};          // "update_channel", omitted when empty
  std::map<std::string, base::RawJson> extra{};  // "extra", omitted when empty
  friend bool operator==(const SubprocessStatus&, const SubprocessStatus&) = default;
};

// Statistics of the WebSocket connection.
struct WebSocketConnectionStats {
  bool connected = false;                // "connected"
  bool reconnecting = false;             // "reconnecting", omitted when false
  base::Time connected_since{};            // "connected_since", omitted when zero
  std::uint64_t total_connections = 0;   // "total_connections"
  std::uint64_t total_disconnects = 0;   // "total_disconnects"
  base::Time last_disconnect_time{};       // "last_disconnect_time", omitted when zero
  std::string last_disconnect_err{};       // "last_disconnect_err", omitted when empty
  std::uint64_t bad_opcode_count = 0;    // "bad_opcode_count"
  base::Time last_bad_opcode_time{};       // "last_bad_opcode_time", omitted when zero
  std::uint64_t bad_handshake_count = 0; // "bad_handshake_count"
  base::Time last_bad_handshake_time{};    // "last_bad_handshake_time", omitted when zero
  friend bool operator==(const WebSocketConnectionStats&, const WebSocketConnectionStats&) = default;
};

// Counters of the component message router.
struct IPCRouterStats {
  std::uint64_t messages_from_ws = 0;
  std::uint64_t messages_to_ws = 0;
  std::uint64_t messages_from_ipc = 0;
  std::uint64_t messages_to_ipc = 0;
  std::uint64_t routing_errors = 0;
  std::uint64_t queued_messages = 0;
  std::uint64_t dropped_messages = 0;
  std::uint64_t outgoing_queued_messages = 0;
  std::uint64_t outgoing_flushed_messages = 0;
  std::uint64_t outgoing_dropped_messages = 0;
  int outgoing_queue_length = 0;
  friend bool operator==(const IPCRouterStats&, const IPCRouterStats&) = default;
};

// The agent's own block of the report (JSON keys in comments).
struct AgentStatus {
  int pid = 0;                          // "pid"
  std::string state{};                    // "state"
  double cpu_percent = 0;               // "cpu_percent"
  std::int64_t memory_bytes = 0;        // "memory_bytes"
  double memory_percent = 0;            // "memory_percent"
  base::Time started_at{};                // "started_at"
  std::int64_t uptime_seconds = 0;      // "uptime_seconds"
  std::string version{};                  // "version"
  std::string build_id{};                 // "build_id"
  int task_count = 0;                   // "task_count": concurrent tasks alive, at least 1
  int cpu_count = 0;                    // "cpu_count"
  std::string update_channel{};           // "update_channel"
  std::string proxy_url{};                // "proxy_url" (credentials already masked)
  std::string tunnel_state{};             // "tunnel_state"
  std::string tunnel_target{};            // "tunnel_target"
  bool resource_control_available = false;  // "resource_control_available"
  std::string resource_control_reason{};  // "resource_control_reason"
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// One status report.
struct AgentStatusPayload {
  std::string agent_uuid{};                                  // "agent_uuid"
  base::Time timestamp{};                                    // "timestamp"
  AgentStatus agent{};                                       // "agent"
  std::vector<SystemServiceStatus> system_services{};        // "system_services", omitted when empty
  std::vector<SubprocessStatus> subprocesses{};              // "subprocesses", always written ([] when none)
  std::vector<AgentStatusChange> changes{};                  // "changes", omitted when empty
  std::map<std::string, std::vector<AgentMetricPoint>> metrics{};  // "metrics", omitted when empty
  std::optional<WebSocketConnectionStats> websocket_stats{}; // "websocket_stats", omitted when none
  std::optional<IPCRouterStats> ipc_router_stats{};          // "ipc_router_stats", omitted when none
  friend bool operator==(const AgentStatusPayload&, const AgentStatusPayload&) = default;
};

}  // namespace models

// models::Encode(payload) is the body of the status post.
QUORVEL_CODEC_DECLARE(models::AgentMetricPoint);
QUORVEL_CODEC_DECLARE(models::AgentStatusChange);
QUORVEL_CODEC_DECLARE(models::SystemServiceStatus);
QUORVEL_CODEC_DECLARE(models::SubprocessStatus);
QUORVEL_CODEC_DECLARE(models::WebSocketConnectionStats);
QUORVEL_CODEC_DECLARE(models::IPCRouterStats);
QUORVEL_CODEC_DECLARE(models::AgentStatus);
QUORVEL_CODEC_DECLARE(models::AgentStatusPayload);
