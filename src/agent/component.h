#pragma once
// One managed component program, as the agent core sees it, and the
// settings every component receives from initialisation.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "models/server_config.h"

namespace agent {

class HealthChecker;

// Settings shared by every component (filled by Agent::Initialize).
struct ComponentConfig {
  std::string agent_uuid;
  std::string appliance_url;
  std::string agent_key;  // secret: never logged
  std::string proxy_url;  // may carry credentials
  std::string ipc_socket;
  std::string data_dir;
  std::string etc_dir;
  std::string components_dir;
  std::string updates_base_url;
  std::string channel;
  bool debug_mode = false;
  // The agent's pipe server in its health-checker role at the moment of the
  // call, or null while there is none (the actions and tunnels kinds ask
  // before a restart whether their component is busy).
  std::function<std::shared_ptr<HealthChecker>()> get_health_checker;
};

class Component {
 public:
  virtual ~Component() = default;
  // The component's short name ("reporter", "tunnels", ...).
  virtual std::string Name() const = 0;
  // Derives the component's settings from `server_config` (null before the
  // first successful state sync) and starts, keeps or stops its process.
  virtual base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> server_config) = 0;
  // True while its process runs.
  virtual bool Running() = 0;
  // Stops its process.
  virtual base::Status Stop() = 0;

  // The appliance's component actions.
  // Starts the process as configured now.
  virtual base::Status StartProcess() = 0;
  // Stops the process only; failures are logged, never returned.
  virtual void StopProcess(const std::string& reason) = 0;
  // Stops and starts the process, activating a downloaded release on the way.
  virtual base::Status Restart(const std::string& reason) = 0;
  // Looks for a new release at once and applies it.
  virtual base::Status CheckUpdate(const base::Context& ctx) = 0;
};

}  // namespace agent
