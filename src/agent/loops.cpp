// The run: bring-up (version file, start delay, first sync and reconcile,
// heartbeat) and the four loops on the agent context.
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "base/file.h"
#include "base/path.h"
#include "base/task.h"
#include "logger/logger.h"
#include "os/memory.h"
#include "paths/paths.h"

namespace agent {

using internal::kComponent;

namespace {

// Waits for the next tick of a ticker that started at `*next - period`, for
// `signal` (when not null) or for the end of `ctx`. Returns false when the
// context ended; on a tick the ticker moves on by one period.
bool WaitTick(const base::Context& ctx, base::Signal* signal, std::chrono::steady_clock::time_point* next,
              std::chrono::nanoseconds period, bool* by_signal) {
  for (;;) {
    if (ctx.Done()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= *next) {
      *next += period;
      if (*next <= now) *next = now + period;  // ticks missed by a slow pass are dropped
      *by_signal = false;
      return true;
    }
    auto wait = *next - now;
    if (signal != nullptr) {
      if (signal->Wait(ctx, wait)) {
        *by_signal = true;
        return !ctx.Done();
      }
    } else {
      ctx.WaitFor(wait);
    }
  }
}

}  // namespace

std::string Agent::VersionFilePath() const {
  return base::JoinPath({platform_->GetDataPath(), paths::kVersionFileName});
}

void Agent::WriteVersionFile() const {
  const std::string dir = platform_->GetDataPath();
  if (!base::MakeDirs(dir, 0755)) return;
  (void)base::WriteFileAtomic(VersionFilePath(), fmt::format("{} ({})\n", version_, build_id_), 0644);
}

void Agent::ReconcileComponents(const base::Context& ctx) {
  auto server_config = ServerConfig();
  if (!registry_) return;
  if (auto st = registry_->ReconcileAll(ctx, server_config); !st) {
    logger::Warnf("reconciling the components: {}", st.error());
  }
  std::shared_ptr<Heartbeat> hb;
  {
    std::lock_guard lk(services_mu_);
    hb = heartbeat_;
  }
  if (hb) hb->Nudge();
}

base::Status Agent::Run() {
  if (one_shot_) {
    logger::Infof("one-shot run");
    if (!one_shot_run_) return base::Fail("the one-shot run is not available in this build");
    return one_shot_run_->Run(ctx_);
  }

  // The bring-up (start delay, first sync and reconcile, heartbeat) counts
  // like a loop: a stop that comes meanwhile waits for it, so nothing it
  // starts outlives the stop.
  {
    std::lock_guard lk(loops_mu_);
    if (ctx_.Done()) return base::Ok();
    loops_.Add(1);
  }
  struct BringUp {
    base::WaitGroup& wg;
    bool done = false;
    void End() {
      if (!done) wg.Done();
      done = true;
    }
    ~BringUp() { End(); }
  } bring_up{loops_};

  WriteVersionFile();
  logger::Infof("report interval {} s", config_.interval);

  if (!debug_ && opts_.max_start_delay_units > 0) {
    int units = 0;
    if (opts_.draw_start_delay) {
      units = opts_.draw_start_delay(opts_.max_start_delay_units);
    } else {
      std::random_device rd;
      units = std::uniform_int_distribution<int>(0, opts_.max_start_delay_units)(rd);
    }
    logger::Infof("waiting {} s before the first sync", units * opts_.start_delay_unit.count() / 1e9);
    if (!base::SleepFor(ctx_, units * opts_.start_delay_unit)) return base::Ok();
  }
  if (ctx_.Done()) return base::Ok();

  {
    auto [sync_ctx, cancel] = base::WithTimeout(ctx_, opts_.sync_timeout);
    if (auto st = SyncState(sync_ctx); !st) logger::Warnf("first state sync failed: {}", st.error());
    cancel();
  }
  ReconcileComponents(ctx_);
  StartHeartbeat();
  // Start-up (the first TLS connection above all) leaves free memory behind.
  os::ReleaseFreeMemory();

  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(loops_mu_);
    if (ctx_.Done()) return base::Ok();
    struct Loop {
      const char* name;
      void (Agent::*fn)(const base::Context&);
    } loops[] = {{"state-sync", &Agent::StateSyncLoop},
                 {"reconcile", &Agent::ReconcileLoop},
                 {"conn-status", &Agent::ConnectionStatusLoop},
                 {"report", &Agent::ReportLoop}};
    for (const auto& l : loops) {
      loops_.Add(1);
      tasks.push_back(base::StartTask(l.name, [this, l] { RunLoop(l.name, l.fn); }));
    }
  }
  bring_up.End();
  loops_.Wait();
  for (auto& t : tasks) t.join();
  return base::Ok();
}

