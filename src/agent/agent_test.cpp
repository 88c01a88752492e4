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
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/logging.h"
#include "agent/settings.h"
#include "procrun/runner.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "websocket/component_action.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTenant[] = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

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
  base::Result<models::ServerConfig> default_answer = ConfigWithTenant(kTenant);
  std::function<void(int fetch_number)> during_fetch;     // guarded by mu
  std::chrono::milliseconds fetch_delay{0};
  std::atomic<bool> reachable{false};
  std::atomic<int> pings{0};
  int fetches = 0;             // guarded by mu
  std::vector<bool> markers;   // guarded by mu
  std::vector<std::string> uuids;  // guarded by mu
};

base::Result<models::ServerConfig> Failure() { return base::Fail("HTTP 503: unavailable"); }

// Records what happened, in order, across the stand-ins of one test.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// A component that records its actions; its reconcile waits for its context
// from the second call on when `slow` is set.
class FakeComponent : public agent::Component {
 public:
  explicit FakeComponent(std::string name = "slow", Journal* journal = nullptr, bool slow = true)
      : name_(std::move(name)), journal_(journal), slow_(slow) {}
  std::string Name() const override { return name_; }
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig>) override {
    if (calls++ > 0 && slow_) ctx.Wait();
    return base::Ok();
  }
  bool Running() override { return !process_stopped.load(); }
  bool CanSafelyRestart(const base::Context&) override { return true; }
  std::optional<procrun::CgroupStats> CgroupStats() override { return std::nullopt; }
  agent::ComponentStatus Status() override {
    agent::ComponentStatus s;
    s.name = name_;
    return s;
  }
  void Stop() override {
    stops++;
    Note("stop");
  }
  base::Status StartProcess() override {
    Note("start");
    return base::Ok();
  }
  void StopProcess(const std::string& reason) override {
    process_stopped = true;
    Note("stop-process: " + reason);
  }
  base::Status Restart(const std::string& reason) override {
    Note("restart: " + reason);
    return base::Fail("restart refused");
  }
  base::Status CheckUpdate(const base::Context& ctx) override {
    auto deadline = ctx.Deadline();
    Note(deadline ? "check-update with a deadline" : "check-update");
    return base::Ok();
  }
  std::atomic<int> calls{0};
  std::atomic<int> stops{0};
  std::atomic<bool> process_stopped{false};

 private:
  void Note(const std::string& what) {
    if (journal_) journal_->Add(name_ + " " + what);
  }
  std::string name_;
  Journal* journal_;
  bool slow_;
};
using SlowComponent = FakeComponent;

// Creates the given components by kind; a kind without one fails.
class FakeComponentFactory final : public agent::ComponentFactory {
 public:
  base::Result<std::shared_ptr<agent::Component>> Create(std::string_view kind,
                                                         const agent::ComponentConfig& config) override {
    kinds.emplace_back(kind);
    configs.push_back(config);
    auto it = made.find(std::string(kind));
    if (it == made.end()) return base::Fail(fmt::format("no {} in this test", kind));
    return it->second;
  }
  std::map<std::string, std::shared_ptr<agent::Component>> made;
  std::vector<std::string> kinds;
  std::vector<agent::ComponentConfig> configs;
};

// A WebSocket link that records what the agent asks of it; its Close can be
// held or made to fail.
class FakeWebSocket final : public agent::WebSocketLink {
 public:
  explicit FakeWebSocket(Journal* journal = nullptr) : journal_(journal) {}
  base::Status ConnectWithRetry() override {
    connects++;
    return base::Ok();
  }
  bool IsConnected() const override { return true; }
  base::Status Send(std::string) override { return base::Ok(); }
  bool TakeWakeUp() override { return false; }
  std::optional<models::WebSocketConnectionStats> Statistics() const override {
    models::WebSocketConnectionStats s;
    s.connected = true;
    s.total_connections = 3;
    return s;
  }
  void EnableRouting(std::shared_ptr<agent::MessageRouter> r) override {
    std::lock_guard lk(mu);
    routed_to = std::move(r);
  }
  void SetComponentActionHandler(std::shared_ptr<websocket::ComponentActionHandler> h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
  }
  void SetAgentRestartHandler(std::function<void()> r) override {
    std::lock_guard lk(mu);
    restart = std::move(r);
  }
  base::Status Close() override {
    if (hold) release.Wait(base::Context::Background(), 10s);
    if (journal_) journal_->Add("websocket close");
    closed = true;
    if (fail_close) return base::Fail("close failed");
    return base::Ok();
  }
  std::mutex mu;
  std::shared_ptr<agent::MessageRouter> routed_to;                 // guarded by mu
  std::shared_ptr<websocket::ComponentActionHandler> handler;      // guarded by mu
  std::function<void()> restart;                                   // guarded by mu
  std::atomic<int> connects{0};
  bool hold = false;
  bool fail_close = false;
  base::Signal release;
  std::atomic<bool> closed{false};

