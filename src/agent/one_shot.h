#pragma once
// The commands that do one job instead of running the agent: the reporter
// component's program run once (here), and the sample configuration and the
// connection test (Agent::GenerateSampleConfig, Agent::CheckConnection).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pieces.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"

namespace agent {

// The reporter component: its directory in the components directory, its
// executable name (plus the platform's suffix) and the switch that makes it
// collect and report once, then end.
inline constexpr std::string_view kReporterComponentName = "reporter";
inline constexpr std::string_view kReporterProgramName = "quorvel-reporter";
inline constexpr std::string_view kReporterOneShotSwitch = "-once";

// The environment entries of the one-shot run.
inline constexpr std::string_view kOneShotAgentUUIDEnv = "QUORVEL_AGENT_UUID";
inline constexpr std::string_view kOneShotBiosUUIDEnv = "QUORVEL_BIOS_UUID";
inline constexpr std::string_view kOneShotAgentKeyEnv = "QUORVEL_AGENT_KEY";
inline constexpr std::string_view kOneShotApplianceEnv = "QUORVEL_APPLIANCE_URL";
inline constexpr std::string_view kOneShotProxyEnv = "QUORVEL_PROXY_URL";

// What the connection test shows in place of the agent key.
inline constexpr char kConnectionKeyMask[] = "****";

struct ReporterOneShotConfig {
  // The components directory (created already).
  std::string components_dir;
  std::shared_ptr<platform::Platform> platform;
  std::string agent_key;
  std::string appliance_url;
  std::string proxy_url;  // empty: none configured
  // The agent's own environment; empty: read at the run.
  std::vector<std::string> base_env;
  // After this the program is killed and the run fails.
  std::chrono::nanoseconds deadline = std::chrono::seconds(300);
};

// Runs <components dir>/reporter/quorvel-reporter once with the one-shot
// switch, the agent's standard output and error, and the agent's
// environment with the run's entries last.
class ReporterOneShot final : public OneShotRun {
 public:
  explicit ReporterOneShot(ReporterOneShotConfig config) : cfg_(std::move(config)) {}
  // Fails when the program is missing, the agent UUID cannot be read, the
  // program cannot start, ends with a failure, or overruns the deadline (it
  // is killed then, with its process group). `ctx` ending kills it too.
  base::Status Run(const base::Context& ctx) override;

  // The program's path.
  std::string ProgramPath() const;

 private:
  const ReporterOneShotConfig cfg_;
};

// `base` ("NAME=value" entries) followed by `entries`, every entry of `base`
// whose name one of `entries` carries left out, so the latter's values win
// and every such name appears once, last.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& entries);

// How the connection test shows the agent key: the mask and the last four
// characters for a key longer than 12 characters, else the mask alone.
std::string ConnectionTestKeyText(std::string_view key);

}  // namespace agent
