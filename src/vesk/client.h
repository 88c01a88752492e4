#pragma once
// The remote-session gateway's wake-up poll: an agent without a WebSocket
// link asks the gateway over HTTPS whether it should run its next
// reporting pass now.
//
// Best effort by design: an unreachable gateway, a failed status or an
// unreadable body all mean "no wake-up" and are logged at debug level only,
// so a missing gateway never disturbs the agent.
//
// A Client is immutable after NewClient and safe to use from any task.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace vesk {

// The gateway's address when none is given: QUORVEL_VESK_URL when set and
// not blank, else kBuiltInGatewayURL.
inline constexpr char kBuiltInGatewayURL[] = "https://vesk.quorvel.io";
inline constexpr char kGatewayURLEnv[] = "QUORVEL_VESK_URL";
// The poll's path below the gateway address; {} is the agent UUID.
inline constexpr char kWakeUpPathPattern[] = "/api/vesk/v1/agents/{}/wakeup";

// QUORVEL_VESK_URL, trimmed, when it is not blank; else the built-in address.
std::string GatewayURL();

struct ClientOptions {
  // Transport; empty = httpclient::NewHTTPClient() with the poll's pool and
  // time-outs (100 idle connections, 10 per host, closed after 90 s idle;
  // TLS handshake 10 s, response headers 30 s; compressed answers accepted).
  std::shared_ptr<httpclient::Transport> transport;
};

class Client {
 public:
  // Asks whether `agent_uuid` should wake up: true only for a 200 whose body
  // is "1" once trimmed of white space. The only error is a request that
  // cannot be built (a gateway address that is not an http(s) address with
  // a host); every other failure is false without an error.
  base::Result<bool> CheckWakeUp(const base::Context& ctx, const std::string& agent_uuid) const;

  const std::string& BaseURL() const { return base_url_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  friend std::shared_ptr<Client> NewClient(std::string base_url, std::string user_agent,
                                           std::chrono::milliseconds timeout, ClientOptions options);
  Client() = default;

  std::shared_ptr<httpclient::Transport> transport_;
  std::string base_url_;
  std::string user_agent_;
  std::chrono::milliseconds timeout_{0};
};

// Builds a client; never fails. An empty (or blank) base URL means
// GatewayURL(), a zero time-out 5 s; trailing slashes are dropped. The user
// agent is sent as given.
std::shared_ptr<Client> NewClient(std::string base_url, std::string user_agent,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                  ClientOptions options = {});

}  // namespace vesk
