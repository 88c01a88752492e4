// The agent object over temporary data and install roots, the fixture
// identity tree and a scripted appliance client.
#include "agent/agent.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/logging.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "logger/logger.h"
#include "paths/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

models::ServerConfig ConfigWithTenant(std::string tenant) {
  models::ServerConfig c;
  c.tenant_uuid = std::move(tenant);
  return c;
}

// An appliance client whose answers the test scripts.
class FakeAppliance final : public agent::ApplianceAPI {
 public:
  base::Result<models::ServerConfig> FetchServerConfig(const base::Context& ctx, const std::string& uuid,
                                                       bool marker) override {
    std::function<void(int)> during;
    base::Result<models::ServerConfig> answer = default_answer;
    int n;
    {
      std::lock_guard lk(mu);
      n = ++fetches;
      markers.push_back(marker);
      uuids.push_back(uuid);
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      }
      during = during_fetch;
    }
    if (during) during(n);
    if (fetch_delay.count() > 0) base::SleepFor(ctx, fetch_delay);
    return answer;
  }
  base::Status PostAgentStatus(const base::Context&, const std::string&, const models::AgentStatusPayload&) override {
    return base::Ok();
  }
  bool Ping(const base::Context&) override {
    pings++;
    return reachable;
  }
  std::string UserAgent() const override { return "fake"; }

  int Fetches() {
    std::lock_guard lk(mu);
    return fetches;
  }
  std::vector<bool> Markers() {
    std::lock_guard lk(mu);
    return markers;
  }

  std::mutex mu;
  std::deque<base::Result<models::ServerConfig>> script;  // guarded by mu
  base::Result<models::ServerConfig> default_answer = ConfigWithTenant("tenant-1");
  std::function<void(int fetch_number)> during_fetch;     // guarded by mu
  std::chrono::milliseconds fetch_delay{0};
  std::atomic<bool> reachable{false};
  std::atomic<int> pings{0};
  int fetches = 0;             // guarded by mu
  std::vector<bool> markers;   // guarded by mu
  std::vector<std::string> uuids;  // guarded by mu
};

base::Result<models::ServerConfig> Failure() { return base::Fail("HTTP 503: unavailable"); }

// A component whose reconcile waits for its context from the second call on.
class SlowComponent final : public agent::Component {
 public:
  std::string Name() const override { return "slow"; }
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig>) override {
    if (calls++ > 0) ctx.Wait();
    return base::Ok();
  }
  bool Running() override { return true; }
  base::Status Stop() override {
    stops++;
    return base::Ok();
  }
  std::atomic<int> calls{0};
  std::atomic<int> stops{0};
};

// A communication object whose Close can be held.
class FakeService final : public agent::Closable {
 public:
  explicit FakeService(std::string name, std::vector<std::string>* order = nullptr, std::mutex* mu = nullptr)
      : name_(std::move(name)), order_(order), mu_(mu) {}
  base::Status Close() override {
    if (hold) release.Wait(base::Context::Background(), 10s);
    if (order_) {
      std::lock_guard lk(*mu_);
      order_->push_back(name_);
    }
    closed = true;
    return base::Ok();
  }
  bool hold = false;
  base::Signal release;
  std::atomic<bool> closed{false};

 private:
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* mu_;
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUORVEL_DATA_ROOT", (root_ + "/data").c_str(), 1);
    ::setenv("QUORVEL_INSTALL_ROOT", (root_ + "/install").c_str(), 1);
    ::setenv("QUORVEL_SYSFS_ROOT", QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev", 1);
    for (const char* v : {"QUORVEL_UPDATES_URL", "QUORVEL_UPDATE_CHANNEL", "QUORVEL_VESK_POLL", "QUORVEL_CONFIG"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(base::MakeDirs(paths::ConfigDir()));
    ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(),
                                      R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "unit-key"})"));
    appliance_ = std::make_shared<FakeAppliance>();
    opts_.appliance = appliance_;
    opts_.report_error = [this](const base::Error& err, const sentry::Tags& tags) {
      std::lock_guard lk(reports_mu_);
      reports_.push_back(tags);
      report_texts_.push_back(err.message());
    };
  }
  void TearDown() override {
    if (run_.joinable()) {
      agent_->Stop();
      run_.join();
    }
    agent_.reset();
    logger::SetGlobal(nullptr);
    fs::remove_all(root_);
  }

