// The status heartbeat on a manual clock: when reports go out (start,
// interval, nudges), what they carry (the agent's block, the component
// processes, the change records, the sample histories, the statistics) and
// that reports keep coming while every send fails.
#include "agent/heartbeat.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/heartbeat_ring.h"
#include "base/clock.h"
#include "base/file.h"
#include "logger/logger.h"
#include "models/codec.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using models::AgentStatusChange;
using models::AgentStatusPayload;
using models::SubprocessStatus;

// Records every report handed to the send operation.
class Reports {
 public:
  base::Status Send(const base::Context& ctx, const AgentStatusPayload& p) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    got_.push_back(p);
    remaining_.push_back(ctx.Remaining());
    cv_.notify_all();
    if (block_) cv_.wait_for(lk, 30s, [&] { return ctx.Done(); });
    if (fail_) return base::Fail("HTTP 503: appliance unavailable");
    return base::Ok();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  AgentStatusPayload At(std::size_t i) {
    std::lock_guard lk(mu_);
    return got_.at(i);
  }
  std::optional<std::chrono::nanoseconds> RemainingAt(std::size_t i) {
    std::lock_guard lk(mu_);
    return remaining_.at(i);
  }
  void SetFail(bool f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }
  void SetBlock(bool b) {
    std::lock_guard lk(mu_);
    block_ = b;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AgentStatusPayload> got_;
  std::vector<std::optional<std::chrono::nanoseconds>> remaining_;
  bool fail_ = false, block_ = false;
};

// The manual clock's sleeper, counting the sleeps the loop starts, so a test
// knows when the loop has dealt with what it just did.
class CountingSleeper final : public base::Sleeper {
 public:
  explicit CountingSleeper(base::FakeClock& clock) : clock_(clock) {}
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lk(mu_);
      ++calls_;
      cv_.notify_all();
    }
    return clock_.Sleep(ctx, d);
  }
  // True once the loop has begun its n-th sleep and waits on the clock.
  bool WaitForSleep(int n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return calls_ >= n; })) return false;
    lk.unlock();
    // The sleep before the n-th has ended, so a sleeper on the clock now is
    // the n-th, with its wake-up time fixed.
    return clock_.WaitForSleepers(1, 10s);
  }

 private:
  base::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Component processes as the registry would report them, one list per
// collection; the last list repeats.
class ScriptedRegistry final : public agent::SubprocessSource {
 public:
  explicit ScriptedRegistry(std::vector<std::vector<SubprocessStatus>> script) : script_(std::move(script)) {}
  std::vector<SubprocessStatus> SubprocessStatuses() override {
    std::lock_guard lk(mu_);
    const std::size_t i = std::min(calls_++, script_.size() - 1);
    return script_[i];
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<SubprocessStatus>> script_;
  std::size_t calls_ = 0;
};

SubprocessStatus Proc(std::string name, int pid, std::string state, double cpu = 0, std::int64_t mem = 0) {
  return SubprocessStatus{.name = std::move(name), .pid = pid, .state = std::move(state), .cpu_percent = cpu,
                          .memory_bytes = mem};
}

AgentStatusChange Change(base::Time at, std::string name, std::string_view type, std::string old_value,
                         std::string new_value) {
  return AgentStatusChange{.timestamp = at, .name = std::move(name), .change_type = std::string(type),
                           .old_value = std::move(old_value), .new_value = std::move(new_value)};
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (hb_) hb_->Stop();
  }

