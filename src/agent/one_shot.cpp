// The one-shot commands: the sample configuration, the connection test and
// the reporter's one-shot run.
#include "agent/one_shot.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/path.h"
#include "config/redact.h"
#include "logger/logger.h"
#include "os/platform_names.h"
#include "os/spawn.h"
#include "providers/quorvel/client.h"

namespace agent {

namespace {

// How long a killed program may take to be gone before the run gives up on it.
constexpr auto kKillWait = std::chrono::seconds(5);

// The first '=' ends the name: "A=b=c" gives "A", and an entry without '=' is its own name. The
// result is a view into the entry, so the entry's string must outlive it.
std::string_view EntryName(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string Entry(std::string_view name, std::string_view value) { return fmt::format("{}={}", name, value); }

}  // namespace

// Base entries whose name is overridden are dropped, the rest keep their order, and the new
// entries follow. With base {A=1, B=2} and entries {B=3, C=4, B=5} the result is {A=1, C=4, B=5}.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& entries) {
  // Names are compared exactly, as this platform compares them.
  std::set<std::string_view> names;
  for (const auto& e : entries) names.insert(EntryName(e));
  std::vector<std::string> out;
  out.reserve(base.size() + entries.size());
  for (const auto& e : base) {
    if (!names.contains(EntryName(e))) out.push_back(e);
  }
  // A name given twice in `entries` keeps its last value only.
  std::vector<std::string> tail;
  std::set<std::string_view> seen;
  // Walking backwards makes the last value of a name the first one seen, so B=5 is taken and B=3
  // is skipped. The tail is then in reverse order, which the reverse insert below undoes.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (seen.insert(EntryName(*it)).second) tail.push_back(*it);
  }
  out.insert(out.end(), tail.rbegin(), tail.rend());
  return out;
}

// A key of up to 12 characters is masked whole. A longer one shows its last 4, so at least 9
// characters stay hidden: a 13-character key shows only characters 10 to 13.
std::string ConnectionTestKeyText(std::string_view key) {
  if (key.size() <= 12) return kConnectionKeyMask;
  return std::string(kConnectionKeyMask) + std::string(key.substr(key.size() - 4));
}

std::string ReporterOneShot::ProgramPath() const {
  return base::JoinPath({cfg_.components_dir, std::string(kReporterComponentName),
                         std::string(kReporterProgramName) + std::string(os::ExecutableSuffix())});
}

// Runs the reporter to its end, with the deadline and ctx both able to cut it short. Success means
// a successful exit status; once the program has started, each path kills its process group and
// reaps it before returning.
base::Status ReporterOneShot::Run(const base::Context& ctx) {
  const std::string program = ProgramPath();
  if (!base::FileExists(program)) return base::Failf("the reporter program {} does not exist", program);
  if (!cfg_.platform) return base::Fail("one-shot run: no platform");
  auto uuid = cfg_.platform->GetUUID(base::Context::Background());
  if (!uuid) return base::FailWrap(uuid.error(), "one-shot run: agent UUID");
  // A missing BIOS UUID is not fatal, unlike a missing agent UUID: the variable is still set, with
  // an empty value.
  const std::string bios = cfg_.platform->GetBiosUUID(base::Context::Background()).value_or("");

  // The settings, the agent key among them, travel in the environment; the argument list holds
  // only the program name and the one-shot switch.
  std::vector<std::string> entries = {Entry(kOneShotAgentUUIDEnv, *uuid), Entry(kOneShotBiosUUIDEnv, bios),
                                      Entry(kOneShotAgentKeyEnv, cfg_.agent_key),
                                      Entry(kOneShotApplianceEnv, cfg_.appliance_url)};
  // With no proxy configured the variable is not added, so a value already in the base environment
  // is passed on unchanged.
  if (!cfg_.proxy_url.empty()) entries.push_back(Entry(kOneShotProxyEnv, cfg_.proxy_url));

  os::SpawnOptions so;
  so.path = program;
  so.argv = {base::Base(program), std::string(kReporterOneShotSwitch)};
  // An empty base_env selects os::Environment(), so it cannot be used to ask for a bare
  // environment.
  so.env = MergeEnvironment(cfg_.base_env.empty() ? os::Environment() : cfg_.base_env, entries);
  so.pipe_stdout = false;
  so.pipe_stderr = false;
  // The child writes straight to the inherited output. With no pipes there is nothing to drain
  // while waiting, and no full pipe can block the child.
  so.inherit_output = true;
  logger::Infof("running the reporter once: {}", program);
  auto spawned = os::Spawn(so);
  if (!spawned) return base::FailWrap(spawned.error(), "start the reporter {}", program);
  os::Process& proc = *spawned->process;

  // Derived from ctx, so the wait ends at the deadline or when the caller's context ends,
  // whichever comes first.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, cfg_.deadline);
  auto status = proc.Wait(run_ctx);
  cancel();
  if (!status) {
    // The deadline passed (or the agent is stopping): the program and
    // whatever it started end now.
    (void)proc.KillGroup();
    (void)proc.Kill();
    // Starts from a background context because ctx may already have ended, which would end this
    // wait at once. The fixed limit keeps a program that will not die from holding up the agent.
    auto [kill_ctx, kill_cancel] = base::WithTimeout(base::Context::Background(), kKillWait);
    (void)proc.Wait(kill_ctx);
    kill_cancel();
    proc.Reap();
    // Tests ctx, not run_ctx: only the caller's context tells a cancelled run from one that
    // overran its deadline.
    if (ctx.Done()) return base::FailWrap(status.error(), "the reporter's one-shot run was cancelled");
    return base::FailWrap(status.error(), "the reporter did not finish within {} s and was killed",
                          std::chrono::duration_cast<std::chrono::seconds>(cfg_.deadline).count());
  }
  // Whatever it left in its group does not outlive the run either.
  (void)proc.KillGroup();
  // Comes after the group kill on both paths. On POSIX systems an unreaped child's ID is not
  // reused, so signalling first avoids hitting an unrelated group.
  proc.Reap();
  if (!status->Success()) return base::Failf("the reporter's one-shot run failed: {}", status->Describe());
  logger::Infof("the reporter's one-shot run finished");
  return base::Ok();
}

