#pragma once
// The dependencies the agent needs before it can talk to anyone, assembled
// in one call: the platform facade, the agent's identity, the appliance
// REST client and the package manager with its seven package providers.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkgmanager/pkgmanager.h"
#include "platform/platform.h"
#include "providers/command_executor.h"
#include "providers/quorvel/client.h"
#include "providers/registry.h"

namespace bootstrap {

// Error-reporting scope shared by start-up and the bootstrap.
inline constexpr std::string_view kReportContextName = "quorvel-agent";
inline constexpr std::string_view kTagApp = "app";
inline constexpr std::string_view kTagAppValue = "quorvel-agent";
inline constexpr std::string_view kTagOS = "os";
inline constexpr std::string_view kTagOSValue = "windows";
// Tag that carries the agent UUID on every report once it is known.
inline constexpr std::string_view kTagAgentUUID = "agent_uuid";
// The REST client's time-out when Options::timeout is zero.
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};

struct Dependencies {
  std::shared_ptr<platform::Platform> platform;
  std::string uuid;
  std::string bios_uuid;  // may be empty
  std::shared_ptr<quorvel::Client> client;  // null when address or key is missing
  std::shared_ptr<pkgmanager::PackageManager> pkg_manager;  // null unless enable_packages
};

struct Options {
  std::shared_ptr<platform::Platform> platform{};  // null: a new platform::WindowsPlatform
  std::string uuid{};     // empty: ask the platform
  std::string version{};
  std::string build_id{};
  std::string base_url{};   // appliance address
  std::string api_key{};    // agent key (secret)
  std::string proxy_url{};
  bool debug = false;
  std::chrono::milliseconds timeout{0};  // 0: kDefaultTimeout
  bool enable_packages = false;
};

// Puts the agent context (name, version, agent UUID when known) and the
// fixed start-up tags on the error-reporting scope; with a UUID also the
// kTagAgentUUID tag.
void SetReportScope(std::string_view version, std::string_view agent_uuid);

// Builds the dependencies. Fails only when the agent UUID cannot be had
// (the error wraps the platform's); a missing BIOS UUID stays empty.
base::Result<Dependencies> New(Options options);

// The agent's entry: its own platform facade, the UUID computed by the
// platform, the default time-out and the package manager.
base::Result<Dependencies> NewForAgent(std::shared_ptr<platform::Platform> platform, std::string version,
                                       std::string build_id, std::string base_url, std::string api_key,
                                       std::string proxy_url, bool debug);

// The package manager over the seven package providers, which run their
// commands through `platform` (held weakly: the platform owns the manager).
std::shared_ptr<pkgmanager::PackageManager> NewPackageManager(const std::shared_ptr<platform::Platform>& platform);

// Adds the seven package providers, each under its own name: Windows
// Update, winget, Windows Installer, executable installers, installed
// programs, installed patches and PowerShell Gallery modules.
void RegisterProviders(providers::Registry& registry, const std::shared_ptr<providers::CommandExecutor>& exec);

}  // namespace bootstrap