  agent::HeartbeatConfig Config() {
    agent::HeartbeatConfig c;
    c.agent_uuid = "5a1e0000-0000-5000-8000-000000000001";
    c.version = "1.2.3";
    c.build_id = "b-77";
    c.update_channel = "stable";
    c.proxy_url = "http://xxxxx:xxxxx@proxy:3128";
    c.interval = 300s;
    c.send = [this](const base::Context& ctx, const AgentStatusPayload& p) { return reports_.Send(ctx, p); };
    c.resource_control_reason = std::string(agent::kResourceControlReason);
    c.clock = &clock_;
    c.sleeper = &sleeper_;
    c.system_services.names.clear();
    return c;
  }
  // Starts the heartbeat and waits for its first report and its first sleep.
  void Start(agent::HeartbeatConfig c) {
    hb_ = agent::NewHeartbeat(std::move(c));
    hb_->Start();
    ASSERT_TRUE(reports_.WaitFor(1));
    Settle();
  }
  // Waits until the loop sleeps again after what the test just did (a nudge,
  // or a clock advance that makes something due).
  void Settle() { ASSERT_TRUE(sleeper_.WaitForSleep(++sleeps_)) << "sleep " << sleeps_; }
  // Advances the clock onto a report and waits for it.
  void AdvanceToReport(std::chrono::nanoseconds d) {
    const std::size_t before = reports_.Count();
    clock_.Advance(d);
    ASSERT_TRUE(reports_.WaitFor(before + 1));
    Settle();
  }
  void NudgeAndSettle() {
    hb_->Nudge();
    Settle();
  }
  base::Time At(std::chrono::nanoseconds since_start) const { return base::Time::FromSystem(t0_).Add(since_start); }

  base::FakeClock clock_;
  const std::chrono::system_clock::time_point t0_ = clock_.Now();
  CountingSleeper sleeper_{clock_};
  Reports reports_;
  std::shared_ptr<agent::Heartbeat> hb_;
  int sleeps_ = 0;
};

TEST_F(HeartbeatTest, TheFirstReportGoesOutAtStartThenOnePerInterval) {
  Start(Config());
  ASSERT_EQ(reports_.Count(), 1u);
  const AgentStatusPayload first = reports_.At(0);
  EXPECT_EQ(first.agent_uuid, "5a1e0000-0000-5000-8000-000000000001");
  EXPECT_EQ(first.timestamp, At(0s));
  const auto& a = first.agent;
  EXPECT_EQ(a.pid, ::getpid());
  EXPECT_EQ(a.state, "running");
  EXPECT_EQ(a.started_at, At(0s));
  EXPECT_EQ(a.uptime_seconds, 0);
  EXPECT_EQ(a.version, "1.2.3");
  EXPECT_EQ(a.build_id, "b-77");
  EXPECT_EQ(a.update_channel, "stable");
  EXPECT_EQ(a.proxy_url, "http://xxxxx:xxxxx@proxy:3128");
  // The test's thread and the heartbeat's own at least.
  EXPECT_GE(a.task_count, 2);
  EXPECT_GE(a.cpu_count, 1);
  EXPECT_GT(a.memory_bytes, 0);
  EXPECT_GT(a.memory_percent, 0.0);
  EXPECT_GE(a.cpu_percent, 0.0);
  EXPECT_FALSE(a.resource_control_available);
  EXPECT_EQ(a.resource_control_reason, agent::kResourceControlReason);
  EXPECT_TRUE(a.tunnel_state.empty());
  // The send operation has its own limit.
  ASSERT_TRUE(reports_.RemainingAt(0));
  EXPECT_LE(*reports_.RemainingAt(0), 30s);
  EXPECT_GT(*reports_.RemainingAt(0), 0s);

  // Nothing before the tick, one report at it.
  clock_.Advance(299s);
  AdvanceToReport(1s);
  ASSERT_EQ(reports_.Count(), 2u);
  EXPECT_EQ(reports_.At(1).timestamp, At(300s));
  EXPECT_EQ(reports_.At(1).agent.uptime_seconds, 300);
  EXPECT_EQ(reports_.At(1).agent.started_at, At(0s));
  AdvanceToReport(300s);
  EXPECT_EQ(reports_.Count(), 3u);
  EXPECT_EQ(reports_.At(2).timestamp, At(600s));
}