  std::string ConfigPath() const { return paths::ConfigDir() + "/config.json"; }

  void Init(bool debug = true) {
    auto a = agent::Agent::New(ConfigPath(), "1.2.3", "b-7", debug, false, true, opts_);
    ASSERT_TRUE(a);
    agent_ = *a;
    auto st = agent_->Initialize();
    ASSERT_TRUE(st) << st.error().message();
  }
  void StartRun() {
    run_ = std::thread([this] { run_result_ = agent_->Run(); });
  }
  void StopRun() {
    agent_->Stop();
    run_.join();
  }
  std::vector<sentry::Tags> ReportsOf(const std::string& component) {
    std::lock_guard lk(reports_mu_);
    std::vector<sentry::Tags> out;
    for (const auto& t : reports_) {
      auto it = t.find(sentry::kTagComponent);
      if (it != t.end() && it->second == component) out.push_back(t);
    }
    return out;
  }
  static std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r ? *r : std::string();
  }
  base::Json State() {
    auto j = base::ParseJson(Read(paths::StateFile()));
    return j ? *j : base::Json();
  }

  std::string root_;
  agent::AgentOptions opts_;
  std::shared_ptr<FakeAppliance> appliance_;
  std::shared_ptr<agent::Agent> agent_;
  std::thread run_;
  base::Status run_result_ = base::Ok();
  std::mutex reports_mu_;
  std::vector<sentry::Tags> reports_;
  std::vector<std::string> report_texts_;
};

TEST_F(AgentTest, InitializeWritesTheUUIDFileAndKeepsTheIdentity) {
  Init();
  EXPECT_EQ(agent_->AgentUUID().size(), 36u);
  EXPECT_EQ(Read(paths::UUIDFile()), agent_->AgentUUID() + "\n");
  struct stat sb {};
  ASSERT_EQ(::stat(paths::UUIDFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(agent_->UpdateChannel(), "production");
  EXPECT_EQ(agent_->UpdatesURL(), "https://updates.quorvel.io");
  ASSERT_NE(agent_->Registry(), nullptr);
  EXPECT_TRUE(agent_->Registry()->Components().empty());
  // The resource-control notice is reported at every start.
  EXPECT_EQ(ReportsOf("quorvel-agent").size(), 1u);
}

TEST_F(AgentTest, ALoggerThatCannotBeReplacedFailsWithTheErrorOnStandardOutput) {
  // A file where the log directory should be: the logger cannot be made.
  ASSERT_TRUE(base::MakeDirs(base::Dir(paths::LogDir())));
  ASSERT_TRUE(base::WriteFileAtomic(paths::LogDir(), "not a directory"));
  auto a = agent::Agent::New(ConfigPath(), "1.2.3", "b-7", true, false, true, opts_);
  ASSERT_TRUE(a);
  ::testing::internal::CaptureStdout();
  auto st = (*a)->Initialize();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(logger::Global(), nullptr);
  EXPECT_NE(out.find("cannot replace the process logger"), std::string::npos) << out;
  EXPECT_NE(out.find(paths::LogDir()), std::string::npos) << out;
}

TEST_F(AgentTest, InitializeRefusesAPlainHTTPUpdatesAddress) {
  ::setenv("QUORVEL_UPDATES_URL", "http://example.test/", 1);
  auto a = agent::Agent::New(ConfigPath(), "1.2.3", "b-7", true, false, true, opts_);
  ASSERT_TRUE(a);
  auto st = (*a)->Initialize();
  ::unsetenv("QUORVEL_UPDATES_URL");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("plain HTTP"), std::string::npos);
  EXPECT_FALSE(base::FileExists(paths::UUIDFile()));
}

TEST_F(AgentTest, SyncStateRecordsEachOutcomeInTheStateFile) {
  Init();
  const std::string uuid = agent_->AgentUUID();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);

  // A failure without an earlier record: fallback mode, no tenant key.
  appliance_->script = {Failure()};
  EXPECT_FALSE(agent_->SyncState(ctx));
  EXPECT_EQ(Read(paths::StateFile()), R"({"uuid":")" + uuid + R"(","report_mode":"fallback"})");
  EXPECT_EQ(agent_->ServerConfig(), nullptr);

  // A success: the tenant and the normal mode, the configuration held. The
  // file is replaced, never rewritten in place: a reader holding the old
  // file (here a second link to it) still sees the old record whole.
  const std::string old_link = root_ + "/old-state";
  ASSERT_EQ(::link(paths::StateFile().c_str(), old_link.c_str()), 0);
  ASSERT_TRUE(agent_->SyncState(ctx));
  EXPECT_EQ(Read(old_link), R"({"uuid":")" + uuid + R"(","report_mode":"fallback"})");
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"tenant_uuid", "tenant-1"}, {"report_mode", "normal"}}));
  struct stat sb {};
  ASSERT_EQ(::stat(paths::StateFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_NE(agent_->ServerConfig(), nullptr);

  // A failure after it keeps the tenant and the held configuration.
  appliance_->script = {Failure()};
  EXPECT_FALSE(agent_->SyncState(ctx));
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"tenant_uuid", "tenant-1"}, {"report_mode", "fallback"}}));
  ASSERT_NE(agent_->ServerConfig(), nullptr);
  EXPECT_EQ(agent_->ServerConfig()->tenant_uuid, "tenant-1");

  // A record of another agent UUID does not pass its tenant on.
  ASSERT_TRUE(base::WriteFileAtomic(paths::StateFile(), R"({"uuid":"other","tenant_uuid":"t-9","report_mode":"normal"})"));
  appliance_->script = {Failure()};
  EXPECT_FALSE(agent_->SyncState(ctx));
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"report_mode", "fallback"}}));

  // An unreadable record counts as none.
  ASSERT_TRUE(base::WriteFileAtomic(paths::StateFile(), "not json"));
  appliance_->script = {Failure()};
  EXPECT_FALSE(agent_->SyncState(ctx));
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"report_mode", "fallback"}}));
  cancel();
}

