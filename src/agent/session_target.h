#pragma once
// The target of a remote session as the agent hands it to the tunnels
// component (the data of one "session_target" pipe message; see
// docs/protocol.md, "Component pipe").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/raw_json.h"
#include "models/codec.h"
#include "vesk/session_message.h"

namespace agent {

// The target settings passed on; all five keys are always written.
struct SessionTargetConfig {
  std::string target_type{};      // "target_type"
  std::string target_host{};      // "target_host"
  std::int64_t target_port = 0;   // "target_port"
  std::string allowed_hosts{};    // "allowed_hosts"
  std::string allowed_targets{};  // "allowed_targets": the agent leaves it empty
};

// The message's kind entry.
inline constexpr std::string_view kSessionKindKey = "kind";
inline constexpr std::string_view kSessionKindValue = "session_target";

// Limits the tunnels component holds the request to.
inline constexpr std::size_t kMaxSessionIDBytes = 128;
inline constexpr std::size_t kMaxJumpProxyURLBytes = 2048;
// The longest life of a session, whatever TTL the request names.
inline constexpr std::int64_t kMaxSessionTTLSeconds = 365LL * 24 * 3600;

// The message data for `message` (the token and, in shell mode, the
// credentials included: never log it).
base::RawJson SessionTargetData(const vesk::SessionMessage& message);

}  // namespace agent

QUORVEL_CODEC_DECLARE(agent::SessionTargetConfig);
