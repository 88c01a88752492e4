/*
 * Computes retry delays and runs the circuit breaker's three states. A failure time goes into
 * failures_, which is trimmed to the window and compared with the threshold. Allow alone turns an
 * open circuit half-open, and RecordSuccess counts only from there, so the caller must ask Allow
 * before each attempt and report the outcome afterwards.
 */
#include "base/backoff.h"

namespace base {

using std::chrono::nanoseconds;

nanoseconds ExponentialBackoff::Delay(int attempts_before) const {
  nanoseconds delay = initial;
  for (int i = 0; i < attempts_before; ++i) {
    // Leaving at the cap spares a large attempt count its remaining passes: 2 s capped at 300 s
    // doubles to 512 s in eight passes, and the ninth breaks.
    if (delay >= max) break;
    delay *= 2;
  }
  if (delay > max) delay = max;
  if (delay.count() < 0) delay = nanoseconds(0);
  return delay;
}

CircuitBreaker::CircuitBreaker(std::shared_ptr<const CircuitBreakerConfig> config, const Clock& clock)
    : config_(std::move(config)), clock_(clock) {}

int CircuitBreaker::SuccessThreshold() const {
  return config_->success_threshold <= 0 ? 1 : config_->success_threshold;
}

CircuitBreaker::Change CircuitBreaker::RecordFailure() {
  const auto now = clock_.Monotonic();
  failures_.push_back(now);
  while (!failures_.empty() && failures_.front() <= now - config_->failure_window) failures_.pop_front();
  // Tested before the threshold, so one failed trial reopens the circuit even if the window holds
  // few failures.
  if (state_ == CircuitState::kHalfOpen) {
    state_ = CircuitState::kOpen;
    opened_at_ = now;
    half_open_successes_ = 0;
    return Change::kReopened;
  }
  // The signed comparison lets a threshold of 0 or below open at the first failure.
  if (static_cast<long long>(failures_.size()) >= config_->failure_threshold) {
    state_ = CircuitState::kOpen;
    opened_at_ = now;
    return Change::kOpened;
  }
  return Change::kNone;
}

bool CircuitBreaker::Allow(Change* change) {
  if (change != nullptr) *change = Change::kNone;
  if (state_ != CircuitState::kOpen) return true;
  if (clock_.Monotonic() - opened_at_ < config_->recovery_timeout) return false;
  state_ = CircuitState::kHalfOpen;
  half_open_successes_ = 0;
  if (change != nullptr) *change = Change::kHalfOpened;
  return true;
}

CircuitBreaker::Change CircuitBreaker::RecordSuccess() {
  if (state_ != CircuitState::kHalfOpen) return Change::kNone;
  if (++half_open_successes_ < SuccessThreshold()) return Change::kNone;
  state_ = CircuitState::kClosed;
  failures_.clear();
  half_open_successes_ = 0;
  return Change::kClosed;
}

nanoseconds CircuitBreaker::RecoveryLeft() const {
  if (state_ != CircuitState::kOpen) return nanoseconds(0);
  const auto left = config_->recovery_timeout - (clock_.Monotonic() - opened_at_);
  return left.count() < 0 ? nanoseconds(0) : std::chrono::duration_cast<nanoseconds>(left);
}

}  // namespace base