TEST_F(HeartbeatTest, NudgesWithinTheDelayGiveOneReportAndATickTakesItsPlace) {
  Start(Config());
  // Three nudges within 20 s: one report 20 s after the first.
  NudgeAndSettle();
  clock_.Advance(5s);
  NudgeAndSettle();
  clock_.Advance(5s);
  NudgeAndSettle();
  AdvanceToReport(10s);
  ASSERT_EQ(reports_.Count(), 2u);
  EXPECT_EQ(reports_.At(1).timestamp, At(20s));
  // The next one is the tick's: the later nudges were part of that report.
  AdvanceToReport(280s);
  ASSERT_EQ(reports_.Count(), 3u);
  EXPECT_EQ(reports_.At(2).timestamp, At(300s));

  // A tick 10 s after a nudge reports at once, and the nudge's report is dropped.
  clock_.Advance(290s);
  NudgeAndSettle();
  AdvanceToReport(10s);
  ASSERT_EQ(reports_.Count(), 4u);
  EXPECT_EQ(reports_.At(3).timestamp, At(600s));
  clock_.Advance(10s);  // where the nudge's report would have been
  AdvanceToReport(290s);
  ASSERT_EQ(reports_.Count(), 5u);
  EXPECT_EQ(reports_.At(4).timestamp, At(900s));

  // A nudge after its report was sent starts a new delay.
  NudgeAndSettle();
  AdvanceToReport(20s);
  NudgeAndSettle();
  AdvanceToReport(20s);
  ASSERT_EQ(reports_.Count(), 7u);
  EXPECT_EQ(reports_.At(5).timestamp, At(920s));
  EXPECT_EQ(reports_.At(6).timestamp, At(940s));
}

TEST_F(HeartbeatTest, EachProcessKeepsItsNewestTwelveSamplesOldestFirst) {
  auto c = Config();
  c.registry = std::make_shared<ScriptedRegistry>(
      std::vector<std::vector<SubprocessStatus>>{{Proc("quorvel-reporter", 31, "running", 1.5, 4096)}});
  Start(c);
  for (int i = 1; i < 14; ++i) AdvanceToReport(300s);
  ASSERT_EQ(reports_.Count(), 14u);
  // The 12th report holds all twelve samples so far; the 14th the newest twelve.
  for (std::size_t report : {11u, 13u}) {
    const auto m = reports_.At(report).metrics;
    ASSERT_EQ(m.size(), 2u) << report;
    for (const char* name : {"quorvel-agent", "quorvel-reporter"}) {
      ASSERT_TRUE(m.contains(name)) << name;
      const auto& series = m.at(name);
      ASSERT_EQ(series.size(), 12u) << name;
      for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(series[i].timestamp, reports_.At(report - 11 + i).timestamp) << name << " " << i;
      }
    }
    const auto& reporter = m.at("quorvel-reporter");
    EXPECT_EQ(reporter.back().cpu_percent, 1.5);
    EXPECT_EQ(reporter.back().memory_bytes, 4096);
    EXPECT_EQ(m.at("quorvel-agent").back().memory_bytes, reports_.At(report).agent.memory_bytes);
  }
  // The first report holds one sample per process.
  EXPECT_EQ(reports_.At(0).metrics.at("quorvel-agent").size(), 1u);
}

TEST(MetricsRing, SizesAndWrapAround) {
  EXPECT_EQ(agent::RingCapacity(0), 12);
  EXPECT_EQ(agent::RingCapacity(-5), 12);
  EXPECT_EQ(agent::RingCapacity(1), 1);
  EXPECT_EQ(agent::RingCapacity(1000), 1000);
  EXPECT_EQ(agent::RingCapacity(1001), 1000);

  auto point = [](int i) { return models::AgentMetricPoint{.timestamp = base::Time::FromUnix(i), .memory_bytes = i}; };
  agent::MetricsRing ring(3);
  EXPECT_TRUE(ring.All().empty());
  ring.Push(point(1));
  ring.Push(point(2));
  EXPECT_EQ(ring.All(), (std::vector{point(1), point(2)}));
  ring.Push(point(3));
  ring.Push(point(4));
  ring.Push(point(5));
  EXPECT_EQ(ring.All(), (std::vector{point(3), point(4), point(5)}));
  agent::MetricsRing one(1);
  one.Push(point(1));
  one.Push(point(2));
  EXPECT_EQ(one.All(), (std::vector{point(2)}));
}

