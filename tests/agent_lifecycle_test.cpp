// The bounded full stop of the process life.
#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "cmd/agent/run.h"

namespace {

using namespace std::chrono_literals;

struct Probe {
  std::atomic<bool> stopped{false};
};

TEST(Lifecycle, ShutdownWithTimeoutReturnsWhenTheStopEnds) {
  auto probe = std::make_shared<Probe>();
  EXPECT_TRUE(cmdagent::ShutdownWithTimeout([probe] { probe->stopped = true; }, 5s));
  EXPECT_TRUE(probe->stopped.load());
}

TEST(Lifecycle, AnAbandonedStopKeepsWhatItUsesAlive) {
  auto probe = std::make_shared<Probe>();
  auto release = std::make_shared<base::Signal>();
  std::weak_ptr<Probe> weak = probe;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cmdagent::ShutdownWithTimeout(
      [probe, release] {
        release->Wait(base::Context::Background(), 10s);
        probe->stopped = true;
      },
      50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The caller lets go; the stop task still owns the object and finishes on it.
  auto* raw = probe.get();
  probe.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_FALSE(raw->stopped.load());
  release->Raise();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
