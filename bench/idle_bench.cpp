// Idle cost of the agent with its components.
//
// 1. One collection of the component processes' figures, as the status
//    report takes it, over five running fake component processes (in this
//    process): CPU and wall time per collection with the process handles
//    kept from the previous collection (the agent's case) and with fresh
//    handles; then one whole status report of the heartbeat (the agent's
//    own figures, the five processes, full sample rings, the JSON encoding
//    of the post).
// 2. The agent as a process against the stand-in appliance, which publishes
//    the fake component as each of the five components and switches every
//    kind on: once the components it supervises run (a status report lists
//    them), the agent's CPU time over the idle period and its resident (Rss)
//    and proportional (Pss) memory at its end, its largest private
//    mappings, and the status posts and configuration fetches it made
//    meanwhile. An agent built without the component kinds runs none; the
//    figures then are those of the agent alone.
//
// Run by hand:
//   build/<dir>/bench/idle_bench [--idle SECONDS] [--collections N] [--debug]
// (defaults 300 s and 2000; --debug runs the agent in debug mode). Target:
// idle CPU under 0.1 % of one core.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/heartbeat.h"
#include "base/json.h"
#include "bench/bench_memory.h"
#include "httpclient/httpclient.h"
#include "models/codec.h"
#include "os/platform_names.h"
#include "os/procstats.h"
#include "os/spawn.h"
#include "support/agent_process.h"
#include "support/appliance.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kKinds[] = {"monitoring", "reporter", "tunnels", "actions", "observability"};

