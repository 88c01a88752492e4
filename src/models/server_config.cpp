#include "models/server_config.h"

#include "models/rest_fields.h"

namespace models {
namespace {

using fields::Field;

constexpr std::tuple kServerConfigFields{
    Field{"tenant_uuid", &ServerConfig::tenant_uuid},
    Field{"debug_mode", &ServerConfig::debug_mode},
    Field{"report_interval", &ServerConfig::report_interval},
    Field{"monitoring_enabled", &ServerConfig::monitoring_enabled},
    Field{"auto_update", &ServerConfig::auto_update},
    Field{"topology_discovery_enabled", &ServerConfig::topology_discovery_enabled},
    Field{"process_tracking_enabled", &ServerConfig::process_tracking_enabled},
    Field{"jump_proxy_url", &ServerConfig::jump_proxy_url},
    Field{"jump_proxy_tunnel_url", &ServerConfig::jump_proxy_tunnel_url},
    Field{"tunnel_token", &ServerConfig::tunnel_token},
    Field{"persistent_tunnel_enabled", &ServerConfig::persistent_tunnel_enabled, fields::kOmitEmpty},
};

}  // namespace

void to_json(base::OrderedJson& j, const ServerConfig& c) { fields::WriteFields(j, c, kServerConfigFields); }

void from_json(const base::Json& j, ServerConfig& c) {
  fields::RequireObject(j, "server configuration");
  fields::ReadFields(j, c, kServerConfigFields);
}

base::Result<ServerConfig> ParseServerConfig(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::FailWrap(parsed.error(), "decode server configuration");
  return fields::Decode<ServerConfig>(*parsed, "decode server configuration");
}

}  // namespace models
