#pragma once
// The pieces of every retry loop: an exponentially growing delay and a
// circuit breaker that stops attempts after too many failures in a time
// window. Time comes from an injected Clock (its monotonic reading), so
// tests cross whole windows without waiting. Neither piece waits or locks:
// the loop that owns them sleeps and serialises the calls.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include "base/clock.h"

namespace base {

// `initial` doubled once per earlier attempt, capped at `max`.
struct ExponentialBackoff {
  std::chrono::nanoseconds initial{0};
  std::chrono::nanoseconds max{0};
  // The delay before attempt number `attempts_before` + 1; never negative,
  // never above `max`.
  std::chrono::nanoseconds Delay(int attempts_before) const;
};

struct CircuitBreakerConfig {
  // Failures within the window that open the circuit (0 or 1: the first).
  int failure_threshold = 5;
  // How far back failures count.
  std::chrono::nanoseconds failure_window = std::chrono::seconds(120);
  // How long the circuit stays open before a trial attempt is allowed.
  std::chrono::nanoseconds recovery_timeout = std::chrono::seconds(300);
  // Successes in the half-open state that close the circuit (0 or less: 1).
  int success_threshold = 2;
};

enum class CircuitState { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

// Closed -> open when `failure_threshold` failures lie within
// `failure_window`; open -> half-open at the first Allow after
// `recovery_timeout`; half-open -> closed after `success_threshold`
// successes; half-open -> open at the next failure. Not thread-safe.
class CircuitBreaker {
 public:
  enum class Change { kNone, kOpened, kReopened, kHalfOpened, kClosed };

  // The configuration is read at every call (its owner may change it).
  CircuitBreaker(std::shared_ptr<const CircuitBreakerConfig> config, const Clock& clock);

  // Records a failure now. kReopened when the circuit was half-open,
  // kOpened when the failures in the window reach the threshold (also
  // while open already: the recovery time starts over).
  Change RecordFailure();
  // Whether an attempt may be made now. An open circuit whose recovery time
  // has passed turns half-open (kHalfOpened in `change`) and allows it.
  bool Allow(Change* change = nullptr);
  // Records a successful attempt; kClosed when a half-open circuit closes
  // (its failures are forgotten).
  Change RecordSuccess();

  CircuitState State() const { return state_; }
  // Failures within the window at the last failure.
  std::size_t Failures() const { return failures_.size(); }
  // Successes counted in the half-open state so far.
  int HalfOpenSuccesses() const { return half_open_successes_; }
  int SuccessThreshold() const;
  // Time until a trial attempt is allowed: 0 unless open.
  std::chrono::nanoseconds RecoveryLeft() const;
  const CircuitBreakerConfig& Config() const { return *config_; }

 private:
  const std::shared_ptr<const CircuitBreakerConfig> config_;
  const Clock& clock_;
  CircuitState state_ = CircuitState::kClosed;
  std::deque<std::chrono::steady_clock::time_point> failures_;
  std::chrono::steady_clock::time_point opened_at_{};
  int half_open_successes_ = 0;
};

}  // namespace base
