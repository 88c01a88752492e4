// The five component kinds: construction, the enablement rules of their
// reconcile, the actions and tunnels pre-restart checks, and the agent's
// factory of them.
#include "agent/kinds.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "logger/logger.h"
#include "sentry/sentry.h"

namespace agent {

namespace {

// Span operation names of the reconciles.
constexpr char kSpanActions[] = "component.reconcile.actions";
constexpr char kSpanMonitoring[] = "component.reconcile.monitoring";
constexpr char kSpanObservability[] = "component.reconcile.observability";
constexpr char kSpanReporter[] = "component.reconcile.reporter";
constexpr char kSpanTunnels[] = "component.reconcile.tunnels";

// Runs under the base's operation lock, right before ensure-running.
FeatureStep Feature(std::string json) {
  // The text is moved into the closure, so the step owns it and does not depend on the temporary
  // built in the reconcile. The configuration builders of the kinds return at least {}, so for
  // them the step yields a value.
  return [json = std::move(json)]() -> std::optional<std::string> {
    if (json.empty()) return std::nullopt;  // keeps the previous configuration
    return json;
  };
}

// The runner the check asks whether the process runs; set once the base exists.
struct RunnerCell {
  // Null until Make has a base to take the runner from. The check holds this cell from the start,
  // so a question asked before then finds null and gets "not running" instead of a bad pointer.
  std::atomic<procrun::Runner*> runner{nullptr};
  bool Running() const {
    // Loaded once, so the null test and the call use the same pointer.
    auto* r = runner.load();
    return r != nullptr && r->IsRunning();
  }
};

// Resolves a circular need: the check must be handed to the base's constructor, but the runner it
// asks belongs to that base. The closure shares ownership of the cell, and Make fills in the
// pointer afterwards. Everything else the check needs is copied or moved into the closure, so it
// does not refer to the caller's arguments.
PreRestartCheck MakeHealthCheck(const std::shared_ptr<RunnerCell>& cell, std::string binary,
                                HealthCheckerAccessor get_checker, std::chrono::nanoseconds limit, BusyCount busy) {
  return [cell, binary = std::move(binary), get = std::move(get_checker), limit,
          busy = std::move(busy)](const base::Context& ctx) {
    // The running question is passed as a function, not as a value, because its answer matters
    // only after a failed health check and must be current at that moment.
    return HealthCheckAllowsRestart(ctx, binary, get, limit, [&] { return cell->Running(); }, busy);
  };
}

}  // namespace

// Converted to double because both kinds share the BusyCount signature, and the tunnels count may
// be any JSON number.
double ActionsBusyCount(const ipc::HealthCheckResponse& r) { return static_cast<double>(r.active_tasks); }

// Anything that is not a number counts as no sessions: a missing key gives 0, and so does the text
// "3". Numbers pass unchanged, so 0.5 is busy and -2 is idle once HealthCheckAllowsRestart
// compares them with 0.
double TunnelsBusyCount(const ipc::HealthCheckResponse& r) {
  auto it = r.extra.find(kTunnelsBusyKey);
  if (it == r.extra.end()) return 0;
  auto v = base::FromRawJson(it->second);
  if (!v.is_number()) return 0;
  const double n = v.get<double>();
  // Infinity would compare as above 0 and hold back restarts; it and NaN are reported as 0.
  return std::isfinite(n) ? n : 0;
}

namespace {

// The common tail of the five constructors. The base is built first, and if that fails its error
// is returned and the half-made kind is released with its pointer. Otherwise the runner is
// published to the check's cell and the kind takes over the base, so a kind that leaves here has
// one. A null cell means the kind has no pre-restart check.
template <class Kind>
base::Result<std::shared_ptr<Kind>> Make(std::shared_ptr<Kind> kind, std::string name, ComponentConfig config,
                                         procrun::ArtifactNameFunc artifact, PreRestartCheck check,
                                         const std::shared_ptr<RunnerCell>& cell) {
  auto base = NewBaseComponent(std::move(name), "", std::move(config), std::move(artifact), std::move(check));
  if (!base) return base::Fail(base.error());
  // Has to come before the move below, after which this unique_ptr is null. The move passes on
  // ownership without relocating the BaseComponent.
  if (cell) cell->runner = &(*base)->Runner();
  kind->AdoptBase(std::move(*base));
  return kind;
}

}  // namespace

// --- the pre-restart check ----------------------------------------------------

bool HealthCheckAllowsRestart(const base::Context& ctx, std::string_view binary,
                              const HealthCheckerAccessor& get_checker, std::chrono::nanoseconds limit,
                              const std::function<bool()>& running, const BusyCount& busy) {
  // The order of the tests is the rule: each reason for not being able to ask ends with "busy",
  // before any call to the component. Only a failed call looks at whether the process runs.
  if (!get_checker) {
    logger::Warnf("{}: no health checker to ask whether it is busy; counting it as busy", binary);
    return false;
  }
  // Fetched anew for each check, so a checker that becomes available later is used from then on.
  // The shared pointer keeps it alive during the call.
  auto checker = get_checker();
  if (!checker) {
    logger::Warnf("{}: the health checker is not available; counting it as busy", binary);
    return false;
  }
  // A caller without time left gets no answer: never a fresh limit.
  const auto left = ctx.Remaining();
  // Done covers a cancelled context that has no deadline; the second test covers a deadline that
  // has just run out. An empty `left` means there is no deadline, and the configured limit then
  // applies as it is.
  if (ctx.Done() || (left && *left <= std::chrono::nanoseconds::zero())) {
    logger::Warnf("{}: no time left to ask whether it is busy; counting it as busy", binary);
    return false;
  }
  // With a limit of 5 s and 2 s left the check gets 2 s; with 10 s left it keeps 5 s.
  if (left) limit = std::min(limit, *left);
  auto reply = checker->HealthCheck(binary, limit);
  if (!reply) {
    // Asked after the failure, so a process that ended before or during the check is not taken for
    // a busy one. A process that runs but does not answer may have work under way, hence the
    // refusal.
    if (running()) {
      logger::Warnf("{}: health check failed: {}; counting it as busy", binary, reply.error());
      return false;
    }
    logger::Debugf("{}: health check failed while the process is not running ({}); safe to restart", binary,
                   reply.error());
    return true;
  }
  const double n = busy(*reply);
  // Zero and negative counts fall through to idle; a fraction above 0 is busy.
  if (n > 0) {
    logger::Infof("{}: busy with {} task(s); not restarting now", binary, static_cast<std::int64_t>(n));
    return false;
  }
  logger::Debugf("{}: idle; safe to restart", binary);
  return true;
}

// --- what the kinds share -------------------------------------------------------

KindComponent::~KindComponent() {
  // The base first: its runner's tasks may still ask the pre-restart check,
  // which reads the kind's record.
  base_.reset();
}

// Nearly every operation of the kind dereferences base_ without a null check, so this must be
// called before the kind is handed out. Make does so as its last step.
void KindComponent::AdoptBase(std::unique_ptr<BaseComponent> base) { base_ = std::move(base); }

// The runner's own state, independent of enabled_: a kind can be wanted and not run, for example
// after a failed start.
bool KindComponent::Running() { return base_->Runner().IsRunning(); }

bool KindComponent::Enabled() {
  // The value is copied out under the lock; by the time the caller uses it another reconcile may
  // have changed it.
  std::lock_guard lk(mu_);
  return enabled_;
}

bool KindComponent::SetEnabled(bool on) {
  // Reading the old value and writing the new one happen under one lock, so two callers cannot
  // both see the same change from on to off.
  std::lock_guard lk(mu_);
  return std::exchange(enabled_, on);
}

// Enabled() has returned and released mu_ before BaseStatus is entered, which keeps the lock a
// leaf.
ComponentStatus KindComponent::Status() { return base_->BaseStatus(Enabled()); }

void KindComponent::Stop() {
  // Cleared first, so a status read while the process is still being stopped already shows the
  // component as disabled.
  SetEnabled(false);
  base_->StopComponent();
}

// --- reconcile ------------------------------------------------------------------

base::Status ActionsComponent::Reconcile(const base::Context& ctx,
                                         std::shared_ptr<const models::ServerConfig> server_config) {
  auto [span, sctx] = sentry::StartOperation(ctx, kSpanActions);
  // Ends the span when the function is left, on the early return as well as after ensure-running.
  sentry::SpanFinisher finish(span);
  // Leaves enabled_ alone too: a component already running keeps running and keeps its status.
  if (!server_config) {
    logger::Debugf("{}: no server configuration yet; nothing changes", Name());
    return base::Ok();
  }
  // Records the wish, not the outcome. If ensure-running fails, the flag stays true, and the
  // status then shows a component that is enabled but not running.
  SetEnabled(true);
  // The JSON is built again from the record on each reconcile; the record itself is set once, at
  // construction. Passing sctx instead of ctx puts the work below under this span.
  return base_->EnsureRunning(sctx, Feature(ActionsFeatureConfig(meta_)));
}

base::Status TunnelsComponent::Reconcile(const base::Context& ctx,
                                         std::shared_ptr<const models::ServerConfig> server_config) {
  auto [span, sctx] = sentry::StartOperation(ctx, kSpanTunnels);
  sentry::SpanFinisher finish(span);
  // As with the actions kind, the configuration only has to be present; none of its switches is
  // consulted.
  if (!server_config) {
    logger::Debugf("{}: no server configuration yet; nothing changes", Name());
    return base::Ok();
  }
  SetEnabled(true);
  return base_->EnsureRunning(sctx, Feature(TunnelsFeatureConfig(meta_)));
}

base::Status ReporterComponent::Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig>) {
  // The reporter reads nothing of the server configuration: it runs with or without one.
  auto [span, sctx] = sentry::StartOperation(ctx, kSpanReporter);
  sentry::SpanFinisher finish(span);
  // Unconditional, so the first reconcile starts the reporter even with a null configuration.
  SetEnabled(true);
  return base_->EnsureRunning(sctx, Feature(ReporterFeatureConfig(meta_)));
}

