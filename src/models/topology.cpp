/*
 * Defines the JSON form of topology reports, process causality and alerts, one field list per
 * record. The records nest: a report holds edges and listeners, an edge holds its statistics and
 * the causality events behind it, and an event holds its ancestors, execution context and trigger.
 * ServiceAlert stands apart and names its edge by plain values. Keys are written in list order,
 * and kOmitEmpty drops a member at its empty, zero or false value; decoding then leaves the
 * default in place, so a record survives the round trip unchanged.
 */
#include "models/topology.h"

#include "models/codec_json.h"

namespace models {

using codec::Field;
using codec::kOmitEmpty;

// Only username is certain to appear: a context with nothing else set encodes as
// {"username":"SYSTEM"}. Session 0 and an unset session_id are the same value in the struct and
// both give no key.
constexpr auto CodecFields(codec::Tag<ExecutionContext>) {
  using M = ExecutionContext;
  return codec::Record("ExecutionContext", "execution context",
                       Field{"username", &M::username},
                       Field{"domain", &M::domain, kOmitEmpty},
                       Field{"session_id", &M::session_id, kOmitEmpty},
                       Field{"integrity_level", &M::integrity_level, kOmitEmpty},
                       Field{"elevated", &M::elevated, kOmitEmpty},
                       Field{"service_name", &M::service_name, kOmitEmpty});
}

// A trigger without details, such as "service" started by "Spooler", encodes to trigger_type and
// source alone.
constexpr auto CodecFields(codec::Tag<TriggerInfo>) {
  using M = TriggerInfo;
  return codec::Record("TriggerInfo", "trigger",
                       Field{"trigger_type", &M::trigger_type},
                       Field{"source", &M::source, kOmitEmpty},
                       Field{"details", &M::details, kOmitEmpty});
}

// pid and ppid are written even at 0, whereas user_id 0 is dropped, so a reader has to take a
// missing user_id as 0.
constexpr auto CodecFields(codec::Tag<ProcessAncestor>) {
  using M = ProcessAncestor;
  return codec::Record("ProcessAncestor", "process ancestor",
                       Field{"pid", &M::pid},
                       Field{"ppid", &M::ppid},
                       Field{"name", &M::name},
                       Field{"command_line", &M::command_line, kOmitEmpty},
                       Field{"executable", &M::executable, kOmitEmpty},
                       Field{"start_time_at", &M::start_time_at},
                       Field{"user_id", &M::user_id, kOmitEmpty},
                       Field{"username", &M::username, kOmitEmpty});
}

// ancestry_chain and execution_context have no kOmitEmpty, so their keys stay even when they hold
// nothing. trigger_info is a std::optional, which keeps "no trigger known" distinct from a trigger
// whose strings are empty.
constexpr auto CodecFields(codec::Tag<ProcessCausalityEvent>) {
  using M = ProcessCausalityEvent;
  return codec::Record("ProcessCausalityEvent", "process causality event",
                       Field{"process_id", &M::process_id},
                       Field{"process_name", &M::process_name},
                       Field{"command_line", &M::command_line, kOmitEmpty},
                       Field{"ancestry_chain", &M::ancestry_chain},
                       Field{"execution_context", &M::execution_context},
                       Field{"trigger_info", &M::trigger_info, kOmitEmpty},
                       Field{"timestamp_at", &M::timestamp_at});
}

// JSON object keys are text, so the integer keys of errors_by_errno are converted both ways:
// {10061: 1} becomes {"10061":1}, and a key that is no integer makes decoding fail. The latency
// members are dropped one by one, each on its own zero, not as a group governed by latency_count.
// The three counters and both window times are written regardless.
constexpr auto CodecFields(codec::Tag<ConnectionStats>) {
  using M = ConnectionStats;
  return codec::Record("ConnectionStats", "connection statistics",
                       Field{"attempts", &M::attempts},
                       Field{"successes", &M::successes},
                       Field{"errors", &M::errors},
                       Field{"errors_by_errno", &M::errors_by_errno, kOmitEmpty},
                       Field{"latency_count", &M::latency_count, kOmitEmpty},
                       Field{"latency_sum_ms", &M::latency_sum_ms, kOmitEmpty},
                       Field{"latency_p95_ms", &M::latency_p95_ms, kOmitEmpty},
                       Field{"latency_max_ms", &M::latency_max_ms, kOmitEmpty},
                       Field{"window_start_at", &M::window_start_at},
                       Field{"window_end_at", &M::window_end_at});
}

// stats is a nested object that is present for every edge, even with all counters at 0. Each
// dependency member is judged alone: an edge with only dependency_encrypted set writes that key
// and none of the other four.
constexpr auto CodecFields(codec::Tag<ServiceEdge>) {
  using M = ServiceEdge;
  return codec::Record("ServiceEdge", "service edge",
                       Field{"source_service", &M::source_service},
                       Field{"source_service_type", &M::source_service_type},
                       Field{"destination_ip", &M::destination_ip},
                       Field{"destination_port", &M::destination_port},
                       Field{"protocol", &M::protocol},
                       Field{"destination_host", &M::destination_host, kOmitEmpty},
                       Field{"destination_host_source", &M::destination_host_source, kOmitEmpty},
                       Field{"destination_ips", &M::destination_ips, kOmitEmpty},
                       Field{"stats", &M::stats},
                       Field{"origin_causality", &M::origin_causality, kOmitEmpty},
                       Field{"dependency_type", &M::dependency_type, kOmitEmpty},
                       Field{"dependency_category", &M::dependency_category, kOmitEmpty},
                       Field{"dependency_service", &M::dependency_service, kOmitEmpty},
                       Field{"dependency_display_name", &M::dependency_display_name, kOmitEmpty},
                       Field{"dependency_encrypted", &M::dependency_encrypted, kOmitEmpty});
}

// Nothing is omitted here, so a listener has the same five keys whatever its values.
constexpr auto CodecFields(codec::Tag<ServiceListener>) {
  using M = ServiceListener;
  return codec::Record("ServiceListener", "service listener",
                       Field{"service", &M::service},
                       Field{"service_type", &M::service_type},
                       Field{"listen_ip", &M::listen_ip},
                       Field{"listen_port", &M::listen_port},
                       Field{"protocol", &M::protocol});
}

// The first three flags are written as true or false, the last four only when true. With topology,
// connect_latency and dns_capture set, the object holds "connect_errors":false but no tls_sni,
// origin_causality or dependency_detection.
constexpr auto CodecFields(codec::Tag<TopologyCapabilities>) {
  using M = TopologyCapabilities;
  return codec::Record("TopologyCapabilities", "topology capabilities",
                       Field{"topology", &M::topology},
                       Field{"connect_latency", &M::connect_latency},
                       Field{"connect_errors", &M::connect_errors},
                       Field{"dns_capture", &M::dns_capture, kOmitEmpty},
                       Field{"tls_sni", &M::tls_sni, kOmitEmpty},
                       Field{"origin_causality", &M::origin_causality, kOmitEmpty},
                       Field{"dependency_detection", &M::dependency_detection, kOmitEmpty});
}

// A default report shrinks to collection_mode and capabilities. Empty edges or listeners leave no
// key, so a reader must treat a missing list as an empty one.
constexpr auto CodecFields(codec::Tag<ServiceTopologyReport>) {
  using M = ServiceTopologyReport;
  return codec::Record("ServiceTopologyReport", "service topology report",
                       Field{"collection_mode", &M::collection_mode},
                       Field{"kernel_version", &M::kernel_version, kOmitEmpty},
                       Field{"ebpf_error", &M::ebpf_error, kOmitEmpty},
                       Field{"capabilities", &M::capabilities},
                       Field{"edges", &M::edges, kOmitEmpty},
                       Field{"listeners", &M::listeners, kOmitEmpty});
}

// Without kOmitEmpty, zero readings stay visible. value and threshold are doubles and keep a
// decimal point when whole: 200 is written as 200.0.
constexpr auto CodecFields(codec::Tag<ServiceAlert>) {
  using M = ServiceAlert;
  return codec::Record("ServiceAlert", "service alert",
                       Field{"id", &M::id},
                       Field{"type", &M::type},
                       Field{"severity", &M::severity},
                       Field{"source_service", &M::source_service},
                       Field{"source_service_type", &M::source_service_type},
                       Field{"destination_ip", &M::destination_ip},
                       Field{"destination_port", &M::destination_port},
                       Field{"protocol", &M::protocol},
                       Field{"message", &M::message},
                       Field{"value", &M::value},
                       Field{"threshold", &M::threshold},
                       Field{"first_seen_at", &M::first_seen_at},
                       Field{"last_seen_at", &M::last_seen_at},
                       Field{"count", &M::count});
}

}  // namespace models

// Every record declared in the header has its line here, nested ones included. The order matches
// the field lists above, with contained records ahead of those that hold them.
QUORVEL_CODEC_DEFINE(models::ExecutionContext);
QUORVEL_CODEC_DEFINE(models::TriggerInfo);
QUORVEL_CODEC_DEFINE(models::ProcessAncestor);
QUORVEL_CODEC_DEFINE(models::ProcessCausalityEvent);
QUORVEL_CODEC_DEFINE(models::ConnectionStats);
QUORVEL_CODEC_DEFINE(models::ServiceEdge);
QUORVEL_CODEC_DEFINE(models::ServiceListener);
QUORVEL_CODEC_DEFINE(models::TopologyCapabilities);
QUORVEL_CODEC_DEFINE(models::ServiceTopologyReport);
QUORVEL_CODEC_DEFINE(models::ServiceAlert);