void Agent::RunLoop(const char* name, void (Agent::*loop)(const base::Context&)) {
  // An exception is reported by the process-wide panic handler; the loop
  // then ends for the rest of the run while the others go on.
  base::RunGuarded(std::string("loop ") + name, [&] { (this->*loop)(ctx_); });
  loops_.Done();
}

void Agent::StartHeartbeat() {
  if (!appliance_ || ctx_.Done()) return;
  std::shared_ptr<Heartbeat> hb = BuildHeartbeat();
  {
    std::lock_guard lk(services_mu_);
    heartbeat_ = hb;
  }
  hb->Start();
}

void Agent::StateSyncLoop(const base::Context& ctx) {
  int failures = 0;
  auto next = std::chrono::steady_clock::now() + opts_.state_sync_period;
  bool by_signal = false;
  while (WaitTick(ctx, &sync_now_, &next, opts_.state_sync_period, &by_signal)) {
    if (by_signal) logger::Infof("state sync requested");
    auto [sync_ctx, cancel] = base::WithTimeout(ctx, opts_.sync_timeout);
    auto st = SyncState(sync_ctx);
    cancel();
    os::ReleaseFreeMemory();  // idle until the next sync: give back what it used
    if (st) {
      if (failures > 0) logger::Infof("state sync works again after {} failures", failures);
      failures = 0;
      continue;
    }
    ++failures;
    logger::Warnf("state sync failed ({} in a row): {}", failures, st.error());
    if (failures % 5 == 0) {
      const bool reachable = appliance_ && appliance_->Ping(ctx);
      Report(st.error(), {{sentry::kTagComponent, kComponentStateSync},
                          {sentry::kTagStep, "sync_state"},
                          {sentry::kTagFailureCount, std::to_string(failures)},
                          {kTagReachability, reachable ? kReachable : kUnreachable}});
    }
  }
}

void Agent::ReconcileLoop(const base::Context& ctx) {
  int failures = 0;
  auto next = std::chrono::steady_clock::now() + opts_.reconcile_period;
  bool by_signal = false;
  while (WaitTick(ctx, nullptr, &next, opts_.reconcile_period, &by_signal)) {
    auto [pass_ctx, cancel] = base::WithTimeout(ctx, opts_.reconcile_timeout);
    ReconcileComponents(pass_ctx);
    auto err = pass_ctx.Err();
    cancel();
    if (!err) {
      if (failures > 0) logger::Infof("reconciling works again after {} failures", failures);
      failures = 0;
      continue;
    }
    ++failures;
    logger::Warnf("reconcile pass did not finish in time ({} in a row)", failures);
    if (failures == 5) {
      Report(base::Error::Wrap(*err, fmt::format("reconcile overran {} times in a row", failures)),
             {{sentry::kTagComponent, kComponentReconcile},
              {sentry::kTagStep, "reconcile_components"},
              {sentry::kTagFailureCount, std::to_string(failures)}});
    }
  }
}

void Agent::ConnectionStatusLoop(const base::Context& ctx) {
  auto next = std::chrono::steady_clock::now() + opts_.connection_status_period;
  bool by_signal = false;
  while (WaitTick(ctx, &status_now_, &next, opts_.connection_status_period, &by_signal)) {
    if (connection_status_) {
      connection_status_->Run(ctx);
    } else {
      SuperviseTunnel();
    }
  }
}

}  // namespace agent