base::Status MonitoringComponent::Reconcile(const base::Context& ctx,
                                            std::shared_ptr<const models::ServerConfig> server_config) {
  auto [span, sctx] = sentry::StartOperation(ctx, kSpanMonitoring);
  sentry::SpanFinisher finish(span);
  if (!server_config) {
    logger::Debugf("{}: no server configuration yet; nothing changes", Name());
    return base::Ok();
  }
  const bool on = server_config->monitoring_enabled;
  // The previous value decides about the log line. For the sequence on, off, off the second pass
  // finds true and logs, the third finds false and says nothing.
  const bool was = SetEnabled(on);
  // No Feature step, since this kind has no feature configuration to hand over.
  if (on) return base_->EnsureRunning(sctx);
  if (was) logger::Infof("{}: switched off by the server configuration; stopping it", Name());
  // Also when it was never on: a process an earlier run left is stopped too.
  base_->SwitchOff(kSwitchedOffReason);
  return base::Ok();
}

base::Status ObservabilityComponent::Reconcile(const base::Context& ctx,
                                               std::shared_ptr<const models::ServerConfig> server_config) {
  auto [span, sctx] = sentry::StartOperation(ctx, kSpanObservability);
  sentry::SpanFinisher finish(span);
  if (!server_config) {
    logger::Debugf("{}: no server configuration yet; nothing changes", Name());
    return base::Ok();
  }
  // Both switches are read once into locals, so the decision, the recorded flags and the JSON
  // agree with each other.
  const bool topology = server_config->topology_discovery_enabled;
  const bool proctrack = server_config->process_tracking_enabled;
  if (topology || proctrack) {
    {
      // The three flags change under one lock, so a reader holding mu_ cannot see a mix of old and
      // new. The block ends before EnsureRunning because nothing may be called with mu_ held.
      std::lock_guard lk(mu_);
      enabled_ = true;
      topology_enabled_ = topology;
      proctrack_enabled_ = proctrack;
    }
    // The JSON carries both switches, so going from one to the other yields a new text although
    // the kind stays enabled throughout.
    return base_->EnsureRunning(sctx, Feature(ObservabilityFeatureConfig(topology, proctrack)));
  }
  bool was = false;
  {
    std::lock_guard lk(mu_);
    // The old value is needed after the lock is gone: it tells a real switch-off from a repeated
    // one.
    was = std::exchange(enabled_, false);
    topology_enabled_ = false;
    proctrack_enabled_ = false;
  }
  // The callback learns whether a process runs. If the kind was off and nothing runs it answers
  // false without a log line; if it was on, or an earlier run left a process (was false, running
  // true), it logs and answers true. It captures locals by reference, so it is valid only during
  // this call.
  base_->SwitchOff(kSwitchedOffReason, [&](bool running) {
    if (!was && !running) return false;
    logger::Infof("{}: switched off by the server configuration; stopping it", Name());
    return true;
  });
  return base::Ok();
}