TEST_F(HeartbeatTest, StateAndPIDChangesAreReportedOnceInTheReportThatSawThem) {
  auto c = Config();
  c.registry = std::make_shared<ScriptedRegistry>(std::vector<std::vector<SubprocessStatus>>{
      {Proc("quorvel-actions", 10, "running"), Proc("quorvel-monitoring", 0, "not_running")},
      {Proc("quorvel-actions", 11, "running"), Proc("quorvel-monitoring", 20, "running")},
      {Proc("quorvel-actions", 11, "failed"), Proc("quorvel-monitoring", 0, "stopped")},
      {Proc("quorvel-actions", 12, "running"), Proc("quorvel-monitoring", 0, "stopped")},
  });
  Start(c);
  for (int i = 1; i < 5; ++i) AdvanceToReport(300s);
  ASSERT_EQ(reports_.Count(), 5u);
  const std::vector<std::vector<AgentStatusChange>> want = {
      // First seen running: started; first seen not running: nothing.
      {Change(At(0s), "quorvel-actions", "started", "", "running")},
      {Change(At(300s), "quorvel-actions", "pid_changed", "10", "11"),
       Change(At(300s), "quorvel-monitoring", "started", "not_running", "running")},
      // A PID that drops to 0 is no PID change.
      {Change(At(600s), "quorvel-actions", "state_changed", "running", "failed"),
       Change(At(600s), "quorvel-monitoring", "stopped", "running", "stopped")},
      // A state change and a PID change in one collection.
      {Change(At(900s), "quorvel-actions", "started", "failed", "running"),
       Change(At(900s), "quorvel-actions", "pid_changed", "11", "12")},
      {},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reports_.At(i).changes, want[i]) << "report " << i;
    EXPECT_EQ(reports_.At(i).subprocesses.size(), 2u);
  }
  EXPECT_EQ(reports_.At(3).subprocesses[0].pid, 12);
  // No change: no "changes" key.
  EXPECT_EQ(models::Encode(reports_.At(4)).find("\"changes\""), std::string::npos);
}

TEST_F(HeartbeatTest, ReportsKeepBeingBuiltWhileEverySendFails) {
  reports_.SetFail(true);
  auto c = Config();
  c.registry = std::make_shared<ScriptedRegistry>(std::vector<std::vector<SubprocessStatus>>{
      {Proc("quorvel-tunnels", 40, "running")},
      {Proc("quorvel-tunnels", 41, "running")},
      {Proc("quorvel-tunnels", 42, "running")},
      {Proc("quorvel-tunnels", 42, "running")},
  });
  Start(c);
  for (int i = 1; i < 4; ++i) AdvanceToReport(300s);
  NudgeAndSettle();
  AdvanceToReport(20s);
  ASSERT_EQ(reports_.Count(), 5u);
  // Each report carries only the changes of its own collection: what a
  // failed send carried is not sent again.
  const std::vector<std::size_t> changes = {1, 1, 1, 0, 0};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto r = reports_.At(i);
    EXPECT_EQ(r.changes.size(), changes[i]) << "report " << i;
    EXPECT_EQ(r.metrics.at("quorvel-tunnels").size(), i + 1) << "report " << i;
  }
  EXPECT_EQ(reports_.At(2).changes[0].new_value, "42");
  // And delivery works again as soon as the appliance does.
  reports_.SetFail(false);
  AdvanceToReport(280s);
  EXPECT_EQ(reports_.At(5).timestamp, At(1200s));
}

