/*
 * Wraps the vesk client and session handler in the interfaces the agent core works with. Each
 * wrapper shares ownership of the object it holds and forwards its one call unchanged, results and
 * errors included, so callers need not know the vesk types.
 */
#include "agent/remote_sessions.h"

#include <chrono>
#include <utility>

#include "vesk/client.h"

namespace agent {

namespace {

class VeskGateway final : public GatewayClient {
 public:
  explicit VeskGateway(std::shared_ptr<vesk::Client> client) : client_(std::move(client)) {}
  base::Result<bool> CheckWakeUp(const base::Context& ctx, const std::string& agent_uuid) override {
    return client_->CheckWakeUp(ctx, agent_uuid);
  }

 private:
  std::shared_ptr<vesk::Client> client_;
};

class VeskSessions final : public SessionHandler {
 public:
  explicit VeskSessions(std::shared_ptr<vesk::SessionHandler> handler) : handler_(std::move(handler)) {}
  base::Status HandleMessage(std::string_view payload) override { return handler_->HandleMessage(payload); }

 private:
  std::shared_ptr<vesk::SessionHandler> handler_;
};

}  // namespace

std::shared_ptr<GatewayClient> NewGatewayClient(const std::string& user_agent) {
  return std::make_shared<VeskGateway>(vesk::NewClient("", user_agent, std::chrono::seconds(5)));
}

base::Result<std::shared_ptr<SessionHandler>> NewVerifyingSessionHandler(const vesk::SessionHandlerConfig& config,
                                                                         vesk::SessionCallback callback) {
  auto handler = vesk::NewSessionHandler(config);
  // Nothing is wrapped on failure; the caller gets the handler's own error.
  if (!handler) return base::Fail(handler.error());
  (*handler)->SetSessionCallback(std::move(callback));
  // The callback is already in place here. It has to be set before wrapping, because VeskSessions
  // forwards only HandleMessage.
  return std::make_shared<VeskSessions>(std::move(*handler));
}

}  // namespace agent