// --- construction ---------------------------------------------------------------

base::Result<std::shared_ptr<ActionsComponent>> NewActionsComponent(ComponentConfig config,
                                                                    ActionsComponentConfig meta) {
  std::shared_ptr<ActionsComponent> kind(new ActionsComponent());
  // Copied rather than moved, because the accessor in meta is still needed for the check below.
  kind->meta_ = meta;
  auto cell = std::make_shared<RunnerCell>();
  // The limit is read from config here, before the last statement moves config away. The prefix
  // plus the kind's name is what the check uses both as pipe name and in its log lines.
  auto check = MakeHealthCheck(cell, std::string(kExecutablePrefix) + kActionsKind, meta.get_health_checker,
                               config.tuning.health_check_limit, ActionsBusyCount);
  // The null argument is the artifact name function; of the five kinds only monitoring passes one.
  return Make(std::move(kind), kActionsKind, std::move(config), nullptr, std::move(check), cell);
}

base::Result<std::shared_ptr<TunnelsComponent>> NewTunnelsComponent(ComponentConfig config,
                                                                    TunnelsComponentConfig meta) {
  std::shared_ptr<TunnelsComponent> kind(new TunnelsComponent());
  kind->meta_ = meta;
  auto cell = std::make_shared<RunnerCell>();
  // Differs from the actions kind in the name and in the count: busy is read from the tunnels
  // member of the answer, not from active_tasks.
  auto check = MakeHealthCheck(cell, std::string(kExecutablePrefix) + kTunnelsKind, meta.get_health_checker,
                               config.tuning.health_check_limit, TunnelsBusyCount);
  return Make(std::move(kind), kTunnelsKind, std::move(config), nullptr, std::move(check), cell);
}