 private:
  Journal* journal_;
};

class FakeRouter final : public agent::MessageRouter {
 public:
  explicit FakeRouter(Journal* journal = nullptr) : journal_(journal) {}
  base::Status Start() override {
    started++;
    return base::Ok();
  }
  void FlushOutgoing() override { flushes++; }
  bool HasRoute(std::string_view) override { return false; }
  base::Status Route(std::string_view, std::string_view) override { return base::Ok(); }
  base::Status SendToComponent(std::string_view, std::string_view, base::RawJson) override { return base::Ok(); }
  models::IPCRouterStats Statistics() const override {
    models::IPCRouterStats s;
    s.messages_to_ws = 7;
    s.outgoing_queue_length = 2;
    return s;
  }
  void Stop() override {
    if (journal_) journal_->Add("router stop");
  }
  std::atomic<int> started{0}, flushes{0};

 private:
  Journal* journal_;
};

// A pipe server whose first `failures` starts fail.
class FakePipe final : public agent::PipeServer {
 public:
  explicit FakePipe(Journal* journal = nullptr) : journal_(journal) {}
  base::Result<ipc::HealthCheckResponse> HealthCheck(std::string_view, std::chrono::nanoseconds) override {
    return ipc::HealthCheckResponse{};
  }
  base::Status Start() override {
    if (fail_start) return base::Fail("address in use");
    return base::Ok();
  }
  base::Status SendToClient(std::string_view, std::string_view, base::RawJson) override { return base::Ok(); }
  base::Status Stop() override {
    if (journal_) journal_->Add("pipe stop");
    if (fail_stop) return base::Fail("stop failed");
    return base::Ok();
  }
  bool fail_start = false;
  bool fail_stop = false;

 private:
  Journal* journal_;
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  return testsupport::Eventually(pred, bound);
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
    // A real WebSocket link (no stand-in) dials a closed loopback port.
    ::setenv("QUORVEL_WS_URL", "wss://127.0.0.1:9", 1);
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

// An agent dropped without Stop (a failed start, a test) ends its WebSocket
// link with it: no dial task or link thread outlives it to log into a
// logger or use globals that are gone.
TEST_F(AgentTest, AnAgentDroppedWithoutStopLeavesNoLinkThreadBehind) {
  auto threads = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // A sanitizer's runtime starts a thread of its own with the first thread
  // a program makes: let it do so before the count is taken.
  std::thread([] {}).join();
  const int before = threads();
  Init();
  ASSERT_NE(agent_->WebSocket(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return threads() > before; }));
  agent_.reset();
  EXPECT_TRUE(WaitUntil([&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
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
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"tenant_uuid", kTenant}, {"report_mode", "normal"}}));
  struct stat sb {};
  ASSERT_EQ(::stat(paths::StateFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_NE(agent_->ServerConfig(), nullptr);

  // A failure after it keeps the tenant and the held configuration.
  appliance_->script = {Failure()};
  EXPECT_FALSE(agent_->SyncState(ctx));
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"tenant_uuid", kTenant}, {"report_mode", "fallback"}}));
  ASSERT_NE(agent_->ServerConfig(), nullptr);
  EXPECT_EQ(agent_->ServerConfig()->tenant_uuid, kTenant);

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

