// The tunnel records' field lists and the reserved message types.
#include "base/strings.h"
#include "models/codec_json.h"
#include "websocket/dispatch_handlers.h"

namespace websocket {

bool IsAgentOwnedType(std::string_view type) {
  return type == kTypeGateway || type == kTypeSubscribe || type == kTypeUnsubscribe || type == kTypeAgentAction ||
         type == kTypeComponentAction;
}

bool IsReservedType(std::string_view type) {
  type = base::TrimSpace(type);
  return IsAgentOwnedType(type) || type == kTypeWelcome || type.starts_with("ipc_");
}

using models::codec::Field;

constexpr auto CodecFields(models::codec::Tag<AllowedTarget>) {
  return models::codec::Record("AllowedTarget", "allowed target",
                               Field{"host", &AllowedTarget::host},
                               Field{"port", &AllowedTarget::port});
}

constexpr auto CodecFields(models::codec::Tag<PermanentTunnelAssignment>) {
  using M = PermanentTunnelAssignment;
  return models::codec::Record("PermanentTunnelAssignment", "permanent tunnel",
                               Field{"tunnel_uuid", &M::tunnel_uuid},
                               Field{"name", &M::name},
                               Field{"org_id", &M::org_id},
                               Field{"source_agent_uuid", &M::source_agent_uuid},
                               Field{"destination_agent_uuid", &M::destination_agent_uuid},
                               Field{"local_port", &M::local_port},
                               Field{"bind_address", &M::bind_address},
                               Field{"allowed_targets", &M::allowed_targets},
                               Field{"jump_proxy_uuid", &M::jump_proxy_uuid},
                               Field{"jump_proxy_url", &M::jump_proxy_url},
                               Field{"jump_proxy_tunnel_url", &M::jump_proxy_tunnel_url},
                               Field{"jwt_token", &M::jwt_token},
                               Field{"status", &M::status});
}

constexpr auto CodecFields(models::codec::Tag<PermanentTunnelSetup>) {
  return models::codec::Record("PermanentTunnelSetup", "permanent tunnel set-up",
                               Field{"type", &PermanentTunnelSetup::type},
                               Field{"tunnel", &PermanentTunnelSetup::tunnel});
}

}  // namespace websocket

QUORVEL_CODEC_DEFINE(websocket::AllowedTarget);
QUORVEL_CODEC_DEFINE(websocket::PermanentTunnelAssignment);
QUORVEL_CODEC_DEFINE(websocket::PermanentTunnelSetup);