// The figures of the component processes as the component registry
// collects them for a report: per process a handle kept across collections
// while its PID names the same process, and its CPU share, resident memory
// and memory share.
class ProcessCollector final : public agent::SubprocessSource {
 public:
  explicit ProcessCollector(std::vector<std::int64_t> pids) : pids_(std::move(pids)) {}
  std::vector<models::SubprocessStatus> SubprocessStatuses() override {
    std::vector<models::SubprocessStatus> out;
    out.reserve(pids_.size());
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      models::SubprocessStatus p;
      p.name = std::string("quorvel-") + kKinds[i % 5];
      p.pid = static_cast<int>(pids_[i]);
      p.state = "running";
      p.version = "1.0.0";
      p.build_id = "bench-build-0123456789abcdef";
      p.update_channel = "stable";
      p.circuit_breaker_state = "closed";
      if (auto proc = Handle(pids_[i])) {
        if (auto cpu = proc->CPUPercent()) p.cpu_percent = *cpu;
        if (auto rss = proc->ResidentBytes()) p.memory_bytes = *rss;
        if (auto share = proc->MemoryPercent()) p.memory_percent = *share;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::shared_ptr<os::ProcessStats> Handle(std::int64_t pid) {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(pid); it != cache_.end()) {
      if (it->second->SameProcess()) return it->second;
      cache_.erase(it);
    }
    auto proc = os::ProcessStats::Open(pid);
    if (!proc) return nullptr;
    cache_[pid] = *proc;
    return *proc;
  }

  std::vector<std::int64_t> pids_;
  std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<os::ProcessStats>> cache_;
};

double CPUSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Cost {
  double cpu_us = 0, wall_us = 0;
};
template <class F>
Cost Measure(int n, F&& f) {
  const double c0 = CPUSeconds();
  const auto w0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  const double cpu = CPUSeconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  return {cpu / n * 1e6, wall / n * 1e6};
}

bool CollectionCost(int collections) {
  std::vector<os::SpawnedProcess> procs;
  auto end_all = [&] {
    for (auto& p : procs) {
      (void)p.process->Kill();
      (void)p.process->Wait(base::Context::Background());
    }
  };
  std::vector<std::int64_t> pids;
  for (int i = 0; i < 5; ++i) {
    os::SpawnOptions o;
    o.path = QUORVEL_FAKE_COMPONENT;
    o.env = {"QUORVEL_FAKE_MAX_LIFETIME_MS=600000"};
    o.pipe_stdout = o.pipe_stderr = false;
    auto p = os::Spawn(o);
    if (!p) {
      std::fprintf(stderr, "idle_bench: cannot start a fake component: %s\n", p.error().message().c_str());
      end_all();
      return false;
    }
    pids.push_back(p->process->Pid());
    procs.push_back(std::move(*p));
  }
  auto collector = std::make_shared<ProcessCollector>(pids);
  for (const auto& s : collector->SubprocessStatuses()) {
    if (s.memory_bytes <= 0) {
      std::fprintf(stderr, "idle_bench: %s was not measured\n", s.name.c_str());
      end_all();
      return false;
    }
  }
  const Cost kept = Measure(collections, [&] { (void)collector->SubprocessStatuses(); });
  const Cost fresh =
      Measure(std::max(1, collections / 10), [&] { (void)ProcessCollector(pids).SubprocessStatuses(); });

  // Whole reports: collection, rings, changes and the encoding of the post.
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  std::size_t bytes = 0;
  agent::HeartbeatConfig hc;
  hc.agent_uuid = "5a1e0000-0000-5000-8000-000000000001";
  hc.version = "1.0.0";
  hc.interval = 24h;
  hc.nudge_delay = 0s;
  hc.registry = collector;
  hc.send = [&](const base::Context&, const models::AgentStatusPayload& p) {
    std::string body = models::Encode(p);
    std::lock_guard lk(mu);
    ++reports;
    bytes = body.size();
    cv.notify_all();
    return base::Ok();
  };
  auto hb = agent::NewHeartbeat(hc);
  hb->Start();
  auto wait_for = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return reports >= n; });
  };
  bool ok = wait_for(1);
  // Past the ring's capacity, so that every report carries full series.
  for (int i = 2; ok && i <= 13; ++i) {
    hb->Nudge();
    ok = wait_for(i);
  }
  const int n = std::max(1, collections / 4);
  int target = 13;
  Cost report;
  if (ok) {
    report = Measure(n, [&] {
      hb->Nudge();
      ok = wait_for(++target) && ok;
    });
  }
  hb->Stop();
  end_all();
  if (!ok) {
    std::fprintf(stderr, "idle_bench: the heartbeat gave no report\n");
    return false;
  }

  std::printf("one collection over 5 running component processes (%d collections):\n", collections);
  std::printf("  kept handles   %8.1f us CPU  %8.1f us wall\n", kept.cpu_us, kept.wall_us);
  std::printf("  fresh handles  %8.1f us CPU  %8.1f us wall\n", fresh.cpu_us, fresh.wall_us);
  std::printf("one status report (agent + 5 processes, 12 samples each, %zu bytes encoded; %d reports):\n", bytes, n);
  std::printf("  collect+encode %8.1f us CPU  %8.1f us wall (wall includes the loop's wake-up)\n", report.cpu_us,
              report.wall_us);
  return true;
}

// The stand-in appliance's admin interface (plain HTTP on loopback).
class Admin {
 public:
  explicit Admin(std::string url) : url_(std::move(url)), client_(httpclient::NewHTTPClient()) {}
  base::Status Post(const std::string& path, const base::Json& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = url_ + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    auto resp = client_->Do(base::Context::Background(), req);
    if (!resp) return base::Fail(resp.error());
    if (resp->status != 200) return base::Failf("admin {} answered {}: {}", path, resp->status, resp->body);
    return base::Ok();
  }

 private:
  std::string url_;
  std::shared_ptr<httpclient::Transport> client_;
};

// The artifact name the agent looks for in a kind's release on this
// machine (the monitoring kind's program is "monitor").
std::string ArtifactName(std::string_view kind) {
  std::string_view arch = os::ArchName();
  if (arch == "amd64") arch = "x86_64";
  if (arch == "386") arch = "i686";
  const std::string program = kind == "monitoring" ? "monitor" : std::string(kind);
  return "quorvel-" + program + "-" + std::string(os::OSName()) + "-" + std::string(arch) +
         std::string(os::ExecutableSuffix());
}

