// A component's construction, its logger, its artifact names and the
// handler of its lifecycle events.
#include "agent/base_component.h"

#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "httpclient/httpclient.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "procrun/restart.h"
#include "sentry/sentry.h"

namespace agent {

namespace {

// Release addresses: <updates address>/<channel>/<short name>/manifest.json.
constexpr char kReleaseURLPattern[] = "{}/{}/{}";
constexpr char kManifestPath[] = "manifest.json";
// With the name "monitor" the header reads "quorvel-agent-updater/1 (component monitor)": product,
// version and component name fill the places in that order.
constexpr char kUserAgentPattern[] = "{}/{} (component {})";
constexpr char kUserAgentProduct[] = "quorvel-agent-updater";
constexpr char kUserAgentVersion[] = "1";

// Overall limit of one request of a component's own HTTP client.
constexpr std::chrono::seconds kDownloadClientLimit{60};

// Fixed supervision settings of every component.
constexpr int kBreakerFailures = 5;
constexpr std::chrono::seconds kBreakerWindow{120};
constexpr std::chrono::seconds kBreakerRecovery{300};
constexpr int kKeptVersions = 3;

// Gives every request that has no shorter limit of its own the client's
// overall limit.
class LimitedTransport final : public httpclient::Transport {
 public:
  LimitedTransport(std::shared_ptr<httpclient::Transport> inner, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), limit_(limit) {}
  base::Result<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req) override {
    // A timeout of zero counts as no limit, so it takes the client's limit too. With a limit of 60
    // s, a request asking for 5 s passes unchanged, while one asking for 90 s or for nothing goes
    // out with 60 s.
    if (req.timeout.count() > 0 && req.timeout <= limit_) return inner_->Do(ctx, req);
    // The request is const and belongs to the caller, so the limit is set on a copy.
    httpclient::Request limited = req;
    limited.timeout = limit_;
    return inner_->Do(ctx, limited);
  }

 private:
  std::shared_ptr<httpclient::Transport> inner_;
  std::chrono::milliseconds limit_;
};

// Turns "amd64" into "x86_64" and "386" into "i686"; a name such as "arm64" comes back unchanged.
// In that last case the result views the caller's own characters, so it must not outlive the
// argument.
std::string_view ReleaseArch(std::string_view arch) {
  if (arch == "amd64") return "x86_64";
  if (arch == "386") return "i686";
  return arch;
}

}  // namespace

// These methods pass on the caller's source location, so log lines point at the code that logged
// and not at this wrapper. The component's name is not added to the message here.
void ComponentLogger::Debug(std::string_view m, const std::source_location& l) { logger::Debug(m, l); }
void ComponentLogger::Error(std::string_view m, const std::source_location& l) { logger::Error(m, l); }
void ComponentLogger::Info(std::string_view m, const std::source_location& l) { logger::Info(m, l); }
void ComponentLogger::Warn(std::string_view m, const std::source_location& l) { logger::Warn(m, l); }
bool ComponentLogger::DebugEnabled() const { return logger::Enabled(logger::Level::kDebug); }

// For the binary "tool", linux/amd64 gives "tool-linux-x86_64" and windows/386 gives
// "tool-windows-i686.exe". Only the system is checked: an unknown architecture still yields a
// name, while another system yields an error.
base::Result<std::string> DefaultArtifactName(std::string_view binary, std::string_view os, std::string_view arch) {
  if (os == "linux") return fmt::format("{}-linux-{}", binary, ReleaseArch(arch));
  if (os == "windows") return fmt::format("{}-windows-{}.exe", binary, ReleaseArch(arch));
  return base::Failf("no release of {} is built for {}/{}", binary, os, arch);
}

// The name is fixed and does not depend on the component's binary name. Taking only system and
// architecture, the function has the same shape as the default lambda in NewBaseComponent and can
// be passed there as artifact_name.
base::Result<std::string> MonitoringArtifactName(std::string_view os, std::string_view arch) {
  if (os == "linux") return fmt::format("quorvel-monitor-linux-{}", ReleaseArch(arch));
  if (os == "windows") return fmt::format("quorvel-monitor-windows-{}.exe", ReleaseArch(arch));
  return base::Failf("no monitoring release is built for {}", os);
}

