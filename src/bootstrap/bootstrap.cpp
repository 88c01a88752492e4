/*
 * Puts together the objects the agent works with. New takes or creates the platform, settles the
 * UUIDs and sets the report scope, then adds the API client and the package manager if the options
 * call for them; NewForAgent only fills the options and calls New. Package providers run their
 * commands through an executor that looks up the platform again on each call. Since that link is
 * weak, somebody must hold the platform, which the returned Dependencies do, for as long as
 * packages are managed.
 */
#include "bootstrap/bootstrap.h"

#include <utility>

#include "providers/exe/provider.h"
#include "providers/msiexec/provider.h"
#include "providers/patches/provider.h"
#include "providers/programs/provider.h"
#include "providers/psgallery/provider.h"
#include "providers/winget/provider.h"
#include "providers/wua/provider.h"
#include "sentry/sentry.h"

namespace bootstrap {
namespace {

// The platform in its role of command executor, held weakly: the platform
// owns the package manager, which owns the providers, so a strong reference
// here would keep all of them alive for ever.
class PlatformExecutor final : public providers::CommandExecutor {
 public:
  explicit PlatformExecutor(const std::shared_ptr<platform::Platform>& p) : p_(p) {}
  providers::CommandOutput ExecuteCommand(const base::Context& ctx, const std::string& program,
                                          const std::vector<std::string>& args) override {
    // The locked pointer keeps the platform alive until the command returns, even if the last
    // other owner lets go meanwhile. The three methods below follow the same pattern.
    auto p = p_.lock();
    return p ? p->ExecuteCommand(ctx, program, args) : Gone();
  }
  providers::CommandOutput ExecuteCommandWithEnv(const base::Context& ctx,
                                                 const std::map<std::string, std::string>& env,
                                                 const std::string& program,
                                                 const std::vector<std::string>& args) override {
    auto p = p_.lock();
    return p ? p->ExecuteCommandWithEnv(ctx, env, program, args) : Gone();
  }
  providers::CommandOutput ExecuteCommandWithOutput(const base::Context& ctx, const std::string& program,
                                                    const std::vector<std::string>& args) override {
    auto p = p_.lock();
    return p ? p->ExecuteCommandWithOutput(ctx, program, args) : Gone();
  }
  providers::CommandOutput ExecuteCommandWithStdin(const base::Context& ctx, const std::string& program,
                                                   const std::string& stdin_text,
                                                   const std::vector<std::string>& args) override {
    auto p = p_.lock();
    return p ? p->ExecuteCommandWithStdin(ctx, program, stdin_text, args) : Gone();
  }

 private:
  // Reports the lost platform as a failed command, so that providers meet it on their ordinary
  // error path and not as an exception or a null pointer.
  static providers::CommandOutput Gone() {
    providers::CommandOutput out;
    out.error = base::Error("the platform facade is gone");
    return out;
  }
  std::weak_ptr<platform::Platform> p_;
};

std::shared_ptr<providers::CommandExecutor> ExecutorOf(const std::shared_ptr<platform::Platform>& p) {
  return std::make_shared<PlatformExecutor>(p);
}

}  // namespace

// The context receives the UUID even when it is empty, whereas the tag is left out in that case.
void SetReportScope(std::string_view version, std::string_view agent_uuid) {
  sentry::SetContext(kReportContextName, version, agent_uuid);
  sentry::SetTag(kTagApp, kTagAppValue);
  sentry::SetTag(kTagOS, kTagOSValue);
  if (!agent_uuid.empty()) sentry::SetTag(kTagAgentUUID, agent_uuid);
}

// All the providers share the one executor passed in, so whatever they run goes through the same
// platform.
void RegisterProviders(providers::Registry& registry, const std::shared_ptr<providers::CommandExecutor>& exec) {
  registry.Register(std::make_shared<wua::Provider>(exec));
  registry.Register(std::make_shared<winget::Provider>(exec));
  registry.Register(std::make_shared<msiexec::Provider>(exec));
  registry.Register(std::make_shared<exe::Provider>(exec));
  registry.Register(std::make_shared<programs::Provider>(exec));
  registry.Register(std::make_shared<patches::Provider>(exec));
  registry.Register(std::make_shared<psgallery::Provider>(exec));
}

// The registry is filled before the manager receives it. The executor made here does not prolong
// the platform's life: once the caller drops the last reference, commands of the returned manager
// fail with the error from Gone.
std::shared_ptr<pkgmanager::PackageManager> NewPackageManager(const std::shared_ptr<platform::Platform>& platform) {
  auto registry = std::make_shared<providers::Registry>();
  RegisterProviders(*registry, ExecutorOf(platform));
  return std::make_shared<pkgmanager::PackageManager>(std::move(registry));
}

base::Result<Dependencies> New(Options options) {
  std::shared_ptr<platform::Platform> plat = options.platform;
  if (!plat) plat = std::make_shared<platform::WindowsPlatform>();

  // A UUID given in the options wins and the platform is not asked. Otherwise a failed lookup ends
  // New here, before the report scope is set or a client is built.
  std::string uuid = options.uuid;
  if (uuid.empty()) {
    auto got = plat->GetUUID(base::Context::Background());
    if (!got) return base::FailWrap(got.error(), "determine the agent UUID");
    uuid = *got;
  }
  std::string bios_uuid;
  // The BIOS UUID is optional: when it can't be read it stays empty and the start goes on.
  if (auto bios = plat->GetBiosUUID(base::Context::Background())) bios_uuid = *bios;

  // Has to follow the UUID lookup, because the scope carries its result.
  SetReportScope(options.version, uuid);

  Dependencies deps;
  deps.platform = plat;
  deps.uuid = uuid;
  deps.bios_uuid = bios_uuid;
  // Both the address and the key are needed for a client. With either one empty, New still
  // succeeds and deps.client is left unset, so a caller that needs it must check.
  if (!options.base_url.empty() && !options.api_key.empty()) {
    quorvel::ClientConfig cc;
    cc.base_url = options.base_url;
    cc.api_key = options.api_key;
    cc.proxy_url = options.proxy_url;
    // A zero timeout means "not given" and selects kDefaultTimeout, so zero can't be used to ask
    // for no limit.
    cc.timeout = options.timeout.count() == 0 ? kDefaultTimeout : options.timeout;
    cc.uuid = uuid;
    cc.bios_uuid = bios_uuid;
    cc.version = options.version;
    cc.build_id = options.build_id;
    cc.debug_mode = options.debug;
    deps.client = quorvel::NewClient(std::move(cc));
  }
  // Passes on the same platform that deps holds, which keeps the providers' weak reference valid
  // while deps.platform lives.
  if (options.enable_packages) deps.pkg_manager = NewPackageManager(plat);
  return deps;
}

base::Result<Dependencies> NewForAgent(std::shared_ptr<platform::Platform> platform, std::string version,
                                       std::string build_id, std::string base_url, std::string api_key,
                                       std::string proxy_url, bool debug) {
  // The uuid option is not set here and keeps its default.
  Options o;
  o.platform = std::move(platform);
  o.version = std::move(version);
  o.build_id = std::move(build_id);
  o.base_url = std::move(base_url);
  o.api_key = std::move(api_key);
  o.proxy_url = std::move(proxy_url);
  o.debug = debug;
  // Zero makes New choose kDefaultTimeout.
  o.timeout = std::chrono::milliseconds{0};
  o.enable_packages = true;
  return New(std::move(o));
}

}  // namespace bootstrap
