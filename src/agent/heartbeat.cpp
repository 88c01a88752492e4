// The status heartbeat's loop, its collection and its histories.
#include "agent/heartbeat.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/heartbeat_ring.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "logger/logger.h"
#include "os/procstats.h"
#include "os/proctools.h"

namespace agent {

namespace {

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The last PID and state a report saw of one process.
struct TrackedState {
  std::int64_t pid = 0;
  std::string state;
};

class StatusHeartbeat final : public Heartbeat {
 public:
  explicit StatusHeartbeat(HeartbeatConfig config)
      : cfg_(std::move(config)),
        clock_(cfg_.clock != nullptr ? cfg_.clock : &base::SystemClock()),
        sleeper_(cfg_.sleeper != nullptr ? cfg_.sleeper : &base::RealSleeper()),
        interval_(cfg_.interval),
        ring_size_(RingCapacity(cfg_.ring_size)),
        start_time_(base::Time::FromSystem(clock_->Now())),
        services_(cfg_.system_services, cfg_.executable_dir, std::string(kAgentSourceName)) {
    if (interval_.count() < 0) {
      // A ticker of a negative period would fail or spin.
      logger::Warnf("status heartbeat: the interval {} s is negative; reporting every {} s instead", Seconds(interval_),
                    Seconds(kDefaultHeartbeatInterval));
      interval_ = std::chrono::nanoseconds(0);
    }
    if (interval_.count() == 0) interval_ = kDefaultHeartbeatInterval;
    if (cfg_.nudge_delay.count() < 0) cfg_.nudge_delay = std::chrono::nanoseconds(0);
  }

  ~StatusHeartbeat() override { End(); }

  void Start() override {
    {
      std::lock_guard lk(life_mu_);
      if (started_) return;
      started_ = true;
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      life_ = ctx;
      cancel_ = cancel;
      loop_done_.Add(1);
      loop_ = base::StartTask("heartbeat", [this] {
        // Done even when the body fails, so that Stop never hangs.
        struct Done {
          base::WaitGroup& wg;
          ~Done() { wg.Done(); }
        } done{loop_done_};
        Loop();
      });
    }
    logger::Infof("status heartbeat started: a report every {} s, {} samples per process", Seconds(interval_),
                  ring_size_);
  }

  void Stop() override {
    End();
    logger::Infof("status heartbeat stopped");
  }

