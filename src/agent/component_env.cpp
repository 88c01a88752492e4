// The environment of a component process.
#include <algorithm>

#include "agent/base_component.h"
#include "os/env_rules.h"
#include "procrun/runner.h"

namespace agent {

std::size_t FeatureConfigLimit() {
  // The entry is "NAME=" followed by the text.
  const std::size_t entry = os::MaxEnvironmentEntryBytes();
  // The name array's size includes its terminating NUL; the -1 takes that off and the +1 counts
  // the "=".
  const std::size_t overhead = sizeof(kEnvFeatureConfig) - 1 + 1;
  // Sizes are unsigned, so a platform limit below the overhead must become 0 here; the plain
  // subtraction would wrap to a huge limit.
  const std::size_t platform = entry > overhead ? entry - overhead : 0;
  return std::min(kMaxFeatureConfigBytes, platform);
}

// The first four settings are passed even when empty, while an empty optional one gets no entry at
// all, so the process sees it as unset.
std::vector<std::string> ComponentEnvironment(const ComponentConfig& config, std::string_view feature_config,
                                              std::size_t feature_limit) {
  std::vector<std::string> env;
  auto add = [&](std::string_view name, std::string_view value) {
    std::string e;
    e.reserve(name.size() + 1 + value.size());
    e.append(name).append("=").append(value);
    env.push_back(std::move(e));
  };
  add(kEnvAgentUUID, config.agent_uuid);
  add(kEnvApplianceURL, config.appliance_url);
  add(kEnvIPCSocket, config.ipc_socket);
  add(kEnvDataDir, config.data_dir);
  env.push_back(procrun::ManagedMarkerEntry());
  if (!config.agent_key.empty()) add(kEnvAgentKey, config.agent_key);
  if (!config.etc_dir.empty()) add(kEnvEtcDir, config.etc_dir);
  if (!config.components_dir.empty()) add(kEnvComponentsDir, config.components_dir);
  if (!config.updates_base_url.empty()) add(kEnvUpdatesURL, config.updates_base_url);
  if (!config.proxy_url.empty()) {
    add(kEnvProxyURL, config.proxy_url);
    for (const char* name : kEnvProxyVariables) add(name, config.proxy_url);
  }
  if (config.debug_mode) add(kEnvDebug, kEnvDebugValue);
  // A text over the limit is left out whole and without a log line, because a truncated one could
  // not be read back.
  if (!feature_config.empty() && feature_config.size() <= feature_limit) add(kEnvFeatureConfig, feature_config);
  return env;
}

}  // namespace agent
