#pragma once
// Restart policy and circuit breaker of a process runner.
//
// Every Runner owns one Restarter. A crash reported by the runner's exit
// watcher or adopted-process monitor is recorded as a failure (which may
// open the circuit) and starts the restart loop unless one runs. The loop
// waits an exponentially growing delay before each attempt, waits while the
// circuit is open, gives up after `max_restarts` and, after a successful
// start, schedules the stability reset of the restart count.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"

namespace procrun {

class Runner;

struct RestartPolicy {
  // Attempts before the loop gives up; 0 or less means no limit.
  int max_restarts = 0;
  // Delay before the first attempt, doubled for each further attempt. A
  // runner given 0 or less replaces the whole policy by the defaults.
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(2);
  // Upper bound of the delay.
  std::chrono::nanoseconds max_restart_delay = std::chrono::seconds(300);
  // How long a restarted process must keep running before the restart count
  // is reset; 0 or less switches the reset off.
  std::chrono::nanoseconds reset_after = std::chrono::seconds(600);
  // Pause before the loop looks again while the circuit is open.
  std::chrono::nanoseconds open_circuit_wait = std::chrono::seconds(30);
};

// The breaker's settings (failure threshold 5 within 120 s, open for 300 s,
// 2 half-open successes to close); a runner turns a success_threshold of 0
// or less into 2 (in the shared record itself).
using CircuitBreakerConfig = base::CircuitBreakerConfig;
using CircuitState = base::CircuitState;

// Text of a circuit state in status reports: "closed", "open", "half_open".
std::string_view ToString(CircuitState state);

// The delay before attempt number `attempts_before` + 1: `restart_delay`
// doubled once per earlier attempt, capped at `max_restart_delay`.
std::chrono::nanoseconds BackoffDelay(const RestartPolicy& policy, int attempts_before);

// The restart loop and circuit breaker of one runner. Thread-safe; `mu_`
// is never held while the runner is called, a process started, a wait
// made or an event published.
class Restarter {
 public:
  // No breaker when `breaker` is null. Failure times, the circuit's
  // recovery and the restart loop's reports come from `clock`; the loop's
  // waits are real.
  Restarter(Runner& runner, RestartPolicy policy, std::shared_ptr<CircuitBreakerConfig> breaker,
            const base::Clock& clock = base::SystemClock());

  // Records the failure and starts the restart loop unless one runs.
  void OnCrash();
  // Ends a running restart loop (every stop does this).
  void CancelLoop();
  // Attempts made since the last reset.
  int RestartCount() const;
  // The circuit's state (closed without a breaker).
  CircuitState State() const;
  // True while a restart loop runs.
  bool LoopRunning() const;

  const RestartPolicy& Policy() const { return policy_; }

 private:
  void RecordFailure();
  bool CanRestart();
  void RecordSuccess();
  void ResetCount();
  void StartLoopLocked(std::unique_lock<std::mutex>& lk);
  void RestartLoop(std::uint64_t id, base::Context ctx, base::CancelFunc cancel);
  // Decides under mu_ whether the loop `id` may end: not when a crash was
  // recorded after `crashes_seen` (that crash relied on this loop). Clears
  // the loop's slot when it ends.
  bool FinishLoop(std::uint64_t id, std::uint64_t crashes_seen, bool force);
  void ScheduleStabilityReset(base::Context ctx, base::CancelFunc cancel, std::chrono::nanoseconds after);

  Runner& runner_;
  const RestartPolicy policy_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  int restart_count_ = 0;
  std::optional<base::CircuitBreaker> breaker_;
  // Without a breaker: the latest 100 failure times.
  std::deque<std::chrono::steady_clock::time_point> failures_;
  base::CancelFunc loop_cancel_;  // set while a loop runs
  std::uint64_t loop_id_ = 0;
  std::uint64_t crashes_ = 0;  // crashes recorded so far
};

}  // namespace procrun