TEST_F(AgentTest, OnlyAUUIDIsStoredAsTheTenant) {
  Init();
  const std::string uuid = agent_->AgentUUID();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  struct Case {
    std::string tenant;
    bool stored;
  } cases[] = {
      {kTenant, true},
      {"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", true},
      {"", false},
      {"tenant-1", false},
      {std::string("{") + kTenant + "}", false},
      {"6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5g", false},
      {"6f1c2d3e4a5b-4c6d-8e9f-0a1b2c3d4e5f-", false},
      {std::string(2 << 20, 'a'), false},  // larger than the state file is ever read back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant.substr(0, 40));
    appliance_->script = {ConfigWithTenant(c.tenant)};
    ASSERT_TRUE(agent_->SyncState(ctx));
    EXPECT_LT(Read(paths::StateFile()).size(), 200u);
    const base::Json state = State();
    EXPECT_EQ(state.contains("tenant_uuid"), c.stored);
    if (c.stored) {
      EXPECT_EQ(state["tenant_uuid"], c.tenant);
    }
    // A failed sync after it carries over what was stored.
    appliance_->script = {Failure()};
    EXPECT_FALSE(agent_->SyncState(ctx));
    EXPECT_EQ(State().contains("tenant_uuid"), c.stored);
  }
  // A hand-edited record whose tenant is not a UUID passes nothing on.
  ASSERT_TRUE(base::WriteFileAtomic(paths::StateFile(),
                                    R"({"uuid":")" + uuid + R"(","tenant_uuid":"t-9","report_mode":"normal"})"));
  appliance_->script = {Failure()};
  EXPECT_FALSE(agent_->SyncState(ctx));
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"report_mode", "fallback"}}));
  cancel();
}

TEST_F(AgentTest, TheDebugConfigurationLineMasksTheApplianceAddressCredentials) {
  ASSERT_TRUE(base::WriteFileAtomic(
      ConfigPath(), R"({"api": "https://bob:s3cr3t-pw@127.0.0.1:9", "interval": 300, "key": "unit-key"})"));
  ::testing::internal::CaptureStdout();
  Init(/*debug=*/true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("configuration: api=https://xxxxx:xxxxx@127.0.0.1:9"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t-pw"), std::string::npos) << out;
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
  struct Notice final : agent::TunnelTokenNotice {
    void Send(const std::string& token) override {
      std::lock_guard lk(mu);
      sent.push_back(token);
    }
    std::mutex mu;
    std::vector<std::string> sent;
  };
  auto notice = std::make_shared<Notice>();
  opts_.pieces.tunnel_token = notice;
  auto& sent = notice->sent;
  auto& mu = notice->mu;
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
  auto factory = std::make_shared<FakeComponentFactory>();
  factory->made["reporter"] = slow;
  opts_.pieces.components = factory;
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
  struct Throwing final : agent::ConnectionStatusPass {
    void Run(const base::Context&) override {
      passes++;
      throw std::runtime_error("connection status pass broke");
    }
    std::atomic<int> passes{0};
  };
  auto pass = std::make_shared<Throwing>();
  opts_.pieces.connection_status = pass;
  auto& passes = pass->passes;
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

// A heartbeat that records its start and stop.
class FakeHeartbeat final : public agent::Heartbeat {
 public:
  explicit FakeHeartbeat(Journal* journal = nullptr) : journal_(journal) {}
  void Start() override { started = true; }
  void Stop() override {
    stopped = true;
    if (journal_) journal_->Add("heartbeat stop");
  }
  void Nudge() override { nudges++; }
  std::atomic<bool> started{false}, stopped{false};
  std::atomic<int> nudges{0};

 private:
  Journal* journal_;
};

// An agent composed of stand-ins for every communication piece, the
// heartbeat and two components, all writing into one journal.
class ComposedAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ws_ = std::make_shared<FakeWebSocket>(&journal_);
    router_ = std::make_shared<FakeRouter>(&journal_);
    hb_ = std::make_shared<FakeHeartbeat>(&journal_);
    factory_ = std::make_shared<FakeComponentFactory>();
    factory_->made["reporter"] = std::make_shared<FakeComponent>("reporter", &journal_, false);
    factory_->made["tunnels"] = std::make_shared<FakeComponent>("tunnels", &journal_, false);
    opts_.pieces.pipe_server = [this](const agent::PipeServerSettings& s) -> std::shared_ptr<agent::PipeServer> {
      pipe_settings_.push_back(s);
      auto pipe = std::make_shared<FakePipe>(&journal_);
      pipe->fail_start = static_cast<int>(pipe_settings_.size()) <= pipe_start_failures_;
      pipe->fail_stop = fail_pipe_stop_;
      pipes_.push_back(pipe);
      return pipe;
    };
    opts_.pieces.websocket = [this](const agent::WebSocketSettings& s) -> std::shared_ptr<agent::WebSocketLink> {
      ws_settings_ = s;
      return ws_;
    };
    opts_.pieces.router = [this](const agent::RouterSettings& s) -> std::shared_ptr<agent::MessageRouter> {
      router_settings_ = s;
      return router_;
    };
    opts_.pieces.heartbeat = hb_;
    opts_.pieces.components = factory_;
    opts_.pipe_start_retry_waits = {1ms, 1ms};
  }
  Journal journal_;
  std::shared_ptr<FakeWebSocket> ws_;
  std::shared_ptr<FakeRouter> router_;
  std::shared_ptr<FakeHeartbeat> hb_;
  std::shared_ptr<FakeComponentFactory> factory_;
  int pipe_start_failures_ = 0;
  bool fail_pipe_stop_ = false;
  std::vector<agent::PipeServerSettings> pipe_settings_;
  std::vector<std::shared_ptr<FakePipe>> pipes_;
  agent::WebSocketSettings ws_settings_;
  agent::RouterSettings router_settings_;
};

TEST_F(ComposedAgentTest, TheFullStopClosesTheLinkRouterAndPipeThenStopsComponentsThenTheHeartbeat) {
  fail_pipe_stop_ = true;  // a failing stop is warned and the stop goes on
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return hb_->started.load(); }));
  StopRun();
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"websocket close", "router stop", "pipe stop",
                                                          "reporter stop", "tunnels stop", "heartbeat stop"}));
  EXPECT_FALSE(base::FileExists(paths::UUIDFile()));
  // Removing it again logs nothing and does not fail.
  agent_->RemoveUUIDFile();
}

