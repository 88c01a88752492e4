#pragma once
// Client of the appliance's REST interface: fetch the agent's server
// configuration, post the periodic agent status, check reachability.
//
// Every request carries the user agent, the agent UUID (when known), the
// agent key as a bearer credential and the trace headers of the caller's
// span. The fetch and the post retry transient failures with exponential
// back-off under a deadline per attempt. Debug logs show response bodies
// with sensitive JSON members masked; the credential never reaches a log
// line, an error text or an error report.
//
// A Client is immutable after NewClient and safe to use from several tasks
// at once; it keeps its connections alive between requests (one transport
// per client).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "models/agent_status.h"
#include "models/server_config.h"

namespace quorvel {

// REST paths below the appliance address (see docs/protocol.md).
inline constexpr char kServerConfigPathPattern[] = "/api/agent/v1/agents/{}/config";
inline constexpr char kStatusPathPattern[] = "/api/agent/v1/agents/{}/status";
inline constexpr char kPingPath[] = "/api/agent/v1/ping";

// Header names shared by every client of the appliance.
inline constexpr char kUserAgentHeader[] = "User-Agent";
inline constexpr char kAgentUUIDHeader[] = "X-Agent-UUID";
inline constexpr char kAuthorizationHeader[] = "Authorization";
inline constexpr char kAuthorizationScheme[] = "Bearer";  // "Authorization: Bearer <agent key>"
inline constexpr char kContentTypeHeader[] = "Content-Type";
inline constexpr char kJSONContentType[] = "application/json";
// Added to a server-configuration fetch when the agent needs fresh tunnel credentials.
inline constexpr char kTunnelRefreshHeader[] = "X-Quorvel-Tunnel-Refresh";
inline constexpr char kTunnelRefreshValue[] = "1";

// A 403 body holding this text: the appliance has disabled this agent.
inline constexpr char kAgentDisabledMarker[] = "agent_disabled";
// A configuration body holding this text: the agent awaits approval.
inline constexpr char kPendingApprovalMarker[] = "agent_pending_approval";

// The fetch failed with a 403 whose body marks the agent as disabled.
extern const base::Error ErrAgentDisabled;
// The appliance holds the agent's configuration back until it is approved.
extern const base::Error ErrPendingApproval;

// Detail of a failed HTTP status; the error text is
// "HTTP <status>: <body>", the body redacted and cut to a small bound.
struct HTTPStatusError {
  long status = 0;
  std::string body;  // redacted and cut, as in the text
};

struct RetryConfig {
  int max_retries = 3;  // retries after the first attempt
  std::chrono::nanoseconds initial_delay = std::chrono::seconds(1);  // wait before the second attempt
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);     // cap of a computed wait
  double backoff_factor = 2.0;
  std::vector<int> retryable_errors = {429, 500, 502, 503, 504};  // HTTP statuses retried
  std::chrono::nanoseconds per_attempt_timeout = std::chrono::seconds(30);  // must be positive
};

struct ClientConfig {
  std::string base_url;   // appliance address; trailing slashes are dropped
  std::string api_key;    // agent key: sent as the bearer credential, never logged
  std::string proxy_url;  // proxy text to check and warn about (see NewClient)
  std::chrono::milliseconds timeout{0};  // overall limit of one request; 0 = 60 s
  std::string user_agent;  // empty = DefaultUserAgent(version, build_id, bios_uuid, uuid)
  std::string uuid;        // agent UUID; sent in kAgentUUIDHeader when not empty
  std::string bios_uuid;
  std::string version;
  std::string build_id;
  bool debug_mode = false;  // dump outgoing status bodies (redacted) at debug level
  std::optional<RetryConfig> retry_config;  // empty = the default policy

  // Transport; empty = httpclient::NewHTTPClient().
  std::shared_ptr<httpclient::Transport> transport;
  // Waits between attempts; null = base::RealSleeper().
  base::Sleeper* sleeper = nullptr;
};

