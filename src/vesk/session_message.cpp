// The field lists of the session request's records.
#include "vesk/session_message.h"

#include "models/codec_json.h"

namespace vesk {

using models::codec::Field;
using models::codec::kOmitEmpty;

// The unnamed Tag argument carries no value and just picks the overload, so the four lists can
// share one name. The return type is deduced from the body, so a list must be defined above any
// code that calls it. A member added to a struct but not listed here is neither encoded nor
// decoded.
constexpr auto CodecFields(models::codec::Tag<TargetConfig>) {
  using M = TargetConfig;
  // No key has kOmitEmpty, so an unset width is still written as 0 and an unset browser_type as an
  // empty string. Decoding also accepts a config that lacks such keys.
  return models::codec::Record("TargetConfig", "session target settings",
                               Field{"session_id", &M::session_id},
                               Field{"target_type", &M::target_type},
                               Field{"target_host", &M::target_host},
                               Field{"target_port", &M::target_port},
                               Field{"allowed_hosts", &M::allowed_hosts},
                               Field{"default_url", &M::default_url},
                               Field{"width", &M::width},
                               Field{"height", &M::height},
                               Field{"max_duration_secs", &M::max_duration_secs},
                               Field{"browser_type", &M::browser_type},
                               Field{"enable_tabs", &M::enable_tabs},
                               Field{"enable_clipboard", &M::enable_clipboard});
}

constexpr auto CodecFields(models::codec::Tag<Target>) {
  using M = Target;
  // The first five keys are written even when empty. The flagged ones drop out: port 22 is
  // encoded, port 0 leaves no key, so a reader of the JSON cannot tell 0 from unset.
  return models::codec::Record("Target", "session target",
                               Field{"target_id", &M::target_id},
                               Field{"proto", &M::proto},
                               Field{"hostname", &M::hostname},
                               Field{"vm_ips", &M::vm_ips},
                               Field{"client_trigram", &M::client_trigram},
                               Field{"ssh_user", &M::ssh_user, kOmitEmpty},
                               Field{"tcp_remote", &M::tcp_remote, kOmitEmpty},
                               Field{"rdp_user", &M::rdp_user, kOmitEmpty},
                               Field{"port", &M::port, kOmitEmpty},
                               Field{"os_family", &M::os_family, kOmitEmpty},
                               Field{"target_config", &M::target_config, kOmitEmpty});
}

constexpr auto CodecFields(models::codec::Tag<ShellCredentials>) {
  using M = ShellCredentials;
  // The password is encoded as it stands, so the JSON text is as secret as the struct and must
  // stay out of logs too.
  return models::codec::Record("ShellCredentials", "shell credentials",
                               Field{"username", &M::username},
                               Field{"password", &M::password},
                               Field{"client_ip", &M::client_ip, kOmitEmpty},
                               Field{"email", &M::email, kOmitEmpty});
}

constexpr auto CodecFields(models::codec::Tag<SessionMessage>) {
  using M = SessionMessage;
  // Zero is treated in two ways: a ttl of 0 is written, an idle_timeout_secs of 0 drops its key.
  // The client_ip here is independent of the one inside shell_credentials, and neither fills the
  // other.
  return models::codec::Record("SessionMessage", "session request",
                               Field{"type", &M::type},
                               Field{"session_id", &M::session_id},
                               Field{"target", &M::target},
                               Field{"signed_grant", &M::signed_grant},
                               Field{"jwt_token", &M::jwt_token},
                               Field{"jump_proxy_url", &M::jump_proxy_url},
                               Field{"jump_proxy_tunnel_url", &M::jump_proxy_tunnel_url},
                               Field{"ttl", &M::ttl},
                               Field{"created_at", &M::created_at},
                               Field{"shell_mode", &M::shell_mode, kOmitEmpty},
                               Field{"shell_credentials", &M::shell_credentials, kOmitEmpty},
                               Field{"idle_timeout_secs", &M::idle_timeout_secs, kOmitEmpty},
                               Field{"user_uuid", &M::user_uuid, kOmitEmpty},
                               Field{"user_email", &M::user_email, kOmitEmpty},
                               Field{"client_ip", &M::client_ip, kOmitEmpty});
}

}  // namespace vesk

// These stand at global scope, hence the qualified names, and each needs its QUORVEL_CODEC_DECLARE
// counterpart in the header.
QUORVEL_CODEC_DEFINE(vesk::TargetConfig);
QUORVEL_CODEC_DEFINE(vesk::Target);
QUORVEL_CODEC_DEFINE(vesk::ShellCredentials);
QUORVEL_CODEC_DEFINE(vesk::SessionMessage);
