// The field list of the session target settings passed to the tunnels component.
#include "agent/session_target.h"
#include "models/codec_json.h"

namespace agent {
constexpr auto CodecFields(models::codec::Tag<SessionTargetConfig>) {
  using models::codec::Field;
  using M = SessionTargetConfig;
  return models::codec::Record("SessionTargetConfig", "session target settings",
                               Field{"target_type", &M::target_type},
                               Field{"target_host", &M::target_host},
                               Field{"target_port", &M::target_port},
                               Field{"allowed_hosts", &M::allowed_hosts},
                               Field{"allowed_targets", &M::allowed_targets});
}
}  // namespace agent

QUORVEL_CODEC_DEFINE(agent::SessionTargetConfig);