// "quorvel-agent/<version>; <build id>[; <bios uuid>][; <agent uuid>]; rest",
// with "dev" and "unknown" for an empty version and build identifier. Other
// clients of the appliance use the same composition.
std::string DefaultUserAgent(std::string_view version, std::string_view build_id, std::string_view bios_uuid,
                             std::string_view agent_uuid);

// Masks sensitive members of a JSON text for logs and error texts, reading
// only the first `limit` bytes of `body`: compact JSON, members in the order
// they came, the value of every member with a sensitive name (however deep,
// whatever it holds) replaced by "[REDACTED]". One pass, no tree and no
// recursion, so nesting depth and body size cost nothing beyond the prefix.
// A prefix cut inside a value shows what there is of it (never of a
// sensitive one); a text that begins as an object or array and breaks off
// shows its masked part up to the fault; text that is not JSON comes back as
// it is. Bytes that are not UTF-8 become U+FFFD.
std::string RedactJSON(std::string_view body, std::size_t limit = std::string_view::npos);

// True when `err` is worth another attempt: a failed status (HTTPStatusError
// in the chain) in `retryable`, or a transient transfer failure
// (httpclient::IsTransientError: refused or broken connections, a handshake
// cut off, a body cut short, an HTTP/2 stream error, a time-out). Texts decide
// nothing: a body that names a network condition is not retried for it.
bool IsRetryableError(const base::Error& err, const std::vector<int>& retryable);

// A context whose GET requests carry `headers` in addition (they replace
// earlier values of the same names).
base::Context WithExtraHeaders(const base::Context& ctx, httpclient::Headers headers);

class Client {
 public:
  // Fetches the server configuration of `agent_uuid`; `tunnel_refresh` adds
  // kTunnelRefreshHeader. Fails with the wrapped status or transport error;
  // with ErrAgentDisabled in the chain on a 403 that says so (a 403 is never
  // retried and never decoded); with ErrPendingApproval when the body says so.
  base::Result<models::ServerConfig> FetchServerConfig(const base::Context& ctx, const std::string& agent_uuid,
                                                       bool tunnel_refresh);
  // Posts one status report; a null payload sends nothing and succeeds.
  // Only 200 is success.
  base::Status PostAgentStatus(const base::Context& ctx, const std::string& agent_uuid,
                               const models::AgentStatusPayload* payload);
  base::Status PostAgentStatus(const base::Context& ctx, const std::string& agent_uuid,
                               const models::AgentStatusPayload& payload) {
    return PostAgentStatus(ctx, agent_uuid, &payload);
  }
  // One GET of the reachability path, no retry: true when the appliance
  // answers 200 with a body that names it ("vesk" or "pong"). Failures are
  // logged, never returned.
  bool Ping(const base::Context& ctx);

  const std::string& UserAgent() const { return user_agent_; }
  const std::string& BaseURL() const { return base_url_; }
  const RetryConfig& Retry() const { return retry_; }

 private:
  friend std::shared_ptr<Client> NewClient(ClientConfig config);
  Client() = default;

  httpclient::Headers BaseHeaders() const;
  base::Result<std::string> DoGet(const base::Context& ctx, const std::string& path);
  base::Result<std::string> DoPost(const base::Context& ctx, const std::string& path, const std::string& body);
  base::Result<std::string> Send(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const std::string* body);
  template <class Attempt>
  base::Result<std::string> WithRetry(const base::Context& ctx, const std::string& method, const std::string& path,
                                      Attempt attempt);

  std::shared_ptr<httpclient::Transport> transport_;
  std::chrono::milliseconds timeout_{0};
  std::string base_url_;
  std::string api_key_;
  std::string user_agent_;
  std::string uuid_;
  std::string bios_uuid_;
  bool debug_mode_ = false;
  RetryConfig retry_;
  base::Sleeper* sleeper_ = nullptr;
};

// Builds a client; never fails. An unusable proxy text is logged as a
// warning (credentials masked) and the transport keeps the environment's proxy.
std::shared_ptr<Client> NewClient(ClientConfig config);

}  // namespace quorvel