TEST_F(ComposedAgentTest, TheStopWithoutComponentsStopsTheHeartbeatFirstAndIgnoresCloseErrors) {
  ws_->fail_close = true;
  fail_pipe_stop_ = true;
  Init();
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return hb_->started.load(); }));
  agent_->StopWithoutComponents();
  run_.join();
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"heartbeat stop", "websocket close", "router stop", "pipe stop"}));
  EXPECT_TRUE(base::FileExists(paths::UUIDFile()));
  // Neither a time-out nor a close error was reported.
  for (const auto& r : ReportsOf("quorvel-agent")) EXPECT_NE(r.at(sentry::kTagStep), "stop_without_components");
}

TEST_F(ComposedAgentTest, TheWiringBuildsPipeRouterAndLinkAndBringsThemUp) {
  ::setenv("QUORVEL_WS_URL", "wss://ws.example.test/", 1);
  ::setenv("QUORVEL_IPC_REJECT_DUPLICATES", "no", 1);
  pipe_start_failures_ = 2;
  Init();
  ::unsetenv("QUORVEL_WS_URL");
  ::unsetenv("QUORVEL_IPC_REJECT_DUPLICATES");

  // The pipe server: three attempts, each a new server; the third stays.
  ASSERT_EQ(pipe_settings_.size(), 3u);
  EXPECT_EQ(pipe_settings_[0].socket_path, paths::RunDir() + "/quorvel-agent.sock");
  EXPECT_EQ(pipe_settings_[0].agent_version, "1.2.3");
  EXPECT_FALSE(pipe_settings_[0].reject_duplicate_registrations);
  EXPECT_EQ(agent_->Pipe(), pipes_[2]);
  EXPECT_EQ(agent_->PipeHealthChecker(), pipes_[2]);

  // The link: the agent's address on the WebSocket base, its user agent and
  // the agent key as the same bearer credential as the REST calls'.
  EXPECT_EQ(ws_settings_.url, "wss://ws.example.test/ws/agent/" + agent_->AgentUUID());
  ASSERT_EQ(ws_settings_.headers.size(), 2u);
  EXPECT_EQ(ws_settings_.headers[0], (std::pair<std::string, std::string>{"User-Agent", "fake"}));
  EXPECT_EQ(ws_settings_.headers[1], (std::pair<std::string, std::string>{"Authorization", "Bearer unit-key"}));
  EXPECT_EQ(ws_settings_.collector, agent_->MetricsCollector());
  EXPECT_TRUE(WaitUntil([&] { return ws_->connects.load() == 1; }));

  // The router: between that pipe and that link; once started, the link routes to it.
  EXPECT_EQ(router_settings_.pipe_server, pipes_[2]);
  EXPECT_EQ(router_settings_.websocket, ws_);
  EXPECT_EQ(router_settings_.agent_uuid, agent_->AgentUUID());
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(ws_->mu);
    return ws_->routed_to == router_;
  }));
  EXPECT_EQ(router_->started.load(), 1);
  // Every connection flushes what the router held for the appliance.
  ws_settings_.on_connect();
  EXPECT_EQ(router_->flushes.load(), 1);

  // The statistics the heartbeat reports come from the link and the router.
  ASSERT_TRUE(agent_->WebSocketStats());
  EXPECT_EQ(agent_->WebSocketStats()->total_connections, 3u);
  ASSERT_TRUE(agent_->RouterStats());
  EXPECT_EQ(agent_->RouterStats()->messages_to_ws, 7u);
  EXPECT_EQ(agent_->RouterStats()->outgoing_queue_length, 2);
}

