// The back-off delay and the circuit breaker on a manual clock: whole
// windows and recovery times pass without waiting.
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;
using Change = CircuitBreaker::Change;

TEST(ExponentialBackoffTest, DoublesUpToTheCap) {
  struct Case {
    ExponentialBackoff backoff;
    std::vector<std::chrono::nanoseconds> want;  // attempts 1, 2, ...
  };
  const Case cases[] = {
      {{2s, 300s}, {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
      {{1s, 0s}, {0s, 0s, 0s}},
      {{3s, 5s}, {3s, 5s, 5s}},
      {{10s, 5s}, {5s, 5s}},
      {{-1s, 5s}, {0s}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(c.backoff.Delay(static_cast<int>(i)), c.want[i]) << "attempt " << i + 1;
    }
  }
  EXPECT_EQ((ExponentialBackoff{2s, 300s}.Delay(100000)), 300s);
}

class CircuitBreakerTest : public ::testing::Test {
 protected:
  CircuitBreaker Make(CircuitBreakerConfig cfg) {
    return CircuitBreaker(std::make_shared<const CircuitBreakerConfig>(cfg), clock_);
  }
  FakeClock clock_;
};

TEST_F(CircuitBreakerTest, OpensAtTheThresholdWithinTheWindowOnly) {
  auto cb = Make({5, 120s, 300s, 2});
  // Failures spread wider than the window never open it.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(cb.RecordFailure(), Change::kNone) << i;
    clock_.Advance(30s);
  }
  EXPECT_EQ(cb.Failures(), 4u);  // only those within the last 120 s
  EXPECT_EQ(cb.State(), CircuitState::kClosed);
  EXPECT_TRUE(cb.Allow());
  // Now (300 s) the window holds 210, 240 and 270 s: two more fill it.
  EXPECT_EQ(cb.RecordFailure(), Change::kNone);
  // The fifth within the window opens it; one more while open opens it again.
  EXPECT_EQ(cb.RecordFailure(), Change::kOpened);
  EXPECT_EQ(cb.State(), CircuitState::kOpen);
  EXPECT_FALSE(cb.Allow());
  EXPECT_EQ(cb.RecoveryLeft(), 300s);
  clock_.Advance(10s);
  EXPECT_EQ(cb.RecoveryLeft(), 290s);
  EXPECT_EQ(cb.RecordFailure(), Change::kOpened);
  EXPECT_EQ(cb.RecoveryLeft(), 300s);  // the recovery time starts over
  // Once the window holds fewer than the threshold, a failure while open
  // leaves the recovery time running.
  clock_.Advance(100s);
  EXPECT_EQ(cb.RecordFailure(), Change::kNone);
  EXPECT_EQ(cb.RecoveryLeft(), 200s);
}

TEST_F(CircuitBreakerTest, LowThresholdsOpenAtTheFirstFailure) {
  for (int threshold : {0, 1}) {
    auto cb = Make({threshold, 10s, 10s, 2});
    EXPECT_EQ(cb.RecordFailure(), Change::kOpened) << threshold;
  }
}

TEST_F(CircuitBreakerTest, HalfOpenTrialsReopenOrClose) {
  auto cb = Make({2, 60s, 300s, 2});
  cb.RecordFailure();
  ASSERT_EQ(cb.RecordFailure(), Change::kOpened);
  clock_.Advance(299s);
  Change change;
  EXPECT_FALSE(cb.Allow(&change));
  EXPECT_EQ(change, Change::kNone);
  clock_.Advance(1s);  // exactly the recovery time
  EXPECT_TRUE(cb.Allow(&change));
  EXPECT_EQ(change, Change::kHalfOpened);
  EXPECT_EQ(cb.State(), CircuitState::kHalfOpen);
  EXPECT_EQ(cb.RecoveryLeft(), 0s);
  // A failure in the half-open state opens it again at once.
  EXPECT_EQ(cb.RecordFailure(), Change::kReopened);
  EXPECT_FALSE(cb.Allow());
  clock_.Advance(300s);
  EXPECT_TRUE(cb.Allow());
  // Two successes close it and forget the failures.
  EXPECT_EQ(cb.RecordSuccess(), Change::kNone);
  EXPECT_EQ(cb.HalfOpenSuccesses(), 1);
  EXPECT_EQ(cb.RecordSuccess(), Change::kClosed);
  EXPECT_EQ(cb.State(), CircuitState::kClosed);
  EXPECT_EQ(cb.Failures(), 0u);
  EXPECT_EQ(cb.RecordFailure(), Change::kNone);
  // Successes outside the half-open state change nothing.
  EXPECT_EQ(cb.RecordSuccess(), Change::kNone);
}

TEST_F(CircuitBreakerTest, ASuccessThresholdOfZeroCountsAsOne) {
  auto cb = Make({1, 10s, 5s, 0});
  EXPECT_EQ(cb.SuccessThreshold(), 1);
  cb.RecordFailure();
  clock_.Advance(5s);
  ASSERT_TRUE(cb.Allow());
  EXPECT_EQ(cb.RecordSuccess(), Change::kClosed);
}

}  // namespace
}  // namespace base