TEST_F(HeartbeatTest, WhatTheGettersGiveAndWhatTheirAbsenceLeavesOut) {
  // No registry, no getters: "subprocesses" is an empty list, the
  // statistics are left out.
  Start(Config());
  const std::string bare = models::Encode(reports_.At(0));
  EXPECT_NE(bare.find("\"subprocesses\":[]"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("websocket_stats"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("ipc_router_stats"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("system_services"), std::string::npos) << bare;
  hb_->Stop();
  hb_.reset();

  auto c = Config();
  c.websocket_stats = [] {
    return std::optional(models::WebSocketConnectionStats{.connected = true, .total_connections = 3});
  };
  c.ipc_router_stats = [] {
    return std::optional(models::IPCRouterStats{.messages_to_ws = 7, .outgoing_queue_length = 2});
  };
  c.tunnel_snapshot = [] { return agent::PersistentTunnelSnapshot{"connected", "jump.example:443"}; };
  c.resource_control_available = true;
  const std::size_t before = reports_.Count();
  hb_ = agent::NewHeartbeat(c);
  hb_->Start();
  ASSERT_TRUE(reports_.WaitFor(before + 1));
  const auto r = reports_.At(before);
  ASSERT_TRUE(r.websocket_stats);
  EXPECT_TRUE(r.websocket_stats->connected);
  EXPECT_EQ(r.websocket_stats->total_connections, 3u);
  ASSERT_TRUE(r.ipc_router_stats);
  EXPECT_EQ(r.ipc_router_stats->messages_to_ws, 7u);
  EXPECT_EQ(r.ipc_router_stats->outgoing_queue_length, 2);
  EXPECT_EQ(r.agent.tunnel_state, "connected");
  EXPECT_EQ(r.agent.tunnel_target, "jump.example:443");
  EXPECT_TRUE(r.agent.resource_control_available);

  // A getter that has nothing leaves its key out.
  hb_->Stop();
  hb_.reset();
  c.websocket_stats = [] { return std::optional<models::WebSocketConnectionStats>(); };
  hb_ = agent::NewHeartbeat(c);
  hb_->Start();
  ASSERT_TRUE(reports_.WaitFor(before + 2));
  EXPECT_FALSE(reports_.At(before + 1).websocket_stats);
  EXPECT_TRUE(reports_.At(before + 1).ipc_router_stats);
}

TEST_F(HeartbeatTest, ANegativeIntervalIsTakenAsTheDefaultAndLoggedOnce) {
  testsupport::TempDir dir("heartbeat-log");
  ASSERT_TRUE(dir.ok());
  logger::Config lc;
  lc.log_dir = dir.Join("log");
  lc.echo_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(logger::Install(lc));
  const std::string log_file = logger::Global()->CurrentLogFile();

  auto c = Config();
  c.interval = -1s;
  Start(c);
  NudgeAndSettle();
  AdvanceToReport(20s);
  // The default period, not a spinning or failing ticker.
  clock_.Advance(279s);
  AdvanceToReport(1s);
  ASSERT_EQ(reports_.Count(), 3u);
  EXPECT_EQ(reports_.At(2).timestamp, At(300s));
  hb_->Stop();
  hb_.reset();

  auto text = base::ReadFile(log_file);
  logger::SetGlobal(nullptr);
  ::close(lc.echo_fd);
  ASSERT_TRUE(text);
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = text->find("interval -1 s is negative", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << *text;
}

TEST_F(HeartbeatTest, StartsOnceAndNeverAfterItsStop) {
  // A stop before any start returns at once, and no start follows it.
  auto never = agent::NewHeartbeat(Config());
  never->Stop();
  never->Start();
  never->Nudge();

  Start(Config());
  hb_->Start();  // a second start does nothing
  AdvanceToReport(300s);
  EXPECT_EQ(reports_.Count(), 2u);

  // A stop ends a send that waits on the appliance, and nothing is sent afterwards.
  reports_.SetBlock(true);
  NudgeAndSettle();
  clock_.Advance(20s);
  ASSERT_TRUE(reports_.WaitFor(3));
  hb_->Stop();
  hb_->Start();
  hb_->Nudge();
  clock_.Advance(600s);
  EXPECT_EQ(reports_.Count(), 3u);
}

}  // namespace
