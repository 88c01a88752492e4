/*
 * Holds the field lists of the monitoring records and defines their codecs. The settings nest
 * check definitions through their checks member, while the command message stands alone. Many
 * fields are marked kOmitEmpty, so an absent key and an empty, zero or false value mean the same
 * in the JSON. The lists live in this .cpp file, so other source files cannot use them to nest
 * these records.
 */
#include "models/monitoring.h"

#include "models/codec_json.h"

namespace models {

using codec::Field;
using codec::kOmitEmpty;

constexpr auto CodecFields(codec::Tag<CheckDefinition>) {
  // For the numbers marked kOmitEmpty, 0 cannot be told from unset: with warning 0 and critical 95
  // only "critical" is written. enabled carries no such mark, so a disabled check says false
  // explicitly.
  return codec::Record("CheckDefinition", "check definition",
                       Field{"name", &CheckDefinition::name},
                       Field{"type", &CheckDefinition::type},
                       Field{"target", &CheckDefinition::target, kOmitEmpty},
                       Field{"command", &CheckDefinition::command, kOmitEmpty},
                       Field{"arguments", &CheckDefinition::arguments, kOmitEmpty},
                       Field{"interval", &CheckDefinition::interval, kOmitEmpty},
                       Field{"timeout", &CheckDefinition::timeout, kOmitEmpty},
                       Field{"warning", &CheckDefinition::warning, kOmitEmpty},
                       Field{"critical", &CheckDefinition::critical, kOmitEmpty},
                       Field{"enabled", &CheckDefinition::enabled});
}

constexpr auto CodecFields(codec::Tag<MonitoringConfig>) {
  // The intervals and the attempt count are written even when 0, unlike the interval of a single
  // check. Only an empty checks list or scripts path is left out.
  return codec::Record("MonitoringConfig", "monitoring settings",
                       Field{"enabled", &MonitoringConfig::enabled},
                       Field{"check_interval", &MonitoringConfig::check_interval},
                       Field{"retry_interval", &MonitoringConfig::retry_interval},
                       Field{"max_check_attempts", &MonitoringConfig::max_check_attempts},
                       Field{"telegraf_enabled", &MonitoringConfig::telegraf_enabled},
                       Field{"checks", &MonitoringConfig::checks, kOmitEmpty},
                       Field{"scripts_path", &MonitoringConfig::scripts_path, kOmitEmpty});
}

constexpr auto CodecFields(codec::Tag<MonitoringCommandMessage>) {
  using M = MonitoringCommandMessage;
  // Only type, vm_uuid and command are always present. A plain command therefore stays at three
  // keys, and the acknowledgement and downtime fields appear once they differ from their empty
  // value.
  return codec::Record("MonitoringCommandMessage", "monitoring command",
                       Field{"type", &M::type},
                       Field{"vm_uuid", &M::vm_uuid},
                       Field{"command", &M::command},
                       Field{"check_name", &M::check_name, kOmitEmpty},
                       Field{"ack_comment", &M::ack_comment, kOmitEmpty},
                       Field{"ack_sticky", &M::ack_sticky, kOmitEmpty},
                       Field{"ack_notify", &M::ack_notify, kOmitEmpty},
                       Field{"downtime_start", &M::downtime_start, kOmitEmpty},
                       Field{"downtime_end", &M::downtime_end, kOmitEmpty},
                       Field{"downtime_comment", &M::downtime_comment, kOmitEmpty},
                       Field{"downtime_flexible", &M::downtime_flexible, kOmitEmpty});
}

}  // namespace models

// These stay below the field lists: each list has a deduced return type, so its body must be seen
// before any code can use it.
QUORVEL_CODEC_DEFINE(models::CheckDefinition);
QUORVEL_CODEC_DEFINE(models::MonitoringConfig);
QUORVEL_CODEC_DEFINE(models::MonitoringCommandMessage);
