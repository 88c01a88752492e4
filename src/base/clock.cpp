/*
 * Supplies real and manual time. The real clock reads the standard clocks, and the real sleeper
 * waits on the context. FakeClock derives both readings from one offset under mu_, and its
 * sleepers wait on cv_ until Advance or Set moves that offset far enough.
 */
#include "base/clock.h"

namespace base {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() const override { return std::chrono::steady_clock::now(); }
};

class RealSleeperImpl : public Sleeper {
 public:
  // WaitFor is true when the context ended, so the negation means the full time passed.
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override { return !ctx.WaitFor(d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

Sleeper& RealSleeper() {
  static RealSleeperImpl s;
  return s;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : start_(start), mono_start_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::chrono::steady_clock::time_point FakeClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return mono_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
}

bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // Created before the lock is taken, and so destroyed after its release, because the callback
  // locks mu_ itself.
  auto cb = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  // Fixed once, so partial advances add up: a 60 s sleep ends after two of 30 s.
  auto wake = offset_ + d;
  ++sleepers_;
  cv_.notify_all();
  while (offset_ < wake) {
    if (ctx.Done()) {
      --sleepers_;
      cv_.notify_all();
      return false;
    }
    // The wait is bounded in real time, so the offset and the context are looked at again even
    // without a notification.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  --sleepers_;
  cv_.notify_all();
  return true;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(std::chrono::system_clock::time_point t) {
  {
    std::lock_guard lk(mu_);
    offset_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_);
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return sleepers_ >= n; });
}

}  // namespace base
