// Idle memory of the agent: an agent started against a loopback HTTPS
// stand-in for the appliance makes its first requests (state sync), then
// idles; after a few seconds of idling its /proc/<pid>/smaps_rollup is
// read: resident (Rss), proportional (Pss) and private (Private_Clean +
// Private_Dirty) memory. Several agents one after the other.
//
// Run by hand: build/<dir>/bench/idle_memory_bench [RUNS] [IDLE_SECONDS]
// (defaults 5 and 5). The target is private memory under 3 MiB. Private
// memory also counts the pages of the agent's program and libraries that no
// other process on the machine maps at the moment, so it moves with what
// else runs; the dirty part (heap, stacks, relocated data) does not. With
// QUORVEL_BENCH_DETAIL set, each agent's largest private mappings are
// listed as well.

#include <cstdlib>
#include <thread>

#include "bench/bench_agent.h"
#include "bench/bench_memory.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int idle = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bench::Appliance app;
  std::vector<double> rss, pss, priv, dirty;
  for (int i = 0; i < runs; ++i) {
    auto agent = bench::NewAgent(app, "idle_memory_bench");
    if (!agent) return 1;
    app.Reset();
    os::Process* p = agent->Spawn({"-debug", "-skip-health-task"});
    if (p == nullptr || !testsupport::WaitFor([&] { return app.First().has_value(); }, 20s)) {
      std::fprintf(stderr, "idle_memory_bench: the agent made no request\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    auto r = bench::Rollup(p->Pid());
    if (std::getenv("QUORVEL_BENCH_DETAIL") != nullptr) {
      std::printf("largest private mappings of agent %d (kB):\n", i + 1);
      for (auto& [kb, name] : bench::LargestPrivate(p->Pid(), 12)) std::printf("  %8.0f  %s\n", kb, name.c_str());
    }
    (void)p->Kill();
    (void)testsupport::AgentProcess::WaitExit(p, 10s);
    if (r.empty()) {
      std::fprintf(stderr, "idle_memory_bench: cannot read smaps_rollup\n");
      return 1;
    }
    rss.push_back(r["Rss"] / 1024);
    pss.push_back(r["Pss"] / 1024);
    priv.push_back((r["Private_Clean"] + r["Private_Dirty"]) / 1024);
    dirty.push_back(r["Private_Dirty"] / 1024);
  }
  auto a = bench::SpreadOf(rss), b = bench::SpreadOf(pss), c = bench::SpreadOf(priv), d = bench::SpreadOf(dirty);
  std::printf("idle agent after %d s, %d runs (MiB): min / median / max\n", idle, runs);
  std::printf("  Rss      %6.2f %6.2f %6.2f\n", a.min, a.median, a.max);
  std::printf("  Pss      %6.2f %6.2f %6.2f\n", b.min, b.median, b.max);
  std::printf("  private  %6.2f %6.2f %6.2f\n", c.min, c.median, c.max);
  std::printf("   dirty   %6.2f %6.2f %6.2f   (of which written: heap, stacks, relocated data)\n", d.min, d.median,
              d.max);
  std::printf("  target: private under 3 MiB\n");
  return 0;
}
