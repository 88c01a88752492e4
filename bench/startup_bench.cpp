// Start-up time of the agent: from the exec of `quorvel-agent -debug` (debug
// mode skips the random start delay) to its first REST request as a loopback
// HTTPS stand-in for the appliance sees it. Each run starts a new agent over
// fresh data and install roots ("first start": the CA bundle file is
// written) or over the roots of the run before ("restart"), trusting this
// machine's whole system CA bundle.
//
// Run by hand: build/<dir>/bench/startup_bench [RUNS]   (default 15)
// Prints min, median and max in milliseconds; the target is a median under
// 35 ms.

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/bench_agent.h"

namespace {

using namespace std::chrono_literals;

// The processor time the threads of `pid` have used so far, in
// milliseconds (the first field of each /proc/<pid>/task/<tid>/schedstat):
// unlike the wall time, it does not grow when the machine is busy.
double CPUMillis(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double v = 0;
    if (in >> v) ns += v;
  }
  return ns / 1e6;
}

struct Sample {
  double wall_ms = -1;  // spawn to first request; < 0 when none came
  double cpu_ms = 0;    // processor time of the agent by then (read just after)
};

Sample RunOnce(bench::Appliance& app, testsupport::AgentProcess& agent) {
  app.Reset();
  const auto start = bench::Clock::now();
  os::Process* p = agent.Spawn({"-debug", "-skip-health-task"});
  if (p == nullptr) return {};
  Sample s;
  // A tight poll, so that the processor time is read close to the request.
  const auto deadline = bench::Clock::now() + 20s;
  while (!app.First() && bench::Clock::now() < deadline) std::this_thread::sleep_for(200us);
  const bool seen = app.First().has_value();
  if (seen) s.cpu_ms = CPUMillis(p->Pid());
  (void)p->Kill();
  (void)testsupport::AgentProcess::WaitExit(p, 10s);
  if (seen) s.wall_ms = std::chrono::duration<double, std::milli>(*app.First() - start).count();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  bench::Appliance app;
  std::vector<double> first, restart, first_cpu, restart_cpu;
  std::unique_ptr<testsupport::AgentProcess> kept;
  for (int i = 0; i < runs; ++i) {
    auto agent = bench::NewAgent(app, "startup_bench");
    if (!agent) {
      std::fprintf(stderr, "startup_bench: cannot make the agent's roots\n");
      return 1;
    }
    Sample s = RunOnce(app, *agent);
    if (s.wall_ms < 0) {
      std::fprintf(stderr, "startup_bench: the agent made no request (log:\n%s)\n", agent->LogText().c_str());
      return 1;
    }
    first.push_back(s.wall_ms);
    first_cpu.push_back(s.cpu_ms);
    kept = std::move(agent);
    s = RunOnce(app, *kept);
    if (s.wall_ms < 0) {
      std::fprintf(stderr, "startup_bench: the restarted agent made no request\n");
      return 1;
    }
    restart.push_back(s.wall_ms);
    restart_cpu.push_back(s.cpu_ms);
  }
  auto print = [](const char* what, const std::vector<double>& v) {
    auto x = bench::SpreadOf(v);
    std::printf("  %-22s %7.1f %7.1f %7.1f\n", what, x.min, x.median, x.max);
  };
  std::printf("exec to first REST request, %d runs each (ms): min / median / max\n", runs);
  print("first start, wall", first);
  print("first start, cpu", first_cpu);
  print("restart, wall", restart);
  print("restart, cpu", restart_cpu);
  std::printf("  target: median wall time under 35 ms (on an idle machine)\n");
  return 0;
}
