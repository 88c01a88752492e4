#pragma once
// The appliance's verdict on a remote-session request: whether the session
// that arrived over the WebSocket is genuine and meant for this agent.
//
// One POST per request to the appliance address, over the shared HTTPS
// transport (certificates always verified), with no retry: the caller puts
// a deadline on the call and refuses the session on any failure. The agent
// key is required to build a client but no request of it carries the key.
//
// A Client is immutable after NewClient and safe to use from several tasks
// at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "models/codec.h"

namespace appliance {

// Path of the verification below the appliance address (docs/protocol.md).
inline constexpr char kVerifySessionPath[] = "/api/agent/v1/sessions/verify";

// Limits of what the appliance is asked about.
inline constexpr std::size_t kMaxSessionIDBytes = 128;
inline constexpr std::size_t kMaxAgentUUIDBytes = 64;

// The appliance answered 401.
extern const base::Error ErrUnauthorized;

// Body of the verification request.
struct SessionVerifyRequest {
  std::string session_id{};  // "session_id"
  std::string agent_uuid{};  // "agent_uuid"
};

// The appliance's answer, as decoded: judging `authorized` and comparing
// identities is the caller's task.
struct SessionVerifyResponse {
  bool authorized = false;      // "authorized"
  std::string session_id{};     // "session_id", omitted when empty
  std::string user_id{};        // "user_id", omitted when empty
  std::string username{};       // "username", omitted when empty
  std::string protocol{};       // "protocol", omitted when empty
  std::int64_t remote_port = 0; // "remote_port", omitted when 0
  std::int64_t expires_at = 0;  // "expires_at" (Unix seconds), omitted when 0
  std::string reason{};         // "reason", omitted when empty
};

struct ClientConfig {
  std::string base_url;  // appliance address; blanks and trailing slashes are dropped
  std::string api_key;   // agent key: required, never sent
  std::chrono::milliseconds timeout{0};  // limit of one verification; 0 = 30 s
  std::string version;
  std::string build_id;
  std::string bios_uuid;
  std::string agent_uuid;

  // Transport; empty = httpclient::NewHTTPClient() with a small pool (5 idle
  // connections, closed after 30 s idle) and compressed answers accepted.
  std::shared_ptr<httpclient::Transport> transport;
};

// The session ID may hold Unicode letters and digits, "-" and "_", at most
// kMaxSessionIDBytes bytes; fails with a fixed text (never quoting the ID).
base::Status ValidateSessionID(std::string_view session_id);
// The agent UUID may hold Unicode letters and digits and "-", at most
// kMaxAgentUUIDBytes bytes; fails with a fixed text.
base::Status ValidateAgentUUID(std::string_view agent_uuid);

class Client {
 public:
  // Asks the appliance about `session_id` for `agent_uuid`. Fails when
  // either does not validate (before anything is sent), on a transport
  // failure, with ErrUnauthorized on a 401, with "HTTP <code>: <body>" (the
  // body masked and cut) on any other status but 200, and when a 200 body
  // does not decode. An answer with authorized false is no error.
  base::Result<SessionVerifyResponse> VerifySession(const base::Context& ctx, const std::string& session_id,
                                                    const std::string& agent_uuid) const;

  const std::string& BaseURL() const { return base_url_; }
  const std::string& UserAgent() const { return user_agent_; }

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(ClientConfig config);
  Client() = default;

  std::string base_url_;
  std::string api_key_;
  std::string user_agent_;
  std::chrono::milliseconds timeout_{0};
  std::shared_ptr<httpclient::Transport> transport_;
};

// Builds a client. Fails when the base URL or the agent key is empty.
base::Result<std::shared_ptr<Client>> NewClient(ClientConfig config);

}  // namespace appliance

QUORVEL_CODEC_DECLARE(appliance::SessionVerifyRequest);
QUORVEL_CODEC_DECLARE(appliance::SessionVerifyResponse);
