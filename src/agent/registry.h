#pragma once
// The agent's managed components, in registration order. The registry
// reconciles them in parallel, stops them all at shutdown, reports the
// status and metrics of their processes, and carries out the appliance's
// component actions for the WebSocket client.
//
// One mutex guards the list and is held only to append, search or copy;
// component operations run after it is released. A second mutex guards the
// cache of process handles and is never held together with the first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "agent/component.h"
#include "base/time.h"
#include "models/agent_status.h"
#include "sentry/sentry.h"
#include "websocket/component_action.h"

namespace os {
class ProcessStats;
}

namespace agent {

// The "state" of a component that its kind does not want to run.
inline constexpr char kDisabledState[] = "disabled";
// Tag values of the registry's error reports.
inline constexpr char kRegistryComponent[] = "component_registry";
inline constexpr char kStepReconcile[] = "reconcile";
inline constexpr char kTagComponentName[] = "component_name";

// The wire state of a component process (SubprocessStatus "state").
std::string WireState(const ComponentStatus& status);

class ComponentRegistry final : public websocket::ComponentActionHandler {
 public:
  using ReportFunc = std::function<void(const base::Error&, const sentry::Tags&)>;
  // `report` null: sentry::CaptureError.
  explicit ComponentRegistry(ReportFunc report = nullptr);
  ~ComponentRegistry() override;

  // Appends the component (a second one of the same name too) and logs it.
  void Register(std::shared_ptr<Component> component);
  // The first component named exactly `name`, or null.
  std::shared_ptr<Component> GetComponent(std::string_view name) const;
  // A copy of the list, in registration order.
  std::vector<std::shared_ptr<Component>> Components() const;

  // Reconciles every component on a task of its own and returns once all
  // have finished. A failure is logged and reported per component; the
  // returned error only gives how many failed.
  base::Status ReconcileAll(const base::Context& ctx, const std::shared_ptr<const models::ServerConfig>& server_config);
  // Stops every component for good, one after another, in registration order.
  void StopAll();
  // Leaves every component's process running when the registry goes away.
  void DetachAll();

  // "start", "stop", "restart" or "check_update" for the component named by
  // its short or its executable name ("quorvel-" + short name). Fails for an
  // unknown component or action, and when the process still runs after
  // "stop".
  base::Status HandleComponentAction(const models::ComponentActionMessage& message) override;

  // Status and metrics of every component's process, in registration order
  // (an empty list without components).
  std::vector<models::SubprocessStatus> SubprocessStatuses();
  // Drops the cached handles of processes that are not in `live`.
  void PurgeStalePIDs(const std::set<std::int64_t>& live);
  // How many process handles are cached.
  std::size_t CachedProcessCount();

  // How long "check_update" may take, whatever the message says.
  std::chrono::nanoseconds check_update_timeout = std::chrono::seconds(120);

 private:
  std::shared_ptr<os::ProcessStats> GetOrCreateProc(std::int64_t pid);

  ReportFunc report_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Component>> components_;  // guarded by mu_
  std::mutex proc_cache_mu_;
  std::map<std::int64_t, std::shared_ptr<os::ProcessStats>> proc_cache_;  // guarded by proc_cache_mu_
};

}  // namespace agent
