/*
 * Turns reported crashes into delayed restart attempts, run on a task of the runner. OnCrash first
 * feeds the breaker and then either starts a loop or leaves the crash to the one already running.
 * Two values under `mu_` keep that handover exact: `crashes_` tells a loop about to end that
 * another crash came in, and the loop id keeps an old loop from clearing the slot of a newer one.
 * Decisions are made and values copied under the lock; logging, events, reports and starts follow
 * after it is released.
 */
#include "procrun/restart.h"

#include <cmath>

#include "base/task.h"
#include "procrun/runner.h"
#include "sentry/sentry.h"

namespace procrun {

namespace {

using std::chrono::nanoseconds;

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Whole seconds for messages, halves rounded up: 1.5 s gives 2 and 400 ms gives 0. A negative
// duration shows as 0.
long long RoundSeconds(nanoseconds d) {
  if (d.count() < 0) return 0;
  return std::llround(Seconds(d));
}

}  // namespace

std::string_view ToString(CircuitState state) {
  switch (state) {
    case CircuitState::kClosed: return "closed";
    case CircuitState::kOpen: return "open";
    case CircuitState::kHalfOpen: return "half_open";
  }
  return "";
}

// With the default policy, 7 earlier attempts give 256 s; 8 would give 512 s and are capped at 300
// s.
nanoseconds BackoffDelay(const RestartPolicy& policy, int attempts_before) {
  return base::ExponentialBackoff{policy.restart_delay, policy.max_restart_delay}.Delay(attempts_before);
}

Restarter::Restarter(Runner& runner, RestartPolicy policy, std::shared_ptr<CircuitBreakerConfig> breaker,
                     const base::Clock& clock)
    : runner_(runner), policy_(policy), clock_(clock) {
  if (breaker) breaker_.emplace(std::move(breaker), clock_);
}

int Restarter::RestartCount() const {
  std::lock_guard lk(mu_);
  return restart_count_;
}

CircuitState Restarter::State() const {
  std::lock_guard lk(mu_);
  return breaker_ ? breaker_->State() : CircuitState::kClosed;
}

bool Restarter::LoopRunning() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(loop_cancel_);
}

void Restarter::OnCrash() {
  // Must come before `mu_` is taken, since RecordFailure locks the same non-recursive mutex. It
  // also means that a loop started below already finds the circuit open if this failure opened it.
  RecordFailure();
  std::unique_lock lk(mu_);
  ++crashes_;
  // A running loop makes the next attempt; it sees this crash in FinishLoop
  // even when it is just about to end after a successful start.
  if (loop_cancel_) return;
  StartLoopLocked(lk);
}

void Restarter::CancelLoop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock and called after it. The slot is emptied at once, so a crash from
    // here on starts a new loop even if the cancelled one has not ended yet.
    cancel = std::move(loop_cancel_);
    loop_cancel_ = nullptr;
  }
  if (cancel) cancel();
}

void Restarter::ResetCount() {
  std::lock_guard lk(mu_);
  restart_count_ = 0;
}

void Restarter::RecordFailure() {
  bool opened = false, reopened = false;
  std::size_t count = 0;
  nanoseconds window{0};
  {
    std::lock_guard lk(mu_);
    if (!breaker_) {
      failures_.push_back(clock_.Monotonic());
      while (failures_.size() > 100) failures_.pop_front();
      return;
    }
    const auto change = breaker_->RecordFailure();
    count = breaker_->Failures();
    window = breaker_->Config().failure_window;
    opened = change == base::CircuitBreaker::Change::kOpened;
    reopened = change == base::CircuitBreaker::Change::kReopened;
  }
  // Only a change of the circuit is reported; failures that leave it as it was end here, so one
  // opening gives one event and one report.
  if (!opened && !reopened) return;

  const std::string last_error = runner_.LastError();
  const std::string& name = runner_.Name();
  std::string text;
  std::string step;
  if (reopened) {
    runner_.log_->Errorf("{}: circuit breaker opened again after a failure in the half-open state: {}", name,
                         last_error);
    text = "circuit opened again after a failure while half-open";
    step = "circuit_reopen";
  } else {
    runner_.log_->Errorf("{}: circuit breaker opened after {} failures within {}s: {}", name, count,
                         RoundSeconds(window), last_error);
    text = fmt::format("{} failures within {}s", count, RoundSeconds(window));
    step = "circuit_open";
  }
  const procrun::State seen = runner_.SetCircuitOpenFromFailed();
  // The runner may have been started from elsewhere since the crash. Then `seen` is, for example,
  // kRunning, and the event carries kRunning as both its old and new state instead of claiming
  // kCircuitOpen.
  const procrun::State now_state = seen == procrun::State::kFailed ? procrun::State::kCircuitOpen : seen;
  runner_.Emit(EventType::kCircuitOpen, 0, 0, text, seen, now_state);
  runner_.reporter_->CaptureError(
      base::Errorf("circuit breaker of {} opened ({}): {}", name, text, last_error),
      {{kTagComponent, kComponentSupervision}, {kTagStep, step}, {kTagCircuitRunner, name}});
}

