// Restart loop and circuit breaker, with real crashing processes.

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/clock.h"
#include "support/procrun_runner.h"

namespace procrun {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RunnerFixture;

TEST(Backoff, DelayDoublesUpToTheCap) {
  struct Case {
    RestartPolicy policy;
    std::vector<std::chrono::nanoseconds> want;  // attempts 1, 2, ...
  };
  const Case cases[] = {
      {RestartPolicy{}, {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
      {{0, 1s, 0s, 0s, 30s}, {0s, 0s, 0s}},
      {{0, 3s, 5s, 0s, 30s}, {3s, 5s, 5s}},
      {{0, 10s, 5s, 0s, 30s}, {5s, 5s}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(BackoffDelay(c.policy, static_cast<int>(i)), c.want[i]) << "attempt " << i + 1;
  }
  EXPECT_EQ(BackoffDelay(RestartPolicy{}, 1000), 300s);
}

TEST(Backoff, CircuitStateTexts) {
  EXPECT_EQ(ToString(CircuitState::kClosed), "closed");
  EXPECT_EQ(ToString(CircuitState::kOpen), "open");
  EXPECT_EQ(ToString(CircuitState::kHalfOpen), "half_open");
}

class RestartTest : public RunnerFixture {
 protected:
  // The fake component fails (exit code 3, at once) for its first `fails`
  // starts. The start-up grace is long enough that a failing child always
  // ends within it, also on a loaded machine; a child that stays up costs
  // one grace per start.
  RunnerConfig Failing(int fails, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"QUORVEL_FAKE_EXIT_AFTER_MS=0", "QUORVEL_FAKE_EXIT_CODE=3",
                                    "QUORVEL_FAKE_FAIL_STARTS=" + std::to_string(fails)};
    env.insert(env.end(), extra.begin(), extra.end());
    auto cfg = Config(env);
    cfg.startup_grace = 500ms;
    return cfg;
  }
  // The circuit breaker's clock where a test sets it (outlives the runners).
  base::FakeClock clock_;
};

TEST_F(RestartTest, FailsTwiceThenStaysUpWithGrowingDelays) {
  auto cfg = Failing(2);
  cfg.restart_policy.restart_delay = 40ms;
  cfg.restart_policy.max_restart_delay = 1s;
  cfg.circuit_breaker = std::make_shared<CircuitBreakerConfig>();  // 5 in 120 s
  auto& r = Make(cfg);
  EXPECT_FALSE(r.Start().has_value());  // ended within the start-up grace
  auto starts = Starts(3);
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_TRUE(Eventually([&] { return r.IsRunning(); }));
  // Each gap holds at least that attempt's delay: 40 ms, then 80 ms.
  EXPECT_GE(starts[1].start_unix_ms - starts[0].start_unix_ms, 40 - 2);
  EXPECT_GE(starts[2].start_unix_ms - starts[1].start_unix_ms, 80 - 2);
  auto st = r.Status();
  EXPECT_EQ(st.restart_count, 2);
  EXPECT_EQ(st.circuit_state, "closed");
  EXPECT_EQ(st.pid, starts[2].pid);

  std::vector<EventType> want = {EventType::kStarted,    EventType::kCrashed, EventType::kRestarting,
                                 EventType::kStarted,    EventType::kCrashed, EventType::kRestarting,
                                 EventType::kStarted};
  ASSERT_TRUE(Eventually([&] { return events_->Types().size() >= want.size(); }));
  EXPECT_EQ(events_->Types(), want);
  auto evs = events_->Events();
  EXPECT_EQ(evs[1].exit_code, 3);
  EXPECT_EQ(evs[1].from_state, State::kRunning);
  EXPECT_EQ(evs[1].to_state, State::kFailed);
  EXPECT_EQ(evs[2].from_state, State::kFailed);
  EXPECT_EQ(evs[2].to_state, State::kStarting);
  EXPECT_NE(evs[2].error.find("attempt 1"), std::string::npos);
  EXPECT_NE(evs[5].error.find("attempt 2"), std::string::npos);
  // Each crash is reported once.
  EXPECT_EQ(reporter_->With("component", kComponentCrash).size(), 2u);
  ASSERT_TRUE(r.Stop("test").has_value());
}

TEST_F(RestartTest, FifthFailureInTheWindowOpensTheCircuitOnce) {
  // The breaker's clock stands still: the circuit stays open.
  auto cfg = Failing(1000);
  cfg.circuit_breaker = std::make_shared<CircuitBreakerConfig>(CircuitBreakerConfig{5, 10s, 10s, 2});
  cfg.clock = &clock_;
  auto& r = Make(cfg);
  (void)r.Start();
  ASSERT_TRUE(events_->WaitFor(EventType::kCircuitOpen));
  EXPECT_EQ(Starts().size(), 5u);
  EXPECT_EQ(r.Status().state, State::kCircuitOpen);
  EXPECT_EQ(r.Status().circuit_state, "open");
  // The loop goes on looking but makes no start while the circuit is open.
  ASSERT_TRUE(events_->WaitFor(EventType::kRestarting, 8));
  EXPECT_EQ(Starts().size(), 5u);
  EXPECT_EQ(events_->Count(EventType::kCircuitOpen), 1);
  auto open = reporter_->With("step", "circuit_open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].tags.at(kTagCircuitRunner), "quorvel-fake");
  EXPECT_EQ(open[0].tags.count(kTagRunner), 0u);
  for (const auto& e : events_->Events()) {
    if (e.type != EventType::kCircuitOpen) continue;
    EXPECT_EQ(e.from_state, State::kFailed);
    EXPECT_EQ(e.to_state, State::kCircuitOpen);
    EXPECT_NE(e.error.find("5 failures"), std::string::npos) << e.error;
  }
  ASSERT_TRUE(r.Stop("test").has_value());
  EXPECT_EQ(r.Status().state, State::kStopped);
}

TEST_F(RestartTest, LowThresholdsOpenAtTheFirstFailure) {
  for (int threshold : {0, 1}) {
    auto cfg = Failing(1000);
    cfg.circuit_breaker = std::make_shared<CircuitBreakerConfig>(CircuitBreakerConfig{threshold, 10s, 10s, 2});
    cfg.clock = &clock_;
    auto& r = Make(cfg);
    (void)r.Start();
    ASSERT_TRUE(events_->WaitFor(EventType::kCircuitOpen, threshold + 1)) << threshold;
    EXPECT_EQ(r.Status().state, State::kCircuitOpen);
    ASSERT_TRUE(r.Stop("test").has_value());
  }
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(RestartTest, OpeningCircuitLeavesARunnerStartedMeanwhileRunning) {
  // The crash report is where a start from elsewhere (reconcile) slips in
  // between the crash and the opening of the circuit.
  auto cfg = Failing(1);
  cfg.circuit_breaker = std::make_shared<CircuitBreakerConfig>(CircuitBreakerConfig{1, 10s, 10s, 2});
  cfg.restart_policy.restart_delay = 5s;
  auto& r = Make(cfg);
  std::atomic<bool> started{false};
  reporter_->SetOnCapture([&](const testing::RecordingReporter::Report& rep) {
    if (rep.tags.at(kTagComponent) == kComponentCrash && !started.exchange(true)) (void)r.Start();
  });
  (void)r.Start();
  ASSERT_TRUE(events_->WaitFor(EventType::kCircuitOpen));
  EXPECT_EQ(r.Status().state, State::kRunning);
  EXPECT_EQ(r.Status().circuit_state, "open");
  auto evs = events_->Events();
  auto open = std::find_if(evs.begin(), evs.end(), [](const Event& e) { return e.type == EventType::kCircuitOpen; });
  EXPECT_EQ(open->from_state, State::kRunning);
  EXPECT_EQ(open->to_state, State::kRunning);
  ASSERT_TRUE(r.Stop("test").has_value());
  reporter_->SetOnCapture(nullptr);
}

TEST_F(RestartTest, HalfOpenFailureReopensAndTwoSuccessesClose) {
  // Starts 1-5 fail (the circuit opens), start 6 is the half-open trial and
  // fails too (it opens again), start 7 stays up: the successful restart and
  // the stability reset close the circuit. The breaker runs on a manual
  // clock: its recovery time passes when the test says so.
  auto cfg = Failing(6);
  cfg.circuit_breaker = std::make_shared<CircuitBreakerConfig>(CircuitBreakerConfig{5, 10s, 300s, 0});
  cfg.restart_policy.reset_after = 100ms;
  cfg.clock = &clock_;
  auto& r = Make(cfg);
  (void)r.Start();
  for (int opened = 1; opened <= 2; ++opened) {
    ASSERT_TRUE(events_->WaitFor(EventType::kCircuitOpen, opened));
    EXPECT_EQ(Starts().size(), opened == 1 ? 5u : 6u);
    EXPECT_EQ(r.Status().circuit_state, "open");
    clock_.Advance(299s);
    // Still open: the loop keeps looking without starting.
    ASSERT_TRUE(events_->WaitFor(EventType::kRestarting, events_->Count(EventType::kRestarting) + 2));
    EXPECT_EQ(Starts().size(), opened == 1 ? 5u : 6u);
    clock_.Advance(1s);
  }
  ASSERT_TRUE(events_->WaitFor(EventType::kCircuitClosed));
  EXPECT_EQ(Starts().size(), 7u);
  EXPECT_EQ(events_->Count(EventType::kCircuitOpen), 2);
  EXPECT_EQ(reporter_->With("step", "circuit_open").size(), 1u);
  EXPECT_EQ(reporter_->With("step", "circuit_reopen").size(), 1u);
  auto st = r.Status();
  EXPECT_EQ(st.state, State::kRunning);
  EXPECT_EQ(st.circuit_state, "closed");
  EXPECT_EQ(st.restart_count, 0);
  auto evs = events_->Events();
  EXPECT_EQ(evs.back().type, EventType::kCircuitClosed);
  EXPECT_EQ(evs.back().from_state, State::kCircuitOpen);
  EXPECT_EQ(evs.back().to_state, State::kRunning);
  EXPECT_EQ(log_->Count("I", "1 of 2 successes"), 1);
  ASSERT_TRUE(r.Stop("test").has_value());
}

TEST_F(RestartTest, MaxRestartsEndsTheLoopWithOneReport) {
  auto cfg = Failing(1000);
  cfg.restart_policy.max_restarts = 3;
  auto& r = Make(cfg);
  (void)r.Start();
  ASSERT_TRUE(Eventually([&] { return !reporter_->With("step", "restart_limit").empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Starts().size(), 4u);  // the first start and attempts 1-3
  EXPECT_EQ(events_->Count(EventType::kRestarting), 3);
  EXPECT_EQ(reporter_->With("step", "restart_limit").size(), 1u);
  EXPECT_EQ(r.Status().state, State::kFailed);
  EXPECT_EQ(r.Status().circuit_state, "closed");  // no breaker
  EXPECT_EQ(events_->Count(EventType::kCircuitOpen), 0);
}

TEST_F(RestartTest, StopDuringTheDelayEndsTheLoopWithoutAStart) {
  auto cfg = Failing(1);
  cfg.restart_policy.restart_delay = 300ms;
  auto& r = Make(cfg);
  (void)r.Start();
  ASSERT_TRUE(events_->WaitFor(EventType::kRestarting));
  ASSERT_TRUE(r.Stop("test").has_value());
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(r.Status().state, State::kStopped);
}

TEST_F(RestartTest, CrashJustAfterASuccessfulRestartIsRestartedToo) {
  // The loop is held right after its successful restart, before it ends,
  // while the restarted child crashes: that crash relied on the running
  // loop, which must therefore make another attempt.
  auto& r = Make(Config({"QUORVEL_FAKE_TERM_EXIT_CODE=4"}));
  std::atomic<bool> held{false};
  log_->SetOnLine([&](const std::string& line) {
    if (line != "I quorvel-fake: restarted" || held.exchange(true)) return;
    auto starts = Starts(2);
    if (starts.size() < 2) return;
    EndOnItsOwn(starts[1].pid);
    // The crash is published just before it is handed to the restarter.
    if (events_->WaitFor(EventType::kCrashed, 2)) std::this_thread::sleep_for(50ms);
  });
  ASSERT_TRUE(r.Start().has_value());
  EndOnItsOwn(Starts(1).at(0).pid);
  ASSERT_EQ(Starts(3).size(), 3u);
  ASSERT_TRUE(Eventually([&] { return r.IsRunning(); }));
  EXPECT_TRUE(held);
  EXPECT_EQ(events_->Count(EventType::kCrashed), 2);
  EXPECT_EQ(r.Status().restart_count, 2);
  ASSERT_TRUE(r.Stop("test").has_value());
  log_->SetOnLine(nullptr);
}

}  // namespace
}  // namespace procrun