TEST_F(ComposedAgentTest, APipeServerThatNeverStartsLeavesNoPipeAndNoRouter) {
  pipe_start_failures_ = 3;
  Init();
  EXPECT_EQ(pipe_settings_.size(), 3u);
  EXPECT_EQ(agent_->Pipe(), nullptr);
  EXPECT_EQ(agent_->PipeHealthChecker(), nullptr);
  EXPECT_EQ(agent_->Router(), nullptr);
  EXPECT_FALSE(agent_->RouterStats());
  // The link is there all the same, and the failure was reported.
  EXPECT_EQ(agent_->WebSocket(), ws_);
  bool reported = false;
  for (const auto& r : ReportsOf("quorvel-agent")) reported |= r.at(sentry::kTagStep) == "setup_ipc_server";
  EXPECT_TRUE(reported);
  // The components' accessor finds no health checker.
  ASSERT_FALSE(factory_->configs.empty());
  EXPECT_EQ(factory_->configs[0].get_health_checker(), nullptr);
}

TEST_F(ComposedAgentTest, ComponentsAreCreatedInOrderAndAFailedKindIsLeftOut) {
  Init();
  EXPECT_EQ(factory_->kinds,
            (std::vector<std::string>{"monitoring", "reporter", "tunnels", "actions", "observability"}));
  std::vector<std::string> names;
  for (const auto& c : agent_->Registry()->Components()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"reporter", "tunnels"}));
  std::vector<std::string> failed;
  for (const auto& r : ReportsOf("quorvel-agent")) {
    if (r.at(sentry::kTagStep) == "create_component") failed.push_back(r.at("component_kind"));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"monitoring", "actions", "observability"}));
  const auto& cc = factory_->configs[0];
  EXPECT_EQ(cc.agent_uuid, agent_->AgentUUID());
  EXPECT_EQ(cc.ipc_socket, paths::RunDir() + "/quorvel-agent.sock");
  EXPECT_EQ(cc.get_health_checker(), agent_->Pipe());
}