TEST_F(AgentTest, SyncStateSucceedsWhenTheStateFileCannotBeWritten) {
  Init();
  fs::remove_all(paths::RunDir());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(agent_->SyncState(ctx));
  EXPECT_FALSE(base::FileExists(paths::StateFile()));
  cancel();
}

TEST_F(AgentTest, TunnelRefreshRaisedDuringAFetchIsNotLost) {
  Init();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  agent_->RequestTunnelRefresh();

  // A failed fetch leaves the request in place.
  appliance_->script = {Failure()};
  EXPECT_FALSE(agent_->SyncState(ctx));
  EXPECT_TRUE(agent_->TunnelRefreshPending());

  // A request raised while a fetch is under way survives that fetch.
  {
    std::lock_guard lk(appliance_->mu);
    appliance_->during_fetch = [this](int n) {
      if (n == 2) agent_->RequestTunnelRefresh();
    };
  }
  ASSERT_TRUE(agent_->SyncState(ctx));
  EXPECT_TRUE(agent_->TunnelRefreshPending());
  // The next fetch carries it and clears it.
  ASSERT_TRUE(agent_->SyncState(ctx));
  EXPECT_FALSE(agent_->TunnelRefreshPending());
  ASSERT_TRUE(agent_->SyncState(ctx));
  EXPECT_EQ(appliance_->Markers(), (std::vector<bool>{true, true, true, false}));
  cancel();
}

TEST_F(AgentTest, TunnelTokenGoesOnOnlyInTheStatesThatTakeIt) {
  std::vector<std::string> sent;
  std::mutex mu;
  opts_.hooks.send_tunnel_token = [&](agent::Agent&, const std::string& token) {
    std::lock_guard lk(mu);
    sent.push_back(token);
  };
  Init();
  auto cfg = ConfigWithTenant("t");
  cfg.tunnel_token = "tok";
  appliance_->default_answer = cfg;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  struct Case {
    const char* state;
    bool sends;
  } cases[] = {{"connected", true}, {"reconnecting", true}, {"throttled", true}, {"cooldown", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    {
      std::lock_guard lk(mu);
      sent.clear();
    }
    agent_->SetTunnelState(c.state);
    ASSERT_TRUE(agent_->SyncState(ctx));
    std::lock_guard lk(mu);
    EXPECT_EQ(sent, c.sends ? std::vector<std::string>{"tok"} : std::vector<std::string>{});
  }
  cancel();
}

TEST_F(AgentTest, StateSyncLoopReportsEveryFifthConsecutiveFailure) {
  opts_.state_sync_period = 1ms;
  // The run's first sync, then the loop: 6 failures, a success, 15 failures.
  for (int i = 0; i < 7; ++i) appliance_->script.push_back(Failure());
  appliance_->script.push_back(ConfigWithTenant("t"));
  for (int i = 0; i < 15; ++i) appliance_->script.push_back(Failure());
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Fetches() >= 26; }));
  StopRun();
  auto reports = ReportsOf(agent::kComponentStateSync);
  std::vector<std::string> counts;
  for (auto& r : reports) {
    counts.push_back(r[sentry::kTagFailureCount]);
    EXPECT_EQ(r[sentry::kTagStep], "sync_state");
    EXPECT_EQ(r[agent::kTagReachability], agent::kUnreachable);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"5", "5", "10", "15"}));
  EXPECT_EQ(appliance_->pings.load(), 4);
  EXPECT_TRUE(run_result_);
}