// Asking can itself change the circuit: Allow may move it from open to half-open, and that call is
// the one that logs the trial. Call it only when a start is to follow.
bool Restarter::CanRestart() {
  nanoseconds left{0};
  bool half_open = false;
  {
    std::lock_guard lk(mu_);
    if (!breaker_) return true;
    base::CircuitBreaker::Change change;
    const bool allowed = breaker_->Allow(&change);
    if (allowed && change != base::CircuitBreaker::Change::kHalfOpened) return true;
    half_open = allowed;
    left = breaker_->RecoveryLeft();
  }
  // Logged without the lock: the logger is the caller's.
  if (half_open) {
    runner_.log_->Infof("{}: circuit breaker half-open, trying a restart", runner_.Name());
    return true;
  }
  runner_.log_->Debugf("{}: circuit breaker open, {}s until a trial restart", runner_.Name(), RoundSeconds(left));
  return false;
}

// Counts only in the half-open state. With a threshold of 2, the successful restart logs "1 of 2"
// and the stability reset supplies the second success, which closes the circuit.
void Restarter::RecordSuccess() {
  bool closed = false;
  int successes = 0, threshold = 0;
  {
    std::lock_guard lk(mu_);
    if (!breaker_ || breaker_->State() != CircuitState::kHalfOpen) return;
    threshold = breaker_->SuccessThreshold();
    closed = breaker_->RecordSuccess() == base::CircuitBreaker::Change::kClosed;
    successes = closed ? threshold : breaker_->HalfOpenSuccesses();
    if (closed) restart_count_ = 0;
  }
  if (closed) {
    runner_.log_->Infof("{}: circuit breaker closed after {} successes", runner_.Name(), threshold);
    runner_.Emit(EventType::kCircuitClosed, 0, 0, "", procrun::State::kCircuitOpen, procrun::State::kRunning);
  } else {
    runner_.log_->Infof("{}: circuit breaker half-open, {} of {} successes", runner_.Name(), successes, threshold);
  }
}

// Expects `lk` to be held and returns with it released. The slot is filled before the unlock, so a
// second crash sees this loop; the unlock must precede the calls below because FinishLoop locks
// `mu_` itself.
void Restarter::StartLoopLocked(std::unique_lock<std::mutex>& lk) {
  auto [ctx, cancel] = base::WithCancel(runner_.ctx_);
  const std::uint64_t id = ++loop_id_;
  loop_cancel_ = cancel;
  lk.unlock();
  if (!runner_.StartTask("restart-" + runner_.Name(),
                         [this, id, ctx = ctx, cancel = cancel] { RestartLoop(id, ctx, cancel); })) {
    FinishLoop(id, 0, true);  // no loop runs: the next crash starts one
    cancel();
  }
}

bool Restarter::FinishLoop(std::uint64_t id, std::uint64_t crashes_seen, bool force) {
  std::lock_guard lk(mu_);
  if (!force && crashes_ != crashes_seen) return false;
  // After CancelLoop, loop 2 may already own the slot while loop 1 is still ending; the id check
  // leaves loop 2 registered.
  if (loop_id_ == id) loop_cancel_ = nullptr;
  return true;
}