TEST_F(ComposedAgentTest, TheRegistryCarriesOutTheLinksComponentActions) {
  Init();
  std::shared_ptr<websocket::ComponentActionHandler> handler;
  std::function<void()> restart;
  {
    std::lock_guard lk(ws_->mu);
    handler = ws_->handler;
    restart = ws_->restart;
  }
  ASSERT_EQ(handler, agent_->RegistryPtr());
  struct Case {
    const char* component;
    const char* action;
    bool ok;
    const char* entry;  // what reached the component, "" for nothing
  } cases[] = {
      {"tunnels", "start", true, "tunnels start"},
      {"quorvel-tunnels", "stop", true, "tunnels stop-process: component action from the appliance (request r-1)"},
      {"quorvel-reporter", "restart", false, "reporter restart: component action from the appliance (request r-1)"},
      {"reporter", "check_update", true, "reporter check-update with a deadline"},
      {"reporter", "Start", false, ""},
      {"quorvel-", "start", false, ""},
      {"agent", "stop", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.component) + " " + c.action);
    const auto before = journal_.Entries().size();
    models::ComponentActionMessage m;
    m.component = c.component;
    m.action = c.action;
    m.request_id = "r-1";
    EXPECT_EQ(static_cast<bool>(handler->HandleComponentAction(m)), c.ok);
    auto after = journal_.Entries();
    if (*c.entry == '\0') {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), c.entry);
    }
  }
  // A hostile name is quoted and cut in the error text.
  models::ComponentActionMessage m;
  m.component = std::string(1000, 'x') + "\n";
  m.action = "start";
  auto st = handler->HandleComponentAction(m);
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().message().size(), 200u);
  EXPECT_EQ(st.error().message().find('\n'), std::string::npos);

  // The appliance's agent-restart action asks the process to restart.
  ASSERT_TRUE(restart);
  EXPECT_FALSE(agent_->RestartRequested().Done());
  restart();
  EXPECT_TRUE(agent_->RestartRequested().Done());
}

TEST_F(ComposedAgentTest, WithoutTheCommunicationPiecesTheAgentGoesOnAlone) {
  // A factory that makes nothing: the piece is not part of this build.
  opts_.pieces.pipe_server = [](const agent::PipeServerSettings&) { return std::shared_ptr<agent::PipeServer>(); };
  opts_.pieces.websocket = nullptr;
  opts_.pieces.router = nullptr;
  Init();
  EXPECT_EQ(agent_->Pipe(), nullptr);
  EXPECT_EQ(agent_->Router(), nullptr);
  // The WebSocket link is part of this build: the real one, dialling a
  // closed loopback port.
  ASSERT_NE(agent_->WebSocket(), nullptr);
  EXPECT_FALSE(agent_->WebSocket()->IsConnected());
  ASSERT_TRUE(agent_->WebSocketStats());
  EXPECT_FALSE(agent_->WebSocketStats()->connected);
  StartRun();
  ASSERT_TRUE(WaitUntil([&] { return hb_->started.load(); }));
  StopRun();
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"reporter stop", "tunnels stop", "heartbeat stop"}));
}

TEST_F(ComposedAgentTest, TheRealPipeServerListensAtThePipePath) {
  opts_.pieces.pipe_server = nullptr;
  Init();
  ASSERT_NE(agent_->Pipe(), nullptr);
  EXPECT_TRUE(fs::is_socket(agent::PipePath()));
  auto health = agent_->Pipe()->HealthCheck("quorvel-actions", 10ms);
  ASSERT_FALSE(health);
  EXPECT_NE(health.error().message().find("not connected"), std::string::npos) << health.error().message();
  EXPECT_TRUE(agent_->Pipe()->Stop());
  EXPECT_FALSE(fs::exists(agent::PipePath()));
}

TEST_F(AgentTest, StopWithoutComponentsIsBoundedAndLeavesTheUUIDFile) {
  auto ws = std::make_shared<FakeWebSocket>();
  ws->hold = true;
  auto slow = std::make_shared<SlowComponent>();
  auto factory = std::make_shared<FakeComponentFactory>();
  factory->made["reporter"] = slow;
  opts_.pieces.websocket = [&](const agent::WebSocketSettings&) { return ws; };
  opts_.pieces.components = factory;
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

TEST_F(AgentTest, AStopDuringTheFirstSyncLeavesNothingStartedBehind) {
  auto hb = std::make_shared<FakeHeartbeat>();
  opts_.pieces.heartbeat = hb;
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
