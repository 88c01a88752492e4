#pragma once
// The agent's message router: ipc::Router in the role the agent core and
// the WebSocket dispatch use (agent::MessageRouter), with the WebSocket link
// as its sender and the agent's RouterEvents as its callbacks.

#include <memory>
#include <string>
#include <string_view>

#include "agent/pieces.h"
#include "ipc/router.h"

namespace agent {

class IpcMessageRouter final : public MessageRouter {
 public:
  explicit IpcMessageRouter(std::shared_ptr<ipc::Router> router) : router_(std::move(router)) {}

  bool HasRoute(std::string_view type) override { return router_->HasRoute(type); }
  base::Status Route(std::string_view type, std::string_view raw) override { return router_->Route(type, raw); }
  base::Status Start() override { return router_->Start(); }
  void FlushOutgoing() override { router_->FlushOutgoing(); }
  base::Status SendToComponent(std::string_view component, std::string_view type, base::RawJson data) override {
    return router_->SendToComponent(component, type, std::move(data));
  }
  models::IPCRouterStats Statistics() const override;
  void Stop() override { router_->Stop(); }

  const std::shared_ptr<ipc::Router>& Router() const { return router_; }

 private:
  std::shared_ptr<ipc::Router> router_;
};

// The router on the agent's own pipe server (null when `settings.pipe_server`
// is not one), sending through `settings.websocket` and calling
// `settings.events`.
std::shared_ptr<MessageRouter> NewIpcMessageRouter(const RouterSettings& settings);

}  // namespace agent
