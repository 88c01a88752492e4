// A component's working operations: ensure-running with the activation of
// downloaded releases and the pending-update watcher, status, start, stop,
// restart, the update check and the final stop.
#include <fmt/format.h>

#include "agent/base_component.h"
#include "agent/duration_text.h"
#include "base/task.h"
#include "logger/logger.h"
#include "sentry/sentry.h"

namespace agent {

namespace {

constexpr char kUpdateStopReason[] = "activating a new release";

}  // namespace

void BaseComponent::Report(const base::Error& err, std::string_view step) {
  reporter_->CaptureError(err, {{sentry::kTagComponent, name_}, {sentry::kTagStep, std::string(step)}});
}

std::pair<base::Context, base::CancelFunc> BaseComponent::Bounded(const base::Context& ctx) {
  auto [c, cancel] = base::WithCancel(ctx);
  auto watch = std::make_shared<base::Context::Callback>(life_ctx_.OnDone(cancel));
  // The callback handle lives until the caller releases the context.
  return {c, [cancel, watch] {
            watch->reset();
            cancel();
          }};
}

bool BaseComponent::AskPreRestart(const base::Context& ctx) {
  if (!pre_restart_) return true;
  auto [c, cancel] = base::WithTimeout(ctx, config_.tuning.pre_restart_limit);
  const bool safe = pre_restart_(c);
  cancel();
  return safe;
}

base::Status BaseComponent::EnsureRunning(const base::Context& ctx, const FeatureStep& feature) {
  auto [c, release] = Bounded(ctx);
  std::unique_lock lk(op_mu_);
  if (shut_down_) {
    release();
    return base::Failf("component {} is switched off for good", name_);
  }
  if (feature) {
    if (auto next = feature()) feature_config_ = std::move(*next);
  }
  auto st = EnsureRunningLocked(c, lk);
  lk.unlock();
  release();
  return st;
}

base::Status BaseComponent::EnsureRunningLocked(const base::Context& ctx, std::unique_lock<std::mutex>& lk) {
  // 1. A new release, unless one already waits.
  if (!pending_activation_) {
    auto downloaded = artifact_->EnsureLatest(ctx);
    if (!downloaded) {
      Report(downloaded.error(), kStepReleaseCheck);
      return base::Fail(downloaded.error());
    }
    pending_activation_ = *downloaded;
  }

  // 2-3. Activation of a waiting release.
  bool update = pending_activation_;
  if (update) {
    // A process left by an earlier run of the agent counts as running.
    runner_->Adopt();
    if (pre_restart_ && runner_->IsRunning()) {
      // Asked without the operation lock: a busy component may take the
      // whole limit to answer.
      lk.unlock();
      const bool safe = AskPreRestart(ctx);
      lk.lock();
      if (shut_down_) return base::Failf("component {} is switched off for good", name_);
      if (!safe && pending_activation_) {
        logger::Infof("{}: busy; the new release waits until it may restart", name_);
        ConfigureRunnerLocked();
        StartUpdateWatcher();
        return base::Ok();
      }
      // Another operation may have activated the release meanwhile.
      update = pending_activation_;
    }
  }
  if (update) {
    if (runner_->IsRunning()) {
      if (auto st = runner_->Stop(kUpdateStopReason); !st) {
        Report(st.error(), kStepStopForUpdate);
        return base::FailWrap(st.error(), "stop {} for its update", name_);
      }
    }
    auto path = artifact_->ActivatePendingUpdate();
    pending_activation_ = false;
    if (!path) {
      Report(path.error(), kStepActivate);
      return base::Fail(path.error());
    }
  }

  // 4-5. The process runs from the active executable.
  ConfigureRunnerLocked();
  if (auto st = runner_->EnsureCurrent(ctx, update); !st) {
    Report(st.error(), kStepEnsureCurrent);
    return st;
  }
  return base::Ok();
}

void BaseComponent::StartUpdateWatcher() {
  {
    std::lock_guard lk(watch_mu_);
    if (update_watcher_running_) return;
    update_watcher_running_ = true;
  }
  watchers_started_++;
  tasks_.Add();
  base::StartDetachedTask("update-watch-" + name_, [this] {
    base::RunGuarded("update watcher of " + name_, [this] { WatchPendingUpdate(); });
    {
      std::lock_guard lk(watch_mu_);
      update_watcher_running_ = false;
    }
    tasks_.Done();
  });
}

void BaseComponent::WatchPendingUpdate() {
  logger::Infof("{}: watching for the moment the new release can be activated", name_);
  for (;;) {
    if (life_ctx_.WaitFor(config_.tuning.update_watch_period)) return;
    if (!runner_->IsRunning()) {
      logger::Infof("{}: the process is gone; the next reconcile activates the new release", name_);
      return;
    }
    if (!AskPreRestart(life_ctx_)) continue;
    logger::Infof("{}: no longer busy; activating the new release", name_);
    {
      // This watcher ends now: one started by the pass below (when the
      // component turned busy again in between) takes over.
      std::lock_guard lk(watch_mu_);
      update_watcher_running_ = false;
    }
    if (auto st = EnsureRunning(life_ctx_); !st) {
      logger::Errorf("{}: activating the new release failed: {}", name_, st.error());
      Report(st.error(), kStepUpdateWatcher);
    }
    return;
  }
}

void BaseComponent::ConfigureRunner() {
  std::lock_guard lk(op_mu_);
  ConfigureRunnerLocked();
}

void BaseComponent::ConfigureRunnerLocked() {
  if (feature_config_.size() > FeatureConfigLimit()) {
    logger::Warnf("{}: the feature configuration ({} bytes) is longer than the {} bytes one environment entry may "
                  "carry; the process starts without it",
                  name_, feature_config_.size(), FeatureConfigLimit());
  }
  runner_->Configure(artifact_->CurrentBinaryPath(), {}, ComponentEnvironment(config_, feature_config_),
                     config_.data_dir);
}

void BaseComponent::OnRollback() {
  // On the bus's task, after a crash rollback replaced the executable.
  std::lock_guard lk(op_mu_);
  if (shut_down_) return;
  ConfigureRunnerLocked();
}

ComponentStatus BaseComponent::BaseStatus(bool enabled) {
  const auto rs = runner_->Status();
  const auto version = artifact_->CurrentVersion();
  ComponentStatus s;
  s.name = name_;
  s.running = rs.state == procrun::State::kRunning;
  s.enabled = enabled;
  s.version = version.version;
  s.build_id = version.build_id;
  s.channel = config_.channel;
  s.binary_path = version.binary_path;
  s.pid = rs.pid;
  s.process_state = rs.state;
  s.uptime = FormatDuration(s.running ? rs.uptime : std::chrono::nanoseconds{0});
  s.restart_count = rs.restart_count;
  s.circuit_state = rs.circuit_state;
  s.last_error = rs.last_error;
  return s;
}

bool BaseComponent::CanSafelyRestart(const base::Context& ctx) {
  if (!pre_restart_) return true;
  return pre_restart_(ctx);
}

std::optional<procrun::CgroupStats> BaseComponent::CgroupStats() { return runner_->CgroupStats(); }

base::Status BaseComponent::Restart(const std::string& reason) {
  std::lock_guard lk(op_mu_);
  if (shut_down_) return base::Failf("component {} is switched off for good", name_);
  if (!pending_activation_) return runner_->Restart(reason);
  if (auto st = runner_->Stop(reason); !st) return base::FailWrap(st.error(), "stop {} for its update", name_);
  auto path = artifact_->ActivatePendingUpdate();
  pending_activation_ = false;
  if (!path) {
    Report(path.error(), kStepActivate);
    return base::FailWrap(path.error(), "activate the new release of {}", name_);
  }
  ConfigureRunnerLocked();
  return runner_->Start();
}

base::Status BaseComponent::StartProcess() {
  std::lock_guard lk(op_mu_);
  if (shut_down_) return base::Failf("component {} is switched off for good", name_);
  return runner_->Start();
}

void BaseComponent::StopProcess(const std::string& reason) {
  if (auto st = runner_->Stop(reason); !st) logger::Warnf("{}: stopping the process failed: {}", name_, st.error());
}

base::Status BaseComponent::CheckUpdate(const base::Context& ctx) {
  artifact_->InvalidateManifestCache();
  return EnsureRunning(ctx);
}

bool BaseComponent::SwitchOff(const std::string& reason, const std::function<bool(bool running)>& should_stop) {
  std::lock_guard lk(op_mu_);
  if (shut_down_) return false;
  // The runner knows only its own processes: take over one that an earlier
  // run of the agent left behind, so that the stop reaches it too.
  runner_->Adopt();
  if (should_stop && !should_stop(runner_->IsRunning())) return false;
  (void)runner_->Stop(reason);
  return true;
}

void BaseComponent::StopComponent() {
  end_life_();  // ends the watcher's waits and a download under way
  {
    std::lock_guard lk(op_mu_);
    shut_down_ = true;
  }
  tasks_.Wait();
  runner_->Shutdown();
  bus_->Close();
}

void BaseComponent::Detach() { detached_ = true; }

bool BaseComponent::PendingActivation() {
  std::lock_guard lk(op_mu_);
  return pending_activation_;
}

std::string BaseComponent::FeatureConfig() {
  std::lock_guard lk(op_mu_);
  return feature_config_;
}

bool BaseComponent::UpdateWatcherRunning() const {
  std::lock_guard lk(watch_mu_);
  return update_watcher_running_;
}

}  // namespace agent
