/*
 * Blocking waits built on a mutex and a condition variable: state changes under the lock, and a
 * sleeper checks it again after waking. A raised Signal is consumed by one taker, while a
 * WaitGroup at zero releases all its waiters.
 */
#include "base/sync.h"

#include <stdexcept>

namespace base {

void Signal::Raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::TryTake() {
  std::lock_guard lk(mu_);
  bool was = raised_;
  raised_ = false;
  return was;
}

bool Signal::IsRaised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

bool Signal::Wait(const Context& ctx, std::chrono::nanoseconds timeout) {
  auto cb = ctx.OnDone([this] {
    // Without the lock this wake-up could fall between the waiter's check of ctx and its sleep,
    // and be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!raised_) {
    if (ctx.Done()) return false;
    // A raise that lands just as the time runs out is still taken.
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && !raised_) return false;
  }
  raised_ = false;
  return true;
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) throw std::logic_error("WaitGroup count below zero");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace base
