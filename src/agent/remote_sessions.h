#pragma once
// The agent's remote-session pieces over their packages: the gateway's
// wake-up poll (vesk::Client) and the verifying session handler
// (vesk::SessionHandler), in the roles agent/pieces.h names.

#include <memory>
#include <string>

#include "agent/pieces.h"
#include "base/error.h"
#include "vesk/session_handler.h"

namespace agent {

// The wake-up poll of the built-in gateway address (QUORVEL_VESK_URL
// overrides it), 5 s per poll, sending `user_agent`.
std::shared_ptr<GatewayClient> NewGatewayClient(const std::string& user_agent);

// A session handler that verifies every request with the appliance and
// hands the verified ones to `callback`. Fails when its appliance client
// cannot be built.
base::Result<std::shared_ptr<SessionHandler>> NewVerifyingSessionHandler(const vesk::SessionHandlerConfig& config,
                                                                         vesk::SessionCallback callback);

}  // namespace agent