base::Result<std::unique_ptr<BaseComponent>> NewBaseComponent(std::string name, std::string binary_name,
                                                               ComponentConfig config,
                                                               procrun::ArtifactNameFunc artifact_name,
                                                               PreRestartCheck pre_restart) {
  // The settings are checked before anything is built, so these failures leave nothing to undo.
  // The name comes first because the later messages quote it.
  if (name.empty()) return base::Fail("a component needs a name");
  if (config.components_dir.empty()) return base::Failf("component {}: no components directory", name);
  if (config.updates_base_url.empty()) return base::Failf("component {}: no updates address", name);
  if (config.channel.empty()) return base::Failf("component {}: no release channel", name);
  if (binary_name.empty()) binary_name = std::string(kExecutablePrefix) + name;
  // Only the client made here gets the 60 s limit; one supplied by the caller is used as it is.
  if (!config.http_client) {
    config.http_client = std::make_shared<LimitedTransport>(httpclient::NewHTTPClient(), kDownloadClientLimit);
  }
  // This refers into config, so config may be moved away only after the last use of tuning.
  const ComponentTuning& tuning = config.tuning;

  std::unique_ptr<BaseComponent> c(new BaseComponent());
  c->name_ = name;
  c->binary_name_ = binary_name;
  c->log_ = std::make_shared<ComponentLogger>(name);
  // The component and its runner share this one reporter, so a reporter given in the tuning
  // receives the reports of both.
  c->reporter_ = tuning.reporter ? tuning.reporter : procrun::NewSentryReporter();
  c->bus_ = procrun::NewEventBus(c->log_);
  c->pre_restart_ = pre_restart;
  std::tie(c->life_ctx_, c->end_life_) = base::WithCancel(base::Context::Background());

  procrun::RunnerConfig rc;
  rc.name = binary_name;
  // The values go by position: 5 failures, a window of 120 s, a recovery of 300 s. The two
  // durations have the same type, so swapping them would still compile.
  rc.circuit_breaker = std::make_shared<procrun::CircuitBreakerConfig>(
      procrun::CircuitBreakerConfig{kBreakerFailures, kBreakerWindow, kBreakerRecovery, 0});
  procrun::PIDGuardConfig guard;
  guard.pid_dir = paths::RunDir();
  guard.binary_name = binary_name;
  // The guard gets the strays directory from the tuning, not config.components_dir, despite the
  // field's name.
  guard.components_dir = tuning.strays_dir;
  rc.pid_guard = guard;
  rc.logger = c->log_;
  rc.event_bus = c->bus_;
  rc.pre_restart = pre_restart;
  rc.reporter = c->reporter_;
  rc.restart_policy.restart_delay = tuning.restart_delay;
  rc.startup_grace = tuning.startup_grace;
  rc.adopted_poll_interval = tuning.adopted_poll_interval;
  rc.watch_interval = tuning.watch_interval;
  rc.pre_restart_timeout = tuning.pre_restart_limit;
  auto runner = procrun::NewRunner(std::move(rc));

  procrun::ArtifactConfig ac;
  ac.component = name;
  // The pattern adds the slashes itself: address "U", channel "stable" and name "monitor" give
  // "U/stable/monitor". The short name is used here, not the binary name.
  ac.base_url = fmt::format(kReleaseURLPattern, config.updates_base_url, config.channel, name);
  ac.manifest_path = kManifestPath;
  ac.binary_name = binary_name;
  ac.component_dir = base::JoinPath({config.components_dir, name});
  ac.http_client = config.http_client;
  ac.user_agent = fmt::format(kUserAgentPattern, kUserAgentProduct, kUserAgentVersion, name);
  ac.logger = c->log_;
  ac.event_bus = c->bus_;
  ac.keep_versions = kKeptVersions;
  ac.manifest_cache_ttl = tuning.manifest_cache_time;
  ac.rollback_window = tuning.rollback_window;
  if (artifact_name) {
    ac.artifact_name = std::move(artifact_name);
  } else {
    // The binary name is captured by copy because the function is kept in the artifact settings
    // and may be called after this function has returned.
    ac.artifact_name = [binary_name](std::string_view os, std::string_view arch) {
      return DefaultArtifactName(binary_name, os, arch);
    };
  }
  auto artifact = procrun::NewArtifactManager(std::move(ac));
  // The runner is still a local here, so on this path it is destroyed by its own pointer, before
  // the half-built component.
  if (!artifact) {
    c->bus_->Close();
    c->reporter_->CaptureError(artifact.error(), {{sentry::kTagComponent, name}, {sentry::kTagStep, kStepCreate}});
    return base::FailWrap(artifact.error(), "component {}: release manager", name);
  }
  c->artifact_ = *artifact;
  // Moved only now, since tuning and the settings above were read from config.
  c->config_ = std::move(config);
  c->runner_ = std::move(runner);

  // After a crash rollback the runner starts the restored executable.
  BaseComponent* self = c.get();
  // The callbacks hold a plain pointer to the component. It stays valid when the unique_ptr is
  // returned, because only the pointer moves, not the object.
  c->runner_->SetArtifactNotifier(c->artifact_, [self] { self->OnRollback(); });
  c->bus_->Subscribe([self](const procrun::Event& ev) { self->HandleEvent(ev); });
  return c;
}

