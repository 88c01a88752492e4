#pragma once
// The agent's managed components, in registration order.
//
// The list is guarded by one mutex held only to append, search or copy;
// component operations run after it is released.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/component.h"

namespace agent {

class ComponentRegistry {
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

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Component>> components_;
};

}  // namespace agent
