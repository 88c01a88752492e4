#pragma once
// A remote-session request of the gateway ("prepare_session"), as the
// session handler decodes it and hands it to the agent, which passes its
// target on to the tunnels component.
//
// signed_grant, jwt_token and the shell credentials are secrets of the
// session: never logged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "models/codec.h"

namespace vesk {

inline constexpr std::string_view kTypePrepareSession = "prepare_session";

// The settings of a session's target (desktop and browser sessions).
struct TargetConfig {
  std::string session_id{};             // "session_id"
  std::string target_type{};            // "target_type"
  std::string target_host{};            // "target_host"
  std::int64_t target_port = 0;         // "target_port"
  std::string allowed_hosts{};          // "allowed_hosts"
  std::string default_url{};            // "default_url"
  std::int64_t width = 0;               // "width"
  std::int64_t height = 0;              // "height"
  std::int64_t max_duration_secs = 0;   // "max_duration_secs"
  std::string browser_type{};           // "browser_type"
  bool enable_tabs = false;             // "enable_tabs"
  bool enable_clipboard = false;        // "enable_clipboard"
  friend bool operator==(const TargetConfig&, const TargetConfig&) = default;
};

// What the session reaches.
struct Target {
  std::string target_id{};                      // "target_id": the agent UUID the session is for
  std::string proto{};                          // "proto"
  std::string hostname{};                       // "hostname"
  std::vector<std::string> vm_ips{};            // "vm_ips"
  std::string client_trigram{};                 // "client_trigram"
  std::string ssh_user{};                       // "ssh_user", omitted when empty
  std::string tcp_remote{};                     // "tcp_remote", omitted when empty
  std::string rdp_user{};                       // "rdp_user", omitted when empty
  std::int64_t port = 0;                        // "port", omitted when 0
  std::string os_family{};                      // "os_family", omitted when empty
  std::optional<TargetConfig> target_config{};  // "target_config", omitted when absent
  friend bool operator==(const Target&, const Target&) = default;
};

// The user's credentials of a shell session (secret).
struct ShellCredentials {
  std::string username{};   // "username"
  std::string password{};   // "password"
  std::string client_ip{};  // "client_ip", omitted when empty
  std::string email{};      // "email", omitted when empty
  friend bool operator==(const ShellCredentials&, const ShellCredentials&) = default;
};

struct SessionMessage {
  std::string type{};                                  // "type"
  std::string session_id{};                            // "session_id"
  Target target{};                                     // "target"
  std::string signed_grant{};                          // "signed_grant" (secret)
  std::string jwt_token{};                             // "jwt_token" (secret)
  std::string jump_proxy_url{};                        // "jump_proxy_url"
  std::string jump_proxy_tunnel_url{};                 // "jump_proxy_tunnel_url"
  std::int64_t ttl = 0;                                // "ttl", seconds
  base::Time created_at{};                             // "created_at"
  bool shell_mode = false;                             // "shell_mode", omitted when false
  std::optional<ShellCredentials> shell_credentials{};  // "shell_credentials", omitted when absent (secret)
  std::int64_t idle_timeout_secs = 0;                  // "idle_timeout_secs", omitted when 0
  std::string user_uuid{};                             // "user_uuid", omitted when empty
  std::string user_email{};                            // "user_email", omitted when empty
  std::string client_ip{};                             // "client_ip", omitted when empty

  // The jump proxy's tunnel address when there is one, else its address.
  const std::string& GetTunnelURL() const { return jump_proxy_tunnel_url.empty() ? jump_proxy_url : jump_proxy_tunnel_url; }
  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

}  // namespace vesk

QUORVEL_CODEC_DECLARE(vesk::TargetConfig);
QUORVEL_CODEC_DECLARE(vesk::Target);
QUORVEL_CODEC_DECLARE(vesk::ShellCredentials);
QUORVEL_CODEC_DECLARE(vesk::SessionMessage);