BaseComponent::~BaseComponent() {
  // The order matters: cancelling first lets tasks that watch the life context finish, where
  // waiting first could block for as long as they run. The bus closes last, so it is still open
  // while tasks wind down.
  if (end_life_) end_life_();
  tasks_.Wait();
  if (bus_) bus_->Close();
  if (detached_.load() && runner_) {
    // The process outlives the agent: the runner, whose destruction would
    // stop it, is kept (reachable) until the process ends, which follows.
    static std::mutex mu;
    // The vector is allocated and never deleted, so no static destructor runs at exit that would
    // destroy the runners and stop their processes. The mutex covers components destroyed on
    // several threads at once.
    static auto* kept = new std::vector<std::unique_ptr<procrun::Runner>>();
    std::lock_guard lk(mu);
    kept->push_back(std::move(runner_));
  }
}

// Runs for events from the bus subscription made in NewBaseComponent. Log lines carry the
// executable's name, while reports are tagged with the component's short name. There is no default
// branch, so an event type not listed is ignored.
void BaseComponent::HandleEvent(const procrun::Event& ev) {
  using procrun::EventType;
  const std::string& exe = binary_name_;
  switch (ev.type) {
    case EventType::kAdopted:
      logger::Infof("{}: adopted the running process {}", exe, ev.pid);
      break;
    case EventType::kStarted:
      logger::Infof("{}: started, PID {}", exe, ev.pid);
      break;
    case EventType::kStopped:
      logger::Infof("{}: stopped (PID {})", exe, ev.pid);
      break;
    case EventType::kReattached:
      logger::Infof("{}: replacing the process {}", exe, ev.pid);
      break;
    case EventType::kRestarting:
      logger::Warnf("{}: restarting: {}", exe, ev.error);
      break;
    // The braces are needed because category is initialised inside this case, and C++ does not
    // allow a jump to a later case past that initialisation.
    case EventType::kCrashed: {
      logger::Errorf("{}: crashed (PID {}, exit code {}): {}", exe, ev.pid, ev.exit_code, ev.error);
      // A child's crash (no PID in the event) was reported by the runner,
      // with its last standard-error lines as breadcrumbs: one report per
      // crash. An adopted process that disappeared is reported here.
      if (ev.pid == 0) break;
      const std::string category = name_ + kStderrBreadcrumbSuffix;
      // Breadcrumbs go in before the capture, since Sentry attaches to an event those recorded
      // before it.
      for (const auto& line : ev.stderr_tail) reporter_->AddBreadcrumb(category, line);
      reporter_->CaptureError(base::Errorf("{} crashed: {}", exe, ev.error),
                              {{sentry::kTagComponent, name_},
                               {sentry::kTagStep, kStepCrashed},
                               {kTagExitCode, std::to_string(ev.exit_code)},
                               {kTagPID, std::to_string(ev.pid)}});
      break;
    }
    case EventType::kCircuitOpen:
      // The restart logic reports the opening itself.
      logger::Errorf("{}: circuit breaker open: {}", exe, ev.error);
      break;
    case EventType::kCircuitClosed:
      logger::Infof("{}: circuit breaker closed", exe);
      break;
    case EventType::kArtifactReady:
      logger::Infof("{}: release {} (version {}) is ready", exe, ev.build_id, ev.version);
      break;
    case EventType::kArtifactFailed:
      // The operation that failed (release check, activation) reports it.
      logger::Errorf("{}: release failed: {}", exe, ev.error);
      break;
    // Unlike a crash, this is reported whatever the PID, and without standard-error lines.
    case EventType::kZombieDetected:
      logger::Errorf("{}: process {} no longer responds", exe, ev.pid);
      reporter_->CaptureError(base::Errorf("{}: process {} no longer responds", exe, ev.pid),
                              {{sentry::kTagComponent, name_},
                               {sentry::kTagStep, kStepZombie},
                               {kTagPID, std::to_string(ev.pid)}});
      break;
    case EventType::kUpdateFound:
      logger::Infof("{}: new release {} (version {}) found", exe, ev.build_id, ev.version);
      break;
    // Both kinds of rollback are only logged here, as warnings; the one after a crash also gives
    // the error behind it.
    case EventType::kRolledBack:
      logger::Warnf("{}: rolled back to build {}", exe, ev.build_id);
      break;
    case EventType::kCrashRollback:
      logger::Warnf("{}: rolled back to build {} after a crash: {}", exe, ev.build_id, ev.error);
      break;
  }
}

}  // namespace agent