// ---- the agent's one-shot commands ----

base::Status Agent::GenerateSampleConfig() {
  const std::string& path = manager_.ConfigPath();
  // Gives the common case a clear message before anything is written; the exclusive creation below
  // covers a file that appears in between.
  if (base::FileExists(path)) {
    logger::Warnf("a configuration file exists already at {}; no sample is written", path);
    return base::Failf("a configuration file exists already at {}; it is not overwritten", path);
  }
  // Created exclusively: a file that appears after the check above is kept.
  QV_CHECK_CTX(manager_.GenerateSample(), "write the sample configuration");
  return base::Ok();
}

// Loads the configuration file afresh, logs it with the key masked and the URLs redacted, then
// pings the appliance once through a client made for this test. The first failing step ends it
// with an error.
base::Status Agent::CheckConnection() {
  logger::Infof("testing the connection to the appliance");
  const std::string& path = manager_.ConfigPath();
  if (!base::FileExists(path)) return base::Failf("the configuration file {} is missing", path);
  auto cfg = manager_.Load();
  if (!cfg) return base::FailWrap(cfg.error(), "load the configuration");

  logger::Infof("configuration:");
  logger::Infof("  appliance: {}", config::RedactURL(cfg->api));
  logger::Infof("  report interval: {} s", cfg->interval);
  logger::Infof("  agent key: {}", ConnectionTestKeyText(cfg->key));
  if (!cfg->proxy.empty()) logger::Infof("  proxy: {}", config::RedactURL(cfg->proxy));

  auto uuid = platform_->GetUUID(base::Context::Background());
  if (!uuid) return base::FailWrap(uuid.error(), "connection test: agent UUID");
  logger::Infof("  agent UUID: {}", *uuid);
  // Optional here as in the reporter's run: on failure the client gets an empty string.
  const std::string bios = platform_->GetBiosUUID(base::Context::Background()).value_or("");

  // The client is built from the values just loaded, not from the configuration the agent already
  // holds, so the test covers what is on disk now.
  quorvel::ClientConfig cc;
  cc.base_url = cfg->api;
  cc.api_key = cfg->key;
  cc.proxy_url = cfg->proxy;
  cc.uuid = *uuid;
  cc.bios_uuid = bios;
  cc.version = version_;
  cc.build_id = build_id_;
  cc.debug_mode = debug_;
  auto client = quorvel::NewClient(std::move(cc));

  logger::Infof("asking the appliance at {} whether it is reachable", config::RedactURL(cfg->api));
  // The ping is limited by its timeout alone; it does not derive from the agent's own context, so
  // stopping the agent does not cut it short.
  auto [ping_ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.connection_test_timeout);
  // Ping yields only yes or no, so the error below can name the address but not the cause.
  const bool healthy = client->Ping(ping_ctx);
  cancel();
  if (!healthy) {
    // The caller logs the failure once.
    return base::Failf("the appliance at {} is not reachable", config::RedactURL(cfg->api));
  }
  logger::Infof("the appliance is reachable");
  logger::Infof("the connection test passed");
  return base::Ok();
}

}  // namespace agent
