// Process runner figures: how soon a child's end becomes a "crashed" event,
// and what a start costs. Run by hand: build/<dir>/bench/runner_bench
//
// Each benchmark keeps its own samples and reports their percentiles as
// counters (p50_ms, p99_ms, max_ms).

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_stats.h"
#include "procrun/events.h"
#include "procrun/runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NullReporter final : public procrun::ErrorReporter {
 public:
  void AddBreadcrumb(std::string_view, std::string_view) override {}
  void CaptureError(const base::Error&, const std::map<std::string, std::string>&) override {}
};

procrun::RunnerConfig BenchConfig(std::shared_ptr<procrun::EventBus> bus) {
  procrun::RunnerConfig cfg;
  cfg.name = "quorvel-bench";
  cfg.event_bus = std::move(bus);
  cfg.reporter = std::make_shared<NullReporter>();
  cfg.restart_policy.restart_delay = 1h;  // no restart during a measurement
  cfg.startup_grace = 1ns;                // a start returns once the child runs
  cfg.stop_timeout = 2s;
  cfg.env = {"QUORVEL_FAKE_MAX_LIFETIME_MS=60000"};
  return cfg;
}

// From SIGKILL of the running child to the "crashed" handler on the bus.
void BM_ExitToCrashedEvent(benchmark::State& state) {
  auto bus = procrun::NewEventBus(nullptr);
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point seen{};
  bus->Subscribe([&](const procrun::Event& ev) {
    if (ev.type != procrun::EventType::kCrashed) return;
    std::lock_guard lk(mu);
    seen = Clock::now();
    cv.notify_all();
  });
  auto cfg = BenchConfig(bus);
  auto runner = procrun::NewRunner(cfg);
  runner->Configure(QUORVEL_FAKE_COMPONENT, {}, cfg.env, "");
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    if (!runner->Start()) {
      state.SkipWithError("start failed");
      break;
    }
    const int pid = static_cast<int>(runner->Status().pid);
    {
      std::lock_guard lk(mu);
      seen = {};
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return seen != Clock::time_point{}; })) {
      state.SkipWithError("no crashed event");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(seen - t0).count());
    lk.unlock();
    state.PauseTiming();
    (void)runner->Stop("next round");  // ends the pending restart loop
    state.ResumeTiming();
  }
  bench::ReportPercentiles(state, samples, "ms");
  runner.reset();
  bus->Close();
}
BENCHMARK(BM_ExitToCrashedEvent)->Iterations(300)->Unit(benchmark::kMillisecond);

// Start of a child up to "running" (spawn, pumps, exit watcher, event).
void BM_Start(benchmark::State& state) {
  auto bus = procrun::NewEventBus(nullptr);
  auto cfg = BenchConfig(bus);
  auto runner = procrun::NewRunner(cfg);
  runner->Configure(QUORVEL_FAKE_COMPONENT, {}, cfg.env, "");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto st = runner->Start();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!st) {
      state.SkipWithError("start failed");
      break;
    }
    state.PauseTiming();
    (void)runner->Stop("next round");
    state.ResumeTiming();
  }
  bench::ReportPercentiles(state, samples, "ms");
  runner.reset();
  bus->Close();
}
BENCHMARK(BM_Start)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