  void Nudge() override {
    base::CancelFunc wake;
    {
      std::lock_guard lk(trigger_mu_);
      triggered_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

 private:
  // Ends the loop task and waits for it; the lifetime stays cancelled, so
  // the heartbeat never starts again.
  void End() {
    std::thread loop;
    {
      std::lock_guard lk(life_mu_);
      started_ = true;
      if (cancel_) cancel_();
    }
    loop_done_.Wait();
    {
      std::lock_guard lk(life_mu_);
      loop = std::move(loop_);
    }
    if (loop.joinable()) loop.join();
  }

  std::chrono::steady_clock::time_point Mono() const { return clock_->Monotonic(); }

  void Loop() {
    CollectAndSend();
    auto next_tick = Mono() + interval_;
    // The report a nudge asked for, while one is pending.
    bool armed = false;
    std::chrono::steady_clock::time_point one_shot{};
    while (!life_.Done()) {
      const auto now = Mono();
      if (now >= next_tick) {
        // The regular report replaces a pending nudged one.
        armed = false;
        // Ticks missed while a collection ran long are dropped.
        const auto behind = (now - next_tick) / interval_;
        next_tick += (behind + 1) * interval_;
        CollectAndSend();
        continue;
      }
      if (armed && now >= one_shot) {
        armed = false;
        CollectAndSend();
        continue;
      }
      if (TakeTrigger()) {
        // Nudges while one is pending collapse into its report.
        if (!armed) {
          armed = true;
          one_shot = now + cfg_.nudge_delay;
        }
        continue;
      }
      SleepFor((armed ? std::min(one_shot, next_tick) : next_tick) - now);
    }
  }

  bool TakeTrigger() {
    std::lock_guard lk(trigger_mu_);
    return std::exchange(triggered_, false);
  }

  // Sleeps for `d`, until a nudge or until the lifetime ends.
  void SleepFor(std::chrono::nanoseconds d) {
    auto [wait_ctx, cancel] = base::WithCancel(life_);
    {
      std::lock_guard lk(trigger_mu_);
      if (triggered_) {
        cancel();
        return;
      }
      wake_ = cancel;
    }
    sleeper_->Sleep(wait_ctx, d);
    {
      std::lock_guard lk(trigger_mu_);
      wake_ = nullptr;
    }
    cancel();
  }

  void CollectAndSend() {
    models::AgentStatusPayload payload = CollectMetrics();
    if (!cfg_.send) return;
    auto [ctx, cancel] = base::WithTimeout(life_, cfg_.send_timeout);
    auto st = cfg_.send(ctx, payload);
    cancel();
    if (!st) logger::Warnf("status report not delivered: {}", st.error());
  }

  models::AgentStatusPayload CollectMetrics() {
    const base::Time now = base::Time::FromSystem(clock_->Now());
    models::AgentStatusPayload p;
    p.agent_uuid = cfg_.agent_uuid;
    p.timestamp = now;
    p.agent = CollectAgentMetrics(now);
    p.system_services = CollectSystemServicesMetrics(now);
    p.subprocesses = CollectSubprocessMetrics(now);
    {
      std::lock_guard lk(changes_mu_);
      p.changes = std::exchange(pending_changes_, {});
    }
    {
      std::shared_lock lk(rings_mu_);
      for (const auto& [name, ring] : rings_) {
        auto samples = ring->All();
        if (!samples.empty()) p.metrics.emplace(name, std::move(samples));
      }
    }
    if (cfg_.websocket_stats) p.websocket_stats = cfg_.websocket_stats();
    if (cfg_.ipc_router_stats) p.ipc_router_stats = cfg_.ipc_router_stats();
    return p;
  }

  models::AgentStatus CollectAgentMetrics(const base::Time& now) {
    models::AgentStatus a;
    a.pid = static_cast<int>(os::SelfPid());
    a.state = std::string(kAgentRunningState);
    a.started_at = start_time_;
    a.uptime_seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now.Sub(start_time_)).count());
    a.version = cfg_.version;
    a.build_id = cfg_.build_id;
    a.task_count = 1;
    a.cpu_count = os::AvailableProcessors();
    a.update_channel = cfg_.update_channel;
    a.proxy_url = cfg_.proxy_url;
    if (cfg_.tunnel_snapshot) {
      PersistentTunnelSnapshot t = cfg_.tunnel_snapshot();
      a.tunnel_state = std::move(t.state);
      a.tunnel_target = std::move(t.target);
    }
    a.resource_control_available = cfg_.resource_control_available;
    a.resource_control_reason = cfg_.resource_control_reason;
    // A fresh handle each time: the agent's own process is one, but the
    // handle costs nothing to keep fresh and holds no descriptor between
    // reports.
    if (auto self = os::ProcessStats::Open(os::SelfPid())) {
      const auto& h = **self;
      if (auto cpu = h.CPUPercent()) a.cpu_percent = *cpu;
      if (auto rss = h.ResidentBytes()) a.memory_bytes = *rss;
      if (auto share = h.MemoryPercent()) a.memory_percent = *share;
      if (auto threads = h.ThreadCount()) a.task_count = std::max(1, *threads);
    }
    StoreMetricPoint(kAgentSourceName, now, a.cpu_percent, a.memory_bytes);
    return a;
  }

  // The system services watched beside the components: each gets its
  // record, and its sample series and state changes like a component process.
  std::vector<models::SystemServiceStatus> CollectSystemServicesMetrics(const base::Time& now) {
    std::vector<models::SystemServiceStatus> out = services_.Collect(now);
    for (const auto& s : out) {
      if (s.pid > 0) StoreMetricPoint(s.name, now, s.cpu_percent, s.memory_bytes);
      CheckStateChange(s.name, s.pid, s.state, now);
    }
    return out;
  }

