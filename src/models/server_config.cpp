/*
 * Ties each ServerConfig member to its JSON key in one field list, from which the macro at the end
 * provides the codec that the header declares.
 */
#include "models/server_config.h"

#include "models/codec_json.h"

namespace models {

// The tunnel switch is a std::optional so that an absent key stays apart from false: absent,
// IsPersistentTunnelEnabled() returns true; sent as false, it returns false.
constexpr auto CodecFields(codec::Tag<ServerConfig>) {
  using codec::Field;
  using S = ServerConfig;
  return codec::Record("ServerConfig", "server configuration",
                       Field{"tenant_uuid", &S::tenant_uuid},
                       Field{"debug_mode", &S::debug_mode},
                       Field{"report_interval", &S::report_interval},
                       Field{"monitoring_enabled", &S::monitoring_enabled},
                       Field{"auto_update", &S::auto_update},
                       Field{"topology_discovery_enabled", &S::topology_discovery_enabled},
                       Field{"process_tracking_enabled", &S::process_tracking_enabled},
                       Field{"jump_proxy_url", &S::jump_proxy_url},
                       Field{"jump_proxy_tunnel_url", &S::jump_proxy_tunnel_url},
                       Field{"tunnel_token", &S::tunnel_token},
                       Field{"persistent_tunnel_enabled", &S::persistent_tunnel_enabled, codec::kOmitEmpty});
}

}  // namespace models

QUORVEL_CODEC_DEFINE(models::ServerConfig);
