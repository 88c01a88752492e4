#pragma once
// Monitoring records: the settings of the monitoring component and the
// monitoring commands the appliance sends over the WebSocket
// ("monitoring_command", see docs/protocol.md "WebSocket").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "models/codec.h"

namespace models {

// The kind of a monitoring check.
using CheckType = std::string;
inline constexpr std::string_view kCheckService = "service";  // a system service is running
inline constexpr std::string_view kCheckProcess = "process";  // a process of that image runs
inline constexpr std::string_view kCheckPort = "port";        // a TCP port answers
inline constexpr std::string_view kCheckHTTP = "http";        // an address answers with a good status
inline constexpr std::string_view kCheckDisk = "disk";        // used share of a volume
inline constexpr std::string_view kCheckCPU = "cpu";          // processor load
inline constexpr std::string_view kCheckMemory = "memory";    // used share of memory
inline constexpr std::string_view kCheckScript = "script";    // a script from the scripts path

// One check of the monitoring settings.
struct CheckDefinition {
  std::string name{};                  // "name"
  CheckType type{};                    // "type", one of the kCheck* texts
  std::string target{};                // "target", omitted when empty: service, process, host:port, address or volume
  std::string command{};               // "command", omitted when empty: the script of a script check
  std::vector<std::string> arguments{};  // "arguments", omitted when empty
  std::int64_t interval = 0;           // "interval" (seconds), omitted when 0: the settings' check interval
  std::int64_t timeout = 0;            // "timeout" (seconds), omitted when 0
  double warning = 0;                  // "warning" threshold, omitted when 0
  double critical = 0;                 // "critical" threshold, omitted when 0
  bool enabled = false;                // "enabled"
  friend bool operator==(const CheckDefinition&, const CheckDefinition&) = default;
};

// The monitoring component's settings.
struct MonitoringConfig {
  bool enabled = false;                  // "enabled"
  std::int64_t check_interval = 0;       // "check_interval"
  std::int64_t retry_interval = 0;       // "retry_interval"
  std::int64_t max_check_attempts = 0;   // "max_check_attempts"
  bool telegraf_enabled = false;         // "telegraf_enabled"
  std::vector<CheckDefinition> checks{}; // "checks", omitted when empty
  std::string scripts_path{};            // "scripts_path", omitted when empty
  friend bool operator==(const MonitoringConfig&, const MonitoringConfig&) = default;
};

// appliance -> agent: a command about a monitoring check (acknowledge a
// problem, schedule a downtime, ...).
struct MonitoringCommandMessage {
  std::string type{};              // "type"
  std::string vm_uuid{};           // "vm_uuid"
  std::string command{};           // "command"
  std::string check_name{};        // "check_name", omitted when empty
  std::string ack_comment{};       // "ack_comment", omitted when empty
  bool ack_sticky = false;         // "ack_sticky", omitted when false
  bool ack_notify = false;         // "ack_notify", omitted when false
  base::Time downtime_start{};     // "downtime_start", omitted when zero
  base::Time downtime_end{};       // "downtime_end", omitted when zero
  std::string downtime_comment{};  // "downtime_comment", omitted when empty
  bool downtime_flexible = false;  // "downtime_flexible", omitted when false
  friend bool operator==(const MonitoringCommandMessage&, const MonitoringCommandMessage&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::CheckDefinition);
QUORVEL_CODEC_DECLARE(models::MonitoringConfig);
QUORVEL_CODEC_DECLARE(models::MonitoringCommandMessage);