void Restarter::RestartLoop(std::uint64_t id, base::Context ctx, base::CancelFunc cancel) {
  const std::string& name = runner_.Name();
  bool reset_scheduled = false;
  // Also runs after a FinishLoop that has already succeeded. If a crash started a newer loop in
  // between, the forced call here does not match its id and changes nothing. Once a reset is
  // scheduled, cancelling is left to that task.
  auto end = [&] {
    FinishLoop(id, 0, true);
    if (!reset_scheduled) cancel();
  };
  bool ok = base::RunGuarded(name + " restart loop", [&] {
    for (;;) {
      int before;
      nanoseconds delay;
      {
        std::lock_guard lk(mu_);
        before = restart_count_;
        delay = BackoffDelay(policy_, before);
        restart_count_ = before + 1;
      }
      // With a limit of 3, `before` values 0, 1 and 2 lead to attempts and 3 ends the loop. A
      // limit of 0 or less skips the check.
      if (policy_.max_restarts > 0 && before >= policy_.max_restarts) {
        runner_.log_->Errorf("{}: giving up after {} restarts", name, policy_.max_restarts);
        runner_.reporter_->CaptureError(base::Errorf("{} reached its restart limit of {}", name, policy_.max_restarts),
                                        {{kTagComponent, kComponentSupervision},
                                         {kTagStep, "restart_limit"},
                                         {kTagRunner, name}});
        return end();
      }
      runner_.log_->Infof("{}: restart attempt {} in {:.3f}s", name, before + 1, Seconds(delay));
      runner_.Emit(EventType::kRestarting, 0, 0, fmt::format("attempt {} in {:.3f}s", before + 1, Seconds(delay)),
                   procrun::State::kFailed, procrun::State::kStarting);
      // Done is checked as well as the sleep's result, so a cancel arriving just as the delay ends
      // still prevents the start.
      if (!base::SleepFor(ctx, delay) || ctx.Done()) return end();

      if (!CanRestart()) {
        nanoseconds left{0};
        {
          std::lock_guard lk(mu_);
          if (breaker_) left = breaker_->RecoveryLeft();
        }
        runner_.log_->Warnf("{}: circuit open, next trial restart in {}s (last error: {})", name, RoundSeconds(left),
                            runner_.LastError());
        // The next round begins at the top, so each look at an open circuit also raises the
        // restart count and with it the next delay.
        if (!base::SleepFor(ctx, policy_.open_circuit_wait) || ctx.Done()) return end();
        continue;
      }

      std::uint64_t seen;
      {
        std::lock_guard lk(mu_);
        // Must be read before the start. If the count is 1 here and the new process crashes at
        // once, it becomes 2, FinishLoop refuses to end and the loop goes round again. Read after
        // the start, that crash would pass as already seen and nobody would restart the process.
        seen = crashes_;
      }
      // Someone else started the process during the wait, so no attempt is needed unless another
      // crash has come in since the snapshot.
      if (runner_.IsRunning()) {
        if (FinishLoop(id, seen, false)) return end();
        continue;
      }
      auto st = runner_.Start();
      if (ctx.Done()) return end();  // stopped or shut down meanwhile
      // Only reported here; the breaker's failures are recorded through OnCrash. The next round
      // waits the next, longer delay.
      if (!st) {
        runner_.log_->Errorf("{}: restart failed: {}", name, st.error());
        runner_.reporter_->CaptureError(
            base::Wrapf(st.error(), "restart of {}", name),
            {{kTagComponent, kComponentSupervision}, {kTagStep, "restart"}, {kTagRunner, name}});
        continue;
      }
      RecordSuccess();
      runner_.log_->Infof("{}: restarted", name);
      if (!FinishLoop(id, seen, false)) continue;  // it crashed again right after the start
      if (policy_.reset_after.count() > 0) {
        // The reset waits on this loop's context, so `end` must not cancel it.
        reset_scheduled = true;
        ScheduleStabilityReset(ctx, cancel, policy_.reset_after);
      }
      return end();
    }
  });
  // Without this, the slot would stay set and OnCrash would leave later crashes to a loop that is
  // gone.
  if (!ok) {
    runner_.log_->Errorf("{}: restart loop failed unexpectedly", name);
    end();
  }
}

// Takes over the duty to call `cancel`: the task does so on each way out, and the last line does
// if no task could be started.
void Restarter::ScheduleStabilityReset(base::Context ctx, base::CancelFunc cancel, nanoseconds after) {
  const bool started = runner_.StartTask("reset-" + runner_.Name(), [this, ctx, cancel, after] {
    bool ok = base::RunGuarded(runner_.Name() + " stability reset", [&] {
      if (!base::SleepFor(ctx, after) || ctx.Done()) return;
      // A process that is down at this point has not proved stable, so the count and the growing
      // delay are kept.
      if (!runner_.IsRunning()) return;
      ResetCount();
      RecordSuccess();
      runner_.log_->Debugf("{}: restart count reset after {}s of running", runner_.Name(), RoundSeconds(after));
    });
    if (!ok) runner_.log_->Errorf("{}: stability reset failed unexpectedly", runner_.Name());
    cancel();  // detaches the finished loop's context from the runner's lifetime
  });
  if (!started) cancel();
}

}  // namespace procrun
