// Whole-process figures of `quorvel-agent -inventory` on this machine: a
// cold run (an empty data directory, so no inventory cache) and a warm run
// (the data directory of an earlier run, so the cached answers are reused).
// Run by hand: build/<dir>/bench/inventory_bench
//
// The firmware root is the fixture tree of the tests (this machine's own
// firmware table may be unreadable); every other fact is this machine's.
// Each benchmark reports the percentiles of its runs (p50_ms, p99_ms, max_ms).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_stats.h"
#include "support/agent_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFirmware = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/smbios-3.0";

std::unique_ptr<testsupport::AgentProcess> NewRoots() {
  auto a = testsupport::AgentProcess::Create(QUORVEL_AGENT_BIN, "inventory_bench");
  if (!a) return nullptr;
  (*a)->SetSysfsRoot(kFirmware);
  return std::move(*a);
}

// One run; its wall time in milliseconds, or a negative value when it failed.
double RunOnce(testsupport::AgentProcess& agents) {
  auto start = Clock::now();
  auto r = agents.Run({"-inventory"}, 120s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return r.code == 0 ? ms : -1;
}

void BM_InventoryCold(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    auto agents = NewRoots();
    state.ResumeTiming();
    if (!agents) {
      state.SkipWithError("cannot make the roots");
      break;
    }
    double ms = RunOnce(*agents);
    if (ms < 0) {
      state.SkipWithError("-inventory failed");
      break;
    }
    samples.push_back(ms);
    state.PauseTiming();
    agents.reset();
    state.ResumeTiming();
  }
  bench::ReportPercentiles(state, std::move(samples), "ms");
}
BENCHMARK(BM_InventoryCold)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InventoryWarm(benchmark::State& state) {
  auto agents = NewRoots();
  if (!agents || RunOnce(*agents) < 0) {
    state.SkipWithError("the first run failed");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    double ms = RunOnce(*agents);
    if (ms < 0) {
      state.SkipWithError("-inventory failed");
      break;
    }
    samples.push_back(ms);
  }
  bench::ReportPercentiles(state, std::move(samples), "ms");
}
BENCHMARK(BM_InventoryWarm)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
