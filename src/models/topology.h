#pragma once
// Service topology and process causality: what the observability component
// reports about the connections between services and the processes behind
// them. The agent carries these records (it neither builds nor reads them);
// wherever one is held or passed on it has exactly these keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "models/codec.h"

namespace models {

// Who ran a process: the account and the kind of session.
struct ExecutionContext {
  std::string username{};         // "username"
  std::string domain{};           // "domain", omitted when empty
  std::int64_t session_id = 0;    // "session_id", omitted when 0
  std::string integrity_level{};  // "integrity_level", omitted when empty
  bool elevated = false;          // "elevated", omitted when false
  std::string service_name{};     // "service_name", omitted when empty: the service that ran it
  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

// What started a process, when it is known.
struct TriggerInfo {
  std::string trigger_type{};  // "trigger_type": "service", "scheduled_task", "user", "remote", ...
  std::string source{};        // "source", omitted when empty: the task, service or peer
  std::string details{};       // "details", omitted when empty
  friend bool operator==(const TriggerInfo&, const TriggerInfo&) = default;
};

// One process of an ancestry chain, oldest last.
struct ProcessAncestor {
  std::int64_t pid = 0;         // "pid"
  std::int64_t ppid = 0;        // "ppid"
  std::string name{};           // "name"
  std::string command_line{};   // "command_line", omitted when empty
  std::string executable{};     // "executable", omitted when empty
  base::Time start_time_at{};   // "start_time_at"
  std::int64_t user_id = 0;     // "user_id", omitted when 0
  std::string username{};       // "username", omitted when empty
  friend bool operator==(const ProcessAncestor&, const ProcessAncestor&) = default;
};

// The process that opened a connection, with where it came from.
struct ProcessCausalityEvent {
  std::int64_t process_id = 0;                   // "process_id"
  std::string process_name{};                    // "process_name"
  std::string command_line{};                    // "command_line", omitted when empty
  std::vector<ProcessAncestor> ancestry_chain{};  // "ancestry_chain"
  ExecutionContext execution_context{};          // "execution_context"
  std::optional<TriggerInfo> trigger_info{};     // "trigger_info", omitted when none
  base::Time timestamp_at{};                     // "timestamp_at"
  friend bool operator==(const ProcessCausalityEvent&, const ProcessCausalityEvent&) = default;
};

// Counters of one edge over one window.
struct ConnectionStats {
  std::int64_t attempts = 0;                            // "attempts"
  std::int64_t successes = 0;                           // "successes"
  std::int64_t errors = 0;                              // "errors"
  std::map<std::int64_t, std::int64_t> errors_by_errno{};  // "errors_by_errno", omitted when empty
  std::int64_t latency_count = 0;                       // "latency_count", omitted when 0
  double latency_sum_ms = 0;                            // "latency_sum_ms", omitted when 0
  double latency_p95_ms = 0;                            // "latency_p95_ms", omitted when 0
  double latency_max_ms = 0;                            // "latency_max_ms", omitted when 0
  base::Time window_start_at{};                         // "window_start_at"
  base::Time window_end_at{};                           // "window_end_at"
  friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};

// A connection from a local service to a destination.
struct ServiceEdge {
  std::string source_service{};                         // "source_service"
  std::string source_service_type{};                    // "source_service_type"
  std::string destination_ip{};                         // "destination_ip"
  std::int64_t destination_port = 0;                    // "destination_port"
  std::string protocol{};                               // "protocol"
  std::string destination_host{};                       // "destination_host", omitted when empty
  std::string destination_host_source{};                // "destination_host_source", omitted when empty
  std::vector<std::string> destination_ips{};           // "destination_ips", omitted when empty
  ConnectionStats stats{};                              // "stats"
  std::vector<ProcessCausalityEvent> origin_causality{};  // "origin_causality", omitted when empty
  std::string dependency_type{};                        // "dependency_type", omitted when empty
  std::string dependency_category{};                    // "dependency_category", omitted when empty
  std::string dependency_service{};                     // "dependency_service", omitted when empty
  std::string dependency_display_name{};                // "dependency_display_name", omitted when empty
  bool dependency_encrypted = false;                    // "dependency_encrypted", omitted when false
  friend bool operator==(const ServiceEdge&, const ServiceEdge&) = default;
};

// A local service listening on a port.
struct ServiceListener {
  std::string service{};        // "service"
  std::string service_type{};   // "service_type"
  std::string listen_ip{};      // "listen_ip"
  std::int64_t listen_port = 0; // "listen_port"
  std::string protocol{};       // "protocol"
  friend bool operator==(const ServiceListener&, const ServiceListener&) = default;
};

// What the collector could observe.
struct TopologyCapabilities {
  bool topology = false;              // "topology"
  bool connect_latency = false;       // "connect_latency"
  bool connect_errors = false;        // "connect_errors"
  bool dns_capture = false;           // "dns_capture", omitted when false
  bool tls_sni = false;               // "tls_sni", omitted when false
  bool origin_causality = false;      // "origin_causality", omitted when false
  bool dependency_detection = false;  // "dependency_detection", omitted when false
  friend bool operator==(const TopologyCapabilities&, const TopologyCapabilities&) = default;
};

// One topology report.
struct ServiceTopologyReport {
  std::string collection_mode{};            // "collection_mode"
  std::string kernel_version{};             // "kernel_version", omitted when empty
  std::string ebpf_error{};                 // "ebpf_error", omitted when empty
  TopologyCapabilities capabilities{};      // "capabilities"
  std::vector<ServiceEdge> edges{};         // "edges", omitted when empty
  std::vector<ServiceListener> listeners{}; // "listeners", omitted when empty
  friend bool operator==(const ServiceTopologyReport&, const ServiceTopologyReport&) = default;
};

// An alert about an edge (a threshold crossed).
struct ServiceAlert {
  std::string id{};                   // "id"
  std::string type{};                 // "type"
  std::string severity{};             // "severity"
  std::string source_service{};       // "source_service"
  std::string source_service_type{};  // "source_service_type"
  std::string destination_ip{};       // "destination_ip"
  std::int64_t destination_port = 0;  // "destination_port"
  std::string protocol{};             // "protocol"
  std::string message{};              // "message"
  double value = 0;                   // "value"
  double threshold = 0;               // "threshold"
  base::Time first_seen_at{};         // "first_seen_at"
  base::Time last_seen_at{};          // "last_seen_at"
  std::int64_t count = 0;             // "count"
  friend bool operator==(const ServiceAlert&, const ServiceAlert&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::ExecutionContext);
QUORVEL_CODEC_DECLARE(models::TriggerInfo);
QUORVEL_CODEC_DECLARE(models::ProcessAncestor);
QUORVEL_CODEC_DECLARE(models::ProcessCausalityEvent);
QUORVEL_CODEC_DECLARE(models::ConnectionStats);
QUORVEL_CODEC_DECLARE(models::ServiceEdge);
QUORVEL_CODEC_DECLARE(models::ServiceListener);
QUORVEL_CODEC_DECLARE(models::TopologyCapabilities);
QUORVEL_CODEC_DECLARE(models::ServiceTopologyReport);
QUORVEL_CODEC_DECLARE(models::ServiceAlert);