TEST_F(AgentTest, ReconcileLoopReportsOnlyTheFifthConsecutiveOverrun) {
  auto slow = std::make_shared<SlowComponent>();
  opts_.hooks.create_components = [&](agent::Agent&, agent::ComponentRegistry& reg, const agent::ComponentConfig&) {
    reg.Register(slow);
  };
  opts_.reconcile_period = 1ms;
  opts_.reconcile_timeout = 3ms;
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return slow->calls.load() >= 13; }));
  StopRun();
  auto reports = ReportsOf(agent::kComponentReconcile);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0][sentry::kTagFailureCount], "5");
  EXPECT_EQ(reports[0][sentry::kTagStep], "reconcile_components");
  // The full stop stops every component.
  EXPECT_EQ(slow->stops.load(), 1);
}

TEST_F(AgentTest, ALoopThatThrowsEndsAloneWhileTheOthersGoOn) {
  std::atomic<int> passes{0};
  opts_.hooks.connection_status_pass = [&](agent::Agent&, const base::Context&) {
    passes++;
    throw std::runtime_error("connection status pass broke");
  };
  opts_.state_sync_period = 2ms;
  opts_.connection_status_period = 1ms;
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return passes.load() >= 1; }));
  const int fetches = appliance_->Fetches();
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Fetches() >= fetches + 5; }));
  EXPECT_EQ(passes.load(), 1);
  StopRun();
  EXPECT_TRUE(run_result_);
}

TEST_F(AgentTest, SyncNowRaisedTwiceDuringASyncLeadsToOneMoreSync) {
  opts_.state_sync_period = 1h;
  Init();
  {
    std::lock_guard lk(appliance_->mu);
    appliance_->during_fetch = [this](int n) {
      if (n == 2) {
        agent_->RequestSync();
        agent_->RequestSync();
      }
    };
  }
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Fetches() == 1; }));
  std::this_thread::sleep_for(20ms);  // the loop is waiting now
  agent_->RequestSync();
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Fetches() >= 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(appliance_->Fetches(), 3);
  StopRun();
}

TEST_F(AgentTest, CancellingDuringTheStartDelayEndsTheRunAtOnce) {
  opts_.start_delay_unit = 1h;
  int drawn_max = -1;
  opts_.draw_start_delay = [&](int max) {
    drawn_max = max;
    return max;
  };
  Init(/*debug=*/false);
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(agent_->VersionFilePath()); }));
  EXPECT_EQ(Read(agent_->VersionFilePath()), "1.2.3 (b-7)\n");
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  StopRun();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(run_result_);
  EXPECT_EQ(drawn_max, 14);
  EXPECT_EQ(appliance_->Fetches(), 0);
}

TEST_F(AgentTest, FullStopClosesEverythingAndRemovesTheUUIDFile) {
  std::vector<std::string> order;
  std::mutex mu;
  auto ws = std::make_shared<FakeService>("websocket", &order, &mu);
  auto router = std::make_shared<FakeService>("router", &order, &mu);
  auto pipe = std::make_shared<FakeService>("pipe", &order, &mu);
  opts_.hooks.setup_communications = [&](agent::Agent& a) {
    a.SetCommunications(ws, router, pipe);
    return base::Ok();
  };
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Fetches() >= 1; }));
  StopRun();
  EXPECT_EQ(order, (std::vector<std::string>{"websocket", "router", "pipe"}));
  EXPECT_FALSE(base::FileExists(paths::UUIDFile()));
  // Removing it again logs nothing and does not fail.
  agent_->RemoveUUIDFile();
}

