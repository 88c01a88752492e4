// The feature configurations the kinds hand to their processes, with the
// agent's fixed settings of the reporter, topology discovery and process
// tracking. Keys are written in the order the components document them.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/kinds.h"
#include "base/json.h"

namespace agent {

namespace {

using base::OrderedJson;
using base::SetOmitEmpty;

// What the reporter collects; every inventory kind is on.
struct ReporterFeatureFlags {
  // ReporterFeatureConfig copies these fields into its JSON one by one, so a new field here
  // reaches the process only once a matching entry is added there.
  bool collect_packages = true;
  bool collect_updates = true;
  bool collect_services = true;
  bool collect_containers = true;
  bool collect_docker_images = true;
  bool collect_licenses = true;
  bool collect_arp_table = true;
  bool collect_security_posture = true;
};
// False is an empty value for SetOmitEmpty, so as it stands the reporter's JSON has no debug_mode
// key at all.
constexpr bool kReporterDebugMode = false;

// Topology discovery as the agent configures it.
constexpr std::int64_t kTopologyMaxEdges = 10000;
constexpr std::int64_t kTopologyAggregationWindowSeconds = 60;
constexpr double kTopologyLatencyAlertThresholdMs = 1000;
constexpr double kTopologyErrorRateAlertThreshold = 0.05;
constexpr std::int64_t kTopologyMinAttemptsForAlert = 10;
constexpr std::int64_t kTopologyAlertCooldownSeconds = 300;
constexpr std::int64_t kTopologyMaxOriginCausalityPerEdge = 10;
constexpr std::int64_t kTopologyStaleEdgeSeconds = 3600;
constexpr double kTopologyMinEdgeBytes = 1;

// Process tracking as the agent configures it.
constexpr bool kProcTrackAllExits = false;
constexpr std::int64_t kProcTrackBatchSize = 100;
constexpr std::int64_t kProcTrackFlushIntervalSeconds = 10;
constexpr std::int64_t kProcTrackMaxEventsPerMinute = 1000;
constexpr bool kProcTrackIncludeCausality = true;
// Processes whose starts and exits are system noise.
const std::vector<std::string>& ExcludedProcesses() {
  // Built once, on the first call, and shared by reference afterwards; the language makes that
  // first initialization safe across threads. The tests expect 13 entries, so adding or removing a
  // name means changing that count too.
  static const std::vector<std::string> names = {
      "System",      "Idle",         "Registry",     "smss.exe",      "csrss.exe",
      "wininit.exe", "services.exe", "lsass.exe",    "winlogon.exe",  "svchost.exe",
      "dwm.exe",     "conhost.exe",  "fontdrvhost.exe",
  };
  return names;
}

OrderedJson TopologyConfig() {
  // Switches are written when set, even when false; these are all on.
  OrderedJson j = OrderedJson::object();
  // A direct assignment writes the key whatever the value, while SetOmitEmpty leaves an empty
  // value out. Changing one of these switches to false therefore still tells the process so.
  j["enabled"] = true;
  j["enable_ebpf"] = true;
  SetOmitEmpty(j, "max_edges", kTopologyMaxEdges);
  SetOmitEmpty(j, "aggregation_window_seconds", kTopologyAggregationWindowSeconds);
  SetOmitEmpty(j, "latency_alert_threshold_ms", kTopologyLatencyAlertThresholdMs);
  SetOmitEmpty(j, "error_rate_alert_threshold", kTopologyErrorRateAlertThreshold);
  SetOmitEmpty(j, "min_attempts_for_alert", kTopologyMinAttemptsForAlert);
  SetOmitEmpty(j, "alert_cooldown_seconds", kTopologyAlertCooldownSeconds);
  SetOmitEmpty(j, "max_origin_causality_per_edge", kTopologyMaxOriginCausalityPerEdge);
  j["enable_origin_causality"] = true;
  j["enable_dependency_detection"] = true;
  // The list is empty, so no exclude_services key appears in the text; the line only holds the
  // key's place in the order.
  SetOmitEmpty(j, "exclude_services", std::vector<std::string>{});
  j["enable_edge_expiry"] = true;
  SetOmitEmpty(j, "stale_edge_seconds", kTopologyStaleEdgeSeconds);
  SetOmitEmpty(j, "min_edge_bytes", kTopologyMinEdgeBytes);
  return j;
}

OrderedJson ProcessTrackingConfig() {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = true;
  // Unlike the switches of TopologyConfig, this one goes through SetOmitEmpty: false means no key.
  // The object thus starts with enabled followed by batch_size, which is the order the tests
  // compare.
  SetOmitEmpty(j, "track_all_exits", kProcTrackAllExits);
  SetOmitEmpty(j, "batch_size", kProcTrackBatchSize);
  SetOmitEmpty(j, "flush_interval_seconds", kProcTrackFlushIntervalSeconds);
  SetOmitEmpty(j, "max_events_per_minute", kProcTrackMaxEventsPerMinute);
  SetOmitEmpty(j, "exclude_processes", ExcludedProcesses());
  // Written because it is true. Were the constant false, the key would vanish rather than read
  // false.
  SetOmitEmpty(j, "include_causality", kProcTrackIncludeCausality);
  return j;
}

}  // namespace

std::string ActionsFeatureConfig(const ActionsComponentConfig& meta) {
  OrderedJson j = OrderedJson::object();
  // Only the data path goes to the process; the record's proxy URL is not written. Without a data
  // path the result is the text {}, which is not an empty string, so the Feature step in the
  // reconcile still hands it over as a configuration.
  SetOmitEmpty(j, "data_path", meta.data_path);
  return base::DumpJson(j);
}

std::string TunnelsFeatureConfig(const TunnelsComponentConfig& meta) {
  OrderedJson j = OrderedJson::object();
  // The accessor for the health checker stays in the agent. An empty proxy URL leaves the object
  // empty, giving {}.
  SetOmitEmpty(j, "proxy_url", meta.proxy_url);
  return base::DumpJson(j);
}

std::string ReporterFeatureConfig(const ReporterComponentConfig& meta) {
  const ReporterFeatureFlags f;
  OrderedJson j = OrderedJson::object();
  // The key and the build ID are written even when empty, whereas the group and the data path
  // below disappear when they are. A reader of the JSON can count on the first two keys being
  // present.
  j["agent_key"] = meta.agent_key;
  j["agent_build_id"] = meta.agent_build_id;
  SetOmitEmpty(j, "group_uuid", meta.group_uuid);
  SetOmitEmpty(j, "data_path", meta.data_path);
  // The list of name and value pairs becomes a nested object whose members keep this order. The
  // tests compare the whole text, so moving an entry changes the expected string.
  j["features"] = OrderedJson{
      {"collect_packages", f.collect_packages},
      {"collect_updates", f.collect_updates},
      {"collect_services", f.collect_services},
      {"collect_containers", f.collect_containers},
      {"collect_docker_images", f.collect_docker_images},
      {"collect_licenses", f.collect_licenses},
      {"collect_arp_table", f.collect_arp_table},
      {"collect_security_posture", f.collect_security_posture},
  };
  SetOmitEmpty(j, "debug_mode", kReporterDebugMode);
  return base::DumpJson(j);
}

std::string ObservabilityFeatureConfig(bool topology_enabled, bool proctrack_enabled) {
  OrderedJson j = OrderedJson::object();
  // Both nested objects are the same for every call and carry their own enabled as true. The
  // server's choice travels only in the two last keys: for (false, true) the text has
  // topology.enabled true next to topology_enabled false.
  j["topology"] = TopologyConfig();
  j["process_tracking"] = ProcessTrackingConfig();
  j["topology_enabled"] = topology_enabled;
  j["proctrack_enabled"] = proctrack_enabled;
  return base::DumpJson(j);
}

}  // namespace agent
