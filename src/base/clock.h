#pragma once
// Injectable time: code that waits or reads the time takes a Clock and a
// Sleeper so tests can run periods of minutes in milliseconds.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps for `d`; false when `ctx` ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clock and sleeper (process-wide singletons).
Clock& SystemClock();
Sleeper& RealSleeper();

// A manual clock for tests. Sleep blocks until Advance moves the time past
// the sleeper's wake-up time (or the context ends).
class FakeClock : public Clock, public Sleeper {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1767225600)));
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Monotonic() const override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
  void Advance(std::chrono::nanoseconds d);
  void Set(std::chrono::system_clock::time_point t);
  // Number of sleepers currently blocked in Sleep.
  int Sleepers() const;
  // Blocks (real time, bounded) until at least `n` sleepers wait.
  bool WaitForSleepers(int n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::nanoseconds offset_{0};
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point mono_start_;
  int sleepers_ = 0;
};

}  // namespace base
