#include "models/server_config.h"

#include "models/rest_fields.h"

namespace models {

void to_json(base::OrderedJson& j, const ServerConfig& c) {
  j = base::OrderedJson::object();
  j["tenant_uuid"] = c.tenant_uuid;
  j["debug_mode"] = c.debug_mode;
  j["report_interval"] = c.report_interval;
  j["monitoring_enabled"] = c.monitoring_enabled;
  j["auto_update"] = c.auto_update;
  j["topology_discovery_enabled"] = c.topology_discovery_enabled;
  j["process_tracking_enabled"] = c.process_tracking_enabled;
  j["jump_proxy_url"] = c.jump_proxy_url;
  j["jump_proxy_tunnel_url"] = c.jump_proxy_tunnel_url;
  j["tunnel_token"] = c.tunnel_token;
  base::SetOmitEmpty(j, "persistent_tunnel_enabled", c.persistent_tunnel_enabled);
}

void from_json(const base::Json& j, ServerConfig& c) {
  fields::RequireObject(j, "server configuration");
  fields::Read(j, "tenant_uuid", c.tenant_uuid);
  fields::Read(j, "debug_mode", c.debug_mode);
  fields::Read(j, "report_interval", c.report_interval);
  fields::Read(j, "monitoring_enabled", c.monitoring_enabled);
  fields::Read(j, "auto_update", c.auto_update);
  fields::Read(j, "topology_discovery_enabled", c.topology_discovery_enabled);
  fields::Read(j, "process_tracking_enabled", c.process_tracking_enabled);
  fields::Read(j, "jump_proxy_url", c.jump_proxy_url);
  fields::Read(j, "jump_proxy_tunnel_url", c.jump_proxy_tunnel_url);
  fields::Read(j, "tunnel_token", c.tunnel_token);
  fields::Read(j, "persistent_tunnel_enabled", c.persistent_tunnel_enabled);
}

base::Result<ServerConfig> ParseServerConfig(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::FailWrap(parsed.error(), "decode server configuration");
  return fields::Decode<ServerConfig>(*parsed, "decode server configuration");
}

}  // namespace models