base::Result<std::shared_ptr<MonitoringComponent>> NewMonitoringComponent(ComponentConfig config) {
  std::shared_ptr<MonitoringComponent> kind(new MonitoringComponent());
  // No check and therefore no cell: nothing here holds back a restart for the sake of work under
  // way.
  return Make(std::move(kind), kMonitoringKind, std::move(config), MonitoringArtifactName, nullptr, nullptr);
}

base::Result<std::shared_ptr<ObservabilityComponent>> NewObservabilityComponent(ComponentConfig config) {
  std::shared_ptr<ObservabilityComponent> kind(new ObservabilityComponent());
  return Make(std::move(kind), kObservabilityKind, std::move(config), nullptr, nullptr, nullptr);
}

base::Result<std::shared_ptr<ReporterComponent>> NewReporterComponent(ComponentConfig config,
                                                                      ReporterComponentConfig meta) {
  std::shared_ptr<ReporterComponent> kind(new ReporterComponent());
  // Moved, since nothing below reads meta again; there is no check that would need an accessor.
  kind->meta_ = std::move(meta);
  return Make(std::move(kind), kReporterKind, std::move(config), nullptr, nullptr, nullptr);
}

// --- the agent's factory -------------------------------------------------------

namespace {

class KindFactory final : public ComponentFactory {
 public:
  base::Result<std::shared_ptr<Component>> Create(std::string_view kind, const ComponentConfig& config) override {
    // The constructors return results of different pointer types, so this generic step turns each
    // into a pointer to Component. A failure passes through with its error untouched.
    auto up = [](auto made) -> base::Result<std::shared_ptr<Component>> {
      if (!made) return base::Fail(made.error());
      return std::shared_ptr<Component>(*made);
    };
    if (kind == kActionsKind) {
      // The braces fill the record by position: data path, proxy, accessor. The first two are both
      // strings, so swapping them, or reordering the struct, would still compile.
      return up(NewActionsComponent(config, {config.data_dir, config.proxy_url, config.get_health_checker}));
    }
    if (kind == kMonitoringKind) return up(NewMonitoringComponent(config));
    if (kind == kObservabilityKind) return up(NewObservabilityComponent(config));
    if (kind == kReporterKind) {
      // Four strings by position, in the order the record declares them: key, build ID, group,
      // data path.
      return up(NewReporterComponent(
          config, {config.agent_key, config.agent_build_id, config.group_uuid, config.data_dir}));
    }
    if (kind == kTunnelsKind) return up(NewTunnelsComponent(config, {config.proxy_url, config.get_health_checker}));
    // The debug format quotes and escapes the name, so an empty or odd kind remains visible in the
    // message.
    return base::Failf("unknown component kind {:?}", kind);
  }
};

}  // namespace

std::shared_ptr<ComponentFactory> NewKindFactory() {
  // The factory has no state of its own; each Create works from its arguments alone.
  return std::make_shared<KindFactory>();
}

}  // namespace agent