TEST_F(AgentTest, StopWithoutComponentsIsBoundedAndLeavesTheUUIDFile) {
  auto ws = std::make_shared<FakeService>("websocket");
  ws->hold = true;
  auto slow = std::make_shared<SlowComponent>();
  opts_.hooks.setup_communications = [&](agent::Agent& a) {
    a.SetCommunications(ws, nullptr, nullptr);
    return base::Ok();
  };
  opts_.hooks.create_components = [&](agent::Agent&, agent::ComponentRegistry& reg, const agent::ComponentConfig&) {
    reg.Register(slow);
  };
  opts_.stop_without_components_timeout = 100ms;
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Fetches() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  agent_->StopWithoutComponents();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  run_.join();  // the loops ended before the hanging close
  auto reports = ReportsOf("quorvel-agent");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()[sentry::kTagStep], "stop_without_components");
  EXPECT_TRUE(base::FileExists(paths::UUIDFile()));
  EXPECT_EQ(slow->stops.load(), 0);
  // The stop task still owns the agent: dropping ours is safe.
  std::weak_ptr<agent::Agent> weak = agent_;
  agent_.reset();
  EXPECT_FALSE(weak.expired());
  ws->release.Raise();
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(ws->closed.load());
}

// A heartbeat that records its start and stop.
class FakeHeartbeat final : public agent::Heartbeat {
 public:
  void Start() override { started = true; }
  void Stop() override { stopped = true; }
  void Nudge() override {}
  std::atomic<bool> started{false}, stopped{false};
};

TEST_F(AgentTest, AStopDuringTheFirstSyncLeavesNothingStartedBehind) {
  auto hb = std::make_shared<FakeHeartbeat>();
  opts_.hooks.make_heartbeat = [&](agent::Agent&) { return hb; };
  appliance_->fetch_delay = 1h;  // the first fetch lasts until the stop cancels it
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Fetches() == 1; }));
  StopRun();
  EXPECT_TRUE(run_result_);
  // Whatever the run's bring-up started, the stop has stopped.
  EXPECT_FALSE(hb->started.load() && !hb->stopped.load());
  EXPECT_FALSE(hb->started.load());
}

TEST_F(AgentTest, RestartRequestClosesOnce) {
  Init();
  EXPECT_FALSE(agent_->RestartRequested().Done());
  agent_->RequestRestart();
  agent_->RequestRestart();
  EXPECT_TRUE(agent_->RestartRequested().Done());
}

// Lines that the supervision code logs through the adapter name the
// supervision code's call site, not the adapter's.
TEST(ProcessLoggerTest, DebugLinesNameTheCallersSourceLine) {
  char path[] = "/tmp/agent_log_test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  logger::Config cfg;
  cfg.debug_mode = true;
  cfg.echo_fd = fd;
  auto made = logger::New(cfg);
  ASSERT_TRUE(made);
  logger::SetGlobal(*made);
  agent::ProcessLogger adapter;
  procrun::Logger& log = adapter;
  const int line = __LINE__ + 1;
  log.Debugf("formatted {}", 1);
  log.Debug("plain");
  logger::SetGlobal(nullptr);
  ::close(fd);
  auto text = base::ReadFile(path);
  ::unlink(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fmt::format("agent/agent_test.cpp:{}: formatted 1", line)), std::string::npos) << *text;
  EXPECT_NE(text->find(fmt::format("agent/agent_test.cpp:{}: plain", line + 1)), std::string::npos) << *text;
  EXPECT_EQ(text->find("logging.h"), std::string::npos) << *text;
}

TEST(ProcessLoggerTest, NoDebugArgumentIsFormattedOutsideDebugMode) {
  logger::Config cfg;
  cfg.echo_fd = -1;
  auto made = logger::New(cfg);
  ASSERT_TRUE(made);
  logger::SetGlobal(*made);
  agent::ProcessLogger adapter;
  procrun::Logger& log = adapter;
  EXPECT_FALSE(log.DebugEnabled());
  logger::SetGlobal(nullptr);
  EXPECT_FALSE(log.DebugEnabled());
}

}  // namespace
