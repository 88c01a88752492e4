// Initialisation: everything that touches files, the network and other
// processes before the run, in one fixed order. A fatal step returns its
// error; a warned step logs (and reports) and start-up goes on.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/logging.h"
#include "agent/settings.h"
#include "base/file.h"
#include "bootstrap/bootstrap.h"
#include "httpclient/httpclient.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "procrun/pidguard.h"

namespace agent {

using internal::kComponent;
using internal::StepTags;

base::Status Agent::Initialize() {
  // 1. The process logger, with the same settings as the process start.
  if (auto st = logger::Install(LoggerConfig(debug_)); !st) {
    // Without a logger the error would be shown nowhere.
    std::string line = fmt::format("{}: cannot replace the process logger: {}\n", kComponent, st.error());
    (void)base::WriteAll(1, line);
    return base::FailWrap(st.error(), "replace the process logger");
  }
  logger::Infof("initialising the agent");

  // 3. Configuration.
  auto cfg = manager_.Load();
  if (!cfg) return base::FailWrap(cfg.error(), "load the configuration");
  config_ = *cfg;

  // 4. Proxy for every HTTP client built from now on.
  httpclient::SetProxy(config_.proxy);

  // 5. Built-in CA file.
  if (auto st = httpclient::InstallEmbeddedCA(); !st) {
    logger::Warnf("cannot install the CA certificate file: {}", st.error());
    Report(st.error(), StepTags("install_ca"));
  }

  // 6. Stale component PID files. The run directory holds them and the
  // agent-state file; it is private to the agent's user.
  if (auto st = base::MakeDirs(paths::RunDir(), 0700); !st) {
    logger::Warnf("cannot create the run directory {}: {}", paths::RunDir(), st.error());
  }
  {
    ProcessLogger log;
    procrun::CleanupStalePIDFiles(paths::RunDir(), log);
  }

  // 7. Clean-up of the retired component.
  if (opts_.hooks.startup_cleanup) {
    opts_.hooks.startup_cleanup(*this);
  } else {
    logger::Debugf("start-up clean-up is not part of this build");
  }

  // 8. Update channel and updates address.
  Resolved channel = ResolveUpdateChannel(config_.update_channel);
  channel_ = channel.value;
  logger::Infof("update channel {} (from the {})", channel_, channel.source);
  auto updates = ResolveUpdatesURL();
  if (!updates) return base::FailWrap(updates.error(), "resolve the updates address");
  updates_url_ = updates->value;
  logger::Infof("updates address {} (from the {})", updates_url_, updates->source);

  // 9. Dependencies.
  auto deps = bootstrap::NewForAgent(platform_, version_, build_id_, config_.api, config_.key, config_.proxy, debug_);
  if (!deps) {
    Report(deps.error(), StepTags("bootstrap"));
    return base::FailWrap(deps.error(), "bootstrap the agent's dependencies");
  }
  agent_uuid_ = deps->uuid;
  bios_uuid_ = deps->bios_uuid;

  // 10. Appliance client.
  if (opts_.appliance) {
    appliance_ = opts_.appliance;
  } else if (deps->client) {
    appliance_ = std::make_shared<RestAppliance>(deps->client);
  }

  // 11. Agent-UUID file.
  WriteUUIDFile(agent_uuid_);

  // 12. Package manager for the platform.
  if (auto* with_pm = dynamic_cast<platform::PlatformWithPackageManager*>(platform_.get());
      with_pm != nullptr && deps->pkg_manager) {
    with_pm->SetPackageManager(deps->pkg_manager);
  }

  // 13. Gateway client.
  if (EnvFlagEnabled()) {
    if (opts_.hooks.setup_gateway_client) {
      if (auto st = opts_.hooks.setup_gateway_client(*this); !st) {
        logger::Warnf("cannot create the gateway client: {}", st.error());
      } else {
        logger::Warnf("gateway polling is on");
      }
    } else {
      logger::Warnf("gateway polling is on, but the gateway client is not part of this build");
    }
  } else {
    logger::Debugf("gateway polling is off");
  }

  // 14. Metrics collector.
  collector_ = std::make_shared<metrics::Collector>(platform_);

  // 15. Session handler.
  if (opts_.hooks.setup_session_handler) {
    if (auto st = opts_.hooks.setup_session_handler(*this); !st) {
      return base::FailWrap(st.error(), "create the session handler");
    }
  } else {
    logger::Warnf("the remote-session handler is not part of this build");
  }

  // 16. Communication wiring.
  logger::Debugf("setting up communications");
  if (opts_.hooks.setup_communications) {
    if (auto st = opts_.hooks.setup_communications(*this); !st) {
      logger::Warnf("communication setup failed: {}", st.error());
      Report(st.error(), StepTags("setup_communications"));
    }
  } else {
    logger::Warnf("the WebSocket client, pipe server and router are not part of this build");
  }

  // 17. Health-check task.
  if (!skip_health_task_) {
    if (auto st = platform_->SetupHealthCheckTask(config_.api); !st) {
      logger::Warnf("cannot set up the health-check task: {}", st.error());
    } else {
      logger::Debugf("health-check task set up");
    }
  } else {
    logger::Debugf("health-check task skipped");
  }

  // 18. Components directory.
  components_dir_ = EnsureDirectory(ExecutableDir());

  // 19. Resource control is not available on this platform.
  {
    base::Error reason("process resource control (cgroups) is not available on this platform");
    logger::Warnf("{}", reason);
    sentry::Tags tags = StepTags("resource_control");
    tags["platform"] = "windows";
    tags["feature"] = "cgroups";
    Report(reason, tags);
  }

  // 20-21. Registry and components.
  registry_ = std::make_unique<ComponentRegistry>();
  if (!updates_url_.empty() && !channel_.empty()) {
    ComponentConfig cc;
    cc.agent_uuid = agent_uuid_;
    cc.appliance_url = config_.api;
    cc.agent_key = config_.key;
    cc.proxy_url = config_.proxy;
    cc.data_dir = platform_->GetDataPath();
    cc.etc_dir = platform_->GetConfigPath();
    cc.components_dir = components_dir_;
    cc.updates_base_url = updates_url_;
    cc.channel = channel_;
    cc.debug_mode = debug_;
    if (opts_.hooks.create_components) {
      opts_.hooks.create_components(*this, *registry_, cc);
    } else {
      logger::Infof("the component kinds are not part of this build; no component is supervised");
    }
  }

  logger::Infof("agent initialised; agent UUID {}", agent_uuid_);
  return base::Ok();
}

}  // namespace agent
