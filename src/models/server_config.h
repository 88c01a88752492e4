#pragma once
// The agent configuration that the appliance serves (GET of the server
// configuration, see docs/protocol.md "Appliance REST").
//
// Only the members the agent reads are kept; the appliance's further
// settings are ignored when decoding.

#include <cstdint>
#include <optional>
#include <string>

#include "models/codec.h"

namespace models {

struct ServerConfig {
  std::string tenant_uuid{};                  // "tenant_uuid"
  bool debug_mode = false;                  // "debug_mode"
  std::int64_t report_interval = 0;         // "report_interval" (seconds)
  bool monitoring_enabled = false;          // "monitoring_enabled"
  bool auto_update = false;                 // "auto_update"
  bool topology_discovery_enabled = false;  // "topology_discovery_enabled"
  bool process_tracking_enabled = false;    // "process_tracking_enabled"
  std::string jump_proxy_url{};               // "jump_proxy_url"; empty = no persistent tunnel wanted
  std::string jump_proxy_tunnel_url{};        // "jump_proxy_tunnel_url"
  std::string tunnel_token{};                 // "tunnel_token" (a secret: never log it)
  std::optional<bool> persistent_tunnel_enabled{};  // "persistent_tunnel_enabled"

  // The persistent-tunnel switch; a configuration that does not carry it counts as on.
  bool IsPersistentTunnelEnabled() const { return persistent_tunnel_enabled.value_or(true); }

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace models

// models::Decode<ServerConfig> reads the appliance's answer.
QUORVEL_CODEC_DECLARE(models::ServerConfig);