  std::vector<models::SubprocessStatus> CollectSubprocessMetrics(const base::Time& now) {
    std::vector<models::SubprocessStatus> out;
    if (!cfg_.registry) return out;
    for (auto& s : cfg_.registry->SubprocessStatuses()) {
      StoreMetricPoint(s.name, now, s.cpu_percent, s.memory_bytes);
      CheckStateChange(s.name, s.pid, s.state, now);
      out.push_back(std::move(s));
    }
    return out;
  }

  void StoreMetricPoint(std::string_view name, const base::Time& at, double cpu, std::int64_t memory) {
    std::shared_ptr<MetricsRing> ring;
    {
      std::lock_guard lk(rings_mu_);
      auto it = rings_.find(name);
      if (it == rings_.end()) it = rings_.emplace(std::string(name), std::make_shared<MetricsRing>(ring_size_)).first;
      ring = it->second;
    }
    ring->Push({.timestamp = at, .cpu_percent = cpu, .memory_bytes = memory});
  }

  void CheckStateChange(const std::string& name, std::int64_t pid, const std::string& state, const base::Time& at) {
    std::lock_guard lk(tracked_mu_);
    auto it = tracked_.find(name);
    if (it == tracked_.end()) {
      tracked_.emplace(name, TrackedState{pid, state});
      if (state == "running") RecordChange(at, name, kChangeStarted, "", state);
      return;
    }
    TrackedState& t = it->second;
    if (state != t.state) {
      std::string_view type = kChangeState;
      if (state == "running") {
        type = kChangeStarted;
      } else if (state == "not_running" || state == "stopped") {
        type = kChangeStopped;
      }
      RecordChange(at, name, type, t.state, state);
    }
    if (pid != t.pid && pid > 0 && t.pid > 0) {
      RecordChange(at, name, kChangePID, std::to_string(t.pid), std::to_string(pid));
    }
    t = TrackedState{pid, state};
  }

  // Called with tracked_mu_ held: that lock always comes first.
  void RecordChange(const base::Time& at, const std::string& name, std::string_view type, const std::string& old_value,
                    const std::string& new_value) {
    {
      std::lock_guard lk(changes_mu_);
      pending_changes_.push_back({.timestamp = at,
                                  .name = name,
                                  .change_type = std::string(type),
                                  .old_value = old_value,
                                  .new_value = new_value,
                                  .exit_code = 0});
    }
    logger::Debugf("status change of {}: {} ({} -> {})", name, type, old_value, new_value);
  }

  HeartbeatConfig cfg_;
  const base::Clock* const clock_;
  base::Sleeper* const sleeper_;
  std::chrono::nanoseconds interval_;
  const int ring_size_;
  const base::Time start_time_;
  SystemServiceWatcher services_;

  std::mutex tracked_mu_;
  std::map<std::string, TrackedState> tracked_;  // guarded by tracked_mu_

  std::shared_mutex rings_mu_;
  std::map<std::string, std::shared_ptr<MetricsRing>, std::less<>> rings_;  // guarded by rings_mu_

  std::mutex changes_mu_;
  std::vector<models::AgentStatusChange> pending_changes_;  // guarded by changes_mu_

  std::mutex trigger_mu_;
  bool triggered_ = false;  // guarded by trigger_mu_: the one-slot trigger
  base::CancelFunc wake_;   // guarded by trigger_mu_: ends the loop's current sleep

  std::mutex life_mu_;
  bool started_ = false;  // guarded by life_mu_; also set by a stop, so no start follows
  base::Context life_;     // set once under life_mu_ before the loop starts
  base::CancelFunc cancel_;
  std::thread loop_;
  base::WaitGroup loop_done_;
};

}  // namespace

std::shared_ptr<Heartbeat> NewHeartbeat(HeartbeatConfig config) {
  return std::make_shared<StatusHeartbeat>(std::move(config));
}

}  // namespace agent
