#pragma once
// Supervision of the tunnels component's persistent tunnel: the decision
// whether it must be configured again or told to stop, and the notices the
// agent sends it over the pipe.

#include <chrono>
#include <string>
#include <string_view>

#include "models/codec.h"

namespace agent {

// The pipe messages of the agent to the tunnels component. The configure
// type is the one the router also routes from the appliance.
inline constexpr std::string_view kTypeTunnelConfigure = "tunnel_config";
inline constexpr std::string_view kTypeTunnelStop = "tunnel_stop";
inline constexpr std::string_view kTypeTunnelToken = "tunnel_token";

// The data of the configure notice (the token is a secret: never log it).
struct TunnelConfigNotice {
  std::string agent_uuid{};             // "agent_uuid"
  std::string jump_proxy_url{};         // "jump_proxy_url"
  std::string jump_proxy_tunnel_url{};  // "jump_proxy_tunnel_url"
  std::string token{};                  // "token"
};
// The data of the token notice.
struct TunnelTokenNoticeData {
  std::string token{};  // "token"
};

// Reasons that begin with this are logged as warnings.
inline constexpr std::string_view kTunnelWarningPrefix = "tunnel needs attention: ";

using TunnelTime = std::chrono::steady_clock::time_point;

// The fixed waits of the supervision; tests shorten them.
struct TunnelTimings {
  // A tunnel that is up although no configuration names a jump proxy is
  // stopped after this long.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(300);
  // Shortest gap between two configure notices.
  std::chrono::nanoseconds configure_gap = std::chrono::seconds(10);
  // While no state is reported, the configure notice is repeated this often.
  std::chrono::nanoseconds configure_repeat = std::chrono::seconds(30);
  // Shortest gap between two fresh fetches caused by failure states.
  std::chrono::nanoseconds rerequest_gap = std::chrono::seconds(10);
};

// What one decision looks at (copies; the decision takes no lock).
struct TunnelFacts {
  std::string jump_proxy_url;  // of the server configuration; empty: no tunnel wanted
  bool enabled = true;         // the persistent-tunnel switch
  std::string state;           // last reported tunnel state
  std::string target;          // jump proxy the tunnel reported it connected to
  TunnelTime last_configure{};         // zero: never (or reset)
  TunnelTime missing_target_since{};   // zero: not counting
  TunnelTime now{};
};

enum class TunnelAction { kNone, kStop, kConfigure };

struct TunnelDecision {
  TunnelAction action = TunnelAction::kNone;
  TunnelTime missing_target_since{};  // zero but while waiting to stop
  bool configure = false;             // a configure notice goes out now
  std::string reason;                 // empty: nothing to log
};

// Whether the tunnel counts as up: a target reported, or "connected" or
// "reconnecting".
bool TunnelIsUp(std::string_view state, std::string_view target);

// Decides what the supervision does in one pass; no side effects. URLs in
// the reason are redacted.
TunnelDecision DecideTunnelAction(const TunnelFacts& facts, const TunnelTimings& timings = {});

}  // namespace agent

QUORVEL_CODEC_DECLARE(agent::TunnelConfigNotice);
QUORVEL_CODEC_DECLARE(agent::TunnelTokenNoticeData);