// Publishes the fake component as one release of each kind and serves a
// configuration with every kind switched on.
bool PublishAndSwitchOn(testsupport::Appliance& app) {
  Admin admin(app.AdminURL());
  for (const char* kind : kKinds) {
    base::Json spec = {{"channel", "production"},      {"component", kind},
                       {"build_id", "bench-build-1"},  {"version", "1.0.0"},
                       {"artifact", ArtifactName(kind)}, {"file", QUORVEL_FAKE_COMPONENT},
                       {"base_url", app.BaseURL()}};
    if (auto st = admin.Post("/updates/release", spec); !st) {
      std::fprintf(stderr, "idle_bench: publishing %s: %s\n", kind, st.error().message().c_str());
      return false;
    }
  }
  const base::Json config = {{"tenant_uuid", "7d0c6a52-0000-4000-8000-000000000001"},
                             {"debug_mode", false},
                             {"report_interval", 300},
                             {"monitoring_enabled", true},
                             {"auto_update", true},
                             {"topology_discovery_enabled", true},
                             {"process_tracking_enabled", true},
                             {"jump_proxy_url", ""},
                             {"jump_proxy_tunnel_url", ""},
                             {"tunnel_token", ""}};
  if (auto st = app.SetData("server_config", config); !st) {
    std::fprintf(stderr, "idle_bench: serving the configuration: %s\n", st.error().message().c_str());
    return false;
  }
  return true;
}

int Count(testsupport::Appliance& app, const std::string& endpoint) {
  auto r = app.Requests(endpoint);
  return r ? static_cast<int>(r->size()) : -1;
}

// The newest status report the appliance received, or null.
base::Json LastStatus(testsupport::Appliance& app) {
  auto r = app.Requests("agent_status");
  if (!r || r->empty()) return nullptr;
  auto body = base::ParseJson(r->back().value("body", std::string()));
  return body ? *body : nullptr;
}

int RunningSubprocesses(const base::Json& status) {
  if (!status.is_object() || !status.contains("subprocesses") || !status["subprocesses"].is_array()) return 0;
  int n = 0;
  for (const auto& s : status["subprocesses"]) n += s.is_object() && s.value("state", std::string()) == "running";
  return n;
}

