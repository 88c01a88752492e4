#pragma once
// The agent's managed components, in registration order. The registry also
// carries out the appliance's component actions for the WebSocket client.
//
// The list is guarded by one mutex held only to append, search or copy;
// component operations run after it is released.

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/component.h"
#include "websocket/component_action.h"

namespace agent {

class ComponentRegistry final : public websocket::ComponentActionHandler {
 public:
  void Register(std::shared_ptr<Component> component);
  // The component named `name`, or null.
  std::shared_ptr<Component> GetComponent(std::string_view name) const;
  // A copy of the list, in registration order.
  std::vector<std::shared_ptr<Component>> Components() const;

  // Reconciles every component on a task of its own and returns once all
  // have finished; the failures are joined, one per line, each prefixed
  // with the component's name.
  base::Status ReconcileAll(const base::Context& ctx, const std::shared_ptr<const models::ServerConfig>& server_config);
  // Stops every component, one after another; failures are logged.
  void StopAll();

  // "start", "stop", "restart" or "check_update" for the component named by
  // its short or its executable name ("quorvel-" + short name). Fails for an
  // unknown component or action; a failed stop is only logged.
  base::Status HandleComponentAction(const models::ComponentActionMessage& message) override;

  // How long "check_update" may take, whatever the message says.
  std::chrono::nanoseconds check_update_timeout = std::chrono::seconds(120);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Component>> components_;
};

}  // namespace agent