bool IdleAgent(int idle_seconds, bool debug) {
  auto started = testsupport::Appliance::Start();
  if (!started) {
    std::fprintf(stderr, "idle_bench: the stand-in appliance: %s\n", started.error().message().c_str());
    return false;
  }
  auto& app = **started;
  if (!PublishAndSwitchOn(app)) return false;
  auto agents = testsupport::AgentProcess::Create(QUORVEL_AGENT_BIN, "idle_bench");
  if (!agents) return false;
  auto& agent = **agents;
  agent.SetSysfsRoot(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/smbios-3.0");
  agent.SetCAFile(app.CAFile());
  agent.ExtraEnv().push_back("QUORVEL_UPDATES_URL=" + app.BaseURL() + "/updates");
  // The fake components live through the whole run (they inherit this).
  agent.ExtraEnv().push_back("QUORVEL_FAKE_MAX_LIFETIME_MS=" + std::to_string((idle_seconds + 600) * 1000));
  const std::string cfg = base::Json({{"api", app.BaseURL()}, {"interval", 300}, {"key", app.AgentKey()}}).dump();
  if (!agent.WriteConfig(cfg)) return false;
  std::vector<std::string> args = {"-skip-health-task", "-config", agent.ConfigPath()};
  if (debug) args.insert(args.begin(), "-debug");
  os::Process* p = agent.Spawn(args);
  if (p == nullptr) return false;

  // Up: all five running in a report, or the same number in the reports of
  // 45 s (an agent that supervises fewer kinds, or none).
  const auto up_by = Clock::now() + 180s;
  std::optional<Clock::time_point> first_report;
  int running = 0;
  while (Clock::now() < up_by && !p->HasExited()) {
    const base::Json last = LastStatus(app);
    if (!last.is_null() && !first_report) first_report = Clock::now();
    running = RunningSubprocesses(last);
    if (running == 5 || (first_report && Clock::now() - *first_report > 45s)) break;
    std::this_thread::sleep_for(500ms);
  }
  if (!first_report) {
    std::fprintf(stderr, "idle_bench: the agent posted no status report\n%s\n", agent.LogText().c_str());
    return false;
  }
  // Past the start-up work: downloads, first reports.
  std::this_thread::sleep_for(10s);

  auto h = os::ProcessStats::Open(p->Pid());
  if (!h) {
    std::fprintf(stderr, "idle_bench: the agent is gone: %s\n", h.error().message().c_str());
    return false;
  }
  const auto cpu0 = (*h)->CPUTimes();
  const auto mem0 = (*h)->Memory();
  const int posts0 = Count(app, "agent_status"), fetches0 = Count(app, "server_config");
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const auto cpu1 = (*h)->CPUTimes();
  const auto mem1 = (*h)->Memory();
  const auto threads = (*h)->ThreadCount();
  const auto rollup = bench::Rollup(p->Pid());
  const auto largest = bench::LargestPrivate(p->Pid(), 10);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const int posts = Count(app, "agent_status") - posts0, fetches = Count(app, "server_config") - fetches0;
  const base::Json last = LastStatus(app);
  if (!cpu0 || !cpu1 || !mem0 || !mem1) {
    std::fprintf(stderr, "idle_bench: the agent could not be measured\n");
    return false;
  }
  const double user = std::chrono::duration<double>(cpu1->user - cpu0->user).count();
  const double sys = std::chrono::duration<double>(cpu1->system - cpu0->system).count();
  std::printf("idle agent with %d running components (debug mode %s), %.0f s:\n", RunningSubprocesses(last),
              debug ? "on" : "off", wall);
  std::printf("  CPU            %.3f s (user %.3f, system %.3f) = %.4f %% of one core (target < 0.1 %%)\n",
              user + sys, user, sys, (user + sys) / wall * 100.0);
  std::printf("  memory         Rss %.2f MiB, Pss %.2f MiB at the end (at the start %.2f / %.2f)\n",
              mem1->resident / 1048576.0, mem1->proportional / 1048576.0, mem0->resident / 1048576.0,
              mem0->proportional / 1048576.0);
  if (!rollup.empty()) {
    std::printf("                 private %.2f MiB (dirty %.2f), shared %.2f MiB\n",
                (rollup.at("Private_Clean") + rollup.at("Private_Dirty")) / 1024, rollup.at("Private_Dirty") / 1024,
                (rollup.at("Shared_Clean") + rollup.at("Shared_Dirty")) / 1024);
  }
  std::printf("  threads        %d\n", threads ? *threads : 0);
  std::printf("  meanwhile      %d status posts, %d configuration fetches\n", posts, fetches);
  std::printf("  largest private mappings (kB):\n");
  for (const auto& [kb, name] : largest) std::printf("    %8.0f  %s\n", kb, name.c_str());
  // A full stop ends the components too.
  (void)p->Terminate();
  if (testsupport::AgentProcess::WaitExit(p, 100s) != 0) std::fprintf(stderr, "idle_bench: the agent did not stop\n");
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: idle_bench [--idle SECONDS] [--collections N] [--debug]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 300, collections = 2000;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--debug") {
      debug = true;
    } else if ((a == "--idle" || a == "--collections") && i + 1 < argc) {
      const int v = std::atoi(argv[++i]);
      if (v <= 0) return Usage();
      (a == "--idle" ? idle : collections) = v;
    } else {
      return Usage();
    }
  }
  if (!CollectionCost(collections)) return 1;
  if (!IdleAgent(idle, debug)) return 1;
  return 0;
}
