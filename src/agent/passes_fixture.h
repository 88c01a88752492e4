#pragma once
// The agent composed of stand-ins for the link, the pipe, the router, the
// gateway and the reporter, as the reporting loop and the tunnel
// supervision tests use it: every message the agent sends a component is
// recorded, wake-ups and the link's state are the test's to set.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/file.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "procrun/runner.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent::testing {

using namespace std::chrono_literals;

// One message the agent sent a component.
struct Sent {
  std::string component, type, data;
  // True for a message sent through RecordingRouter, false for one sent directly through
  // RecordingPipe.
  bool via_router = true;
};

// Readers get copies, so a test can go through the messages while the agent keeps sending.
class SentLog {
 public:
  void Add(Sent s) {
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(s));
  }
  std::vector<Sent> All() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<Sent> OfType(std::string_view type) const {
    std::vector<Sent> out;
    // The lock is taken inside All(). Locking mu_ here as well would deadlock, since std::mutex is
    // not recursive.
    for (auto& s : All()) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// Hands out whatever configuration the test last set. Changing fail directly requires holding mu,
// because a fetch may be running on an agent thread.
class ScriptedAppliance final : public ApplianceAPI {
 public:
  base::Result<models::ServerConfig> FetchServerConfig(const base::Context&, const std::string&, bool marker) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so Fetches() counts failed fetches too.
    markers.push_back(marker);
    if (fail) return base::Fail("HTTP 503: unavailable");
    return config;
  }
  base::Status PostAgentStatus(const base::Context&, const std::string&, const models::AgentStatusPayload&) override {
    return base::Ok();
  }
  bool Ping(const base::Context&) override { return false; }
  std::string UserAgent() const override { return "test"; }
  std::vector<bool> Markers() {
    std::lock_guard lk(mu);
    return markers;
  }
  int Fetches() {
    std::lock_guard lk(mu);
    return static_cast<int>(markers.size());
  }
  // Takes effect at the next fetch; a configuration already returned is a copy and does not
  // change.
  void Set(models::ServerConfig c) {
    std::lock_guard lk(mu);
    config = std::move(c);
  }

  std::mutex mu;
  models::ServerConfig config;  // guarded by mu
  bool fail = false;            // guarded by mu
  std::vector<bool> markers;    // guarded by mu
};

// A link that is up from the start and accepts every message without recording it. Tests set
// connected and wake directly.
class StubLink final : public WebSocketLink {
 public:
  base::Status ConnectWithRetry() override { return base::Ok(); }
  bool IsConnected() const override { return connected; }
  base::Status Send(std::string) override { return base::Ok(); }
  // The exchange reads and clears in one step, so one wake-up is taken once. Several set before a
  // take count as one.
  bool TakeWakeUp() override { return wake.exchange(false); }
  std::optional<models::WebSocketConnectionStats> Statistics() const override { return std::nullopt; }
  void EnableRouting(std::shared_ptr<MessageRouter>) override {}
  void SetComponentActionHandler(std::shared_ptr<websocket::ComponentActionHandler>) override {}
  void SetAgentRestartHandler(std::function<void()>) override {}
  base::Status Close() override { return base::Ok(); }
  std::atomic<bool> connected{true};
  std::atomic<bool> wake{false};
};

// Logs each message instead of delivering it, with no queue behind it.
class RecordingRouter final : public MessageRouter {
 public:
  explicit RecordingRouter(SentLog* log) : log_(log) {}
  base::Status Start() override { return base::Ok(); }
  void FlushOutgoing() override {}
  base::Status SendToComponent(std::string_view component, std::string_view type, base::RawJson data) override {
    // Checked before logging, so a refused message leaves no entry in the log.
    if (fail) return base::Fail("component not connected");
    log_->Add({std::string(component), std::string(type), data.text(), true});
    return base::Ok();
  }
  models::IPCRouterStats Statistics() const override { return {}; }
  void Stop() override {}
  bool HasRoute(std::string_view) override { return false; }
  base::Status Route(std::string_view, std::string_view) override { return base::Ok(); }
  std::atomic<bool> fail{false};

 private:
  // Not owned: the log has to outlive the router. PassesTest declares sent_ ahead of router_ and
  // pipe_ for that reason.
  SentLog* log_;
};

// Records direct sends to a component. Its health check succeeds at once with a default response,
// whatever component is asked about.
class RecordingPipe final : public PipeServer {
 public:
  explicit RecordingPipe(SentLog* log) : log_(log) {}
  base::Result<ipc::HealthCheckResponse> HealthCheck(std::string_view, std::chrono::nanoseconds) override {
    return ipc::HealthCheckResponse{};
  }
  base::Status Start() override { return base::Ok(); }
  base::Status SendToClient(std::string_view component, std::string_view type, base::RawJson data) override {
    log_->Add({std::string(component), std::string(type), data.text(), false});
    return base::Ok();
  }
  base::Status Stop() override { return base::Ok(); }

 private:
  SentLog* log_;
};

// Answers the gateway poll: a wake-up at the `wake_at`-th check (0: never).
class StubGateway final : public GatewayClient {
 public:
  // The incremented count is kept in n, so the decision uses this call's own number even if
  // another check comes in between. With wake_at at 3, checks 1 and 2 answer false, and check 3
  // and those after it answer true. The UUID is recorded before the failure check, so failed polls
  // show up too.
  base::Result<bool> CheckWakeUp(const base::Context&, const std::string& uuid) override {
    const int n = ++checks;
    {
      std::lock_guard lk(mu);
      uuids.push_back(uuid);
    }
    if (fail.load()) return base::Fail("gateway unavailable");
    return wake_at.load() > 0 && n >= wake_at.load();
  }
  std::atomic<int> checks{0};
  std::atomic<int> wake_at{0};
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::string> uuids;
};

// The reporter component: counts how often a pass looked at it.
class StubReporter final : public Component {
 public:
  std::string Name() const override { return "reporter"; }
  base::Status Reconcile(const base::Context&, std::shared_ptr<const models::ServerConfig>) override {
    return base::Ok();
  }
  bool Running() override {
    // Only Running() counts as a look; Status() reads the same flag without raising the number.
    ++looks;
    return running.load();
  }
  void Stop() override {}
  base::Status StartProcess() override { return base::Ok(); }
  void StopProcess(const std::string&) override {}
  base::Status Restart(const std::string&) override { return base::Ok(); }
  base::Status CheckUpdate(const base::Context&) override { return base::Ok(); }
  bool CanSafelyRestart(const base::Context&) override { return true; }
  std::optional<procrun::CgroupStats> CgroupStats() override { return std::nullopt; }
  ComponentStatus Status() override {
    ComponentStatus s;
    s.name = Name();
    s.running = running.load();
    return s;
  }
  std::atomic<int> looks{0};
  std::atomic<bool> running{true};
};

// Returns the one shared reporter for its kind. Any other kind yields a null component as a
// success, not an error.
class ReporterFactory final : public ComponentFactory {
 public:
  explicit ReporterFactory(std::shared_ptr<StubReporter> r) : reporter_(std::move(r)) {}
  base::Result<std::shared_ptr<Component>> Create(std::string_view kind, const ComponentConfig&) override {
    if (kind == "reporter") return std::shared_ptr<Component>(reporter_);
    return std::shared_ptr<Component>();
  }

 private:
  std::shared_ptr<StubReporter> reporter_;
};

// Waits for a condition that an agent thread brings about, by default for up to 10 seconds.
inline bool Within(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  return testsupport::Eventually(pred, bound);
}

class PassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    // The roots are set before the first call into paths below, so the configuration is written
    // under the temporary directory.
    env_.Set("QUORVEL_DATA_ROOT", root_ + "/data");
    env_.Set("QUORVEL_INSTALL_ROOT", root_ + "/install");
    env_.Set("QUORVEL_SYSFS_ROOT", QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev");
    // Removes values inherited from the shell that runs the tests, which could otherwise change
    // the agent's behaviour.
    for (const char* v : {"QUORVEL_UPDATES_URL", "QUORVEL_UPDATE_CHANNEL", "QUORVEL_VESK_POLL", "QUORVEL_CONFIG"}) {
      env_.Unset(v);
    }
    ASSERT_TRUE(base::MakeDirs(paths::ConfigDir()));
    ASSERT_TRUE(base::WriteFileAtomic(paths::ConfigDir() + "/config.json",
                                      R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "unit-key"})"));
    opts_.appliance = appliance_;
    // May be called on an agent thread, hence the lock. It captures the fixture, so the agent must
    // be gone before reports_ is.
    opts_.report_error = [this](const base::Error& err, const sentry::Tags& tags) {
      std::lock_guard lk(reports_mu_);
      reports_.push_back({err.message(), tags});
    };
    opts_.pieces.pipe_server = [this](const PipeServerSettings&) { return pipe_; };
    opts_.pieces.router = [this](const RouterSettings&) { return router_; };
    opts_.pieces.components = std::make_shared<ReporterFactory>(reporter_);
    // No WebSocket link unless a test asks for the stand-in one.
    opts_.pieces.websocket = [](const WebSocketSettings&) { return std::shared_ptr<WebSocketLink>(); };
    // The loops and the heartbeat stay out of the way unless a test wants them.
    opts_.state_sync_period = 1h;
    opts_.reconcile_period = 1h;
    opts_.connection_status_period = 1h;
    opts_.report_interval = 1h;
    opts_.pieces.report_pass = nullptr;
  }
  void TearDown() override {
    // Joinable only if the test called StartRun. Stop comes first so that Run can return;
    // destroying a thread that is still joinable would terminate the process.
    if (run_.joinable()) {
      agent_->Stop();
      run_.join();
    }
    // Dropped here and not left to the destructor: reports_ and its mutex are declared after
    // agent_ and would be destroyed before it, while report_error still refers to them.
    agent_.reset();
    logger::SetGlobal(nullptr);
  }
  // Sets the gateway switch for this test.
  void GatewaySwitch(const std::string& value) { env_.Set("QUORVEL_VESK_POLL", value); }
  // Replaces the factory that returns no link. Call it before Init.
  void WithLink() {
    opts_.pieces.websocket = [this](const WebSocketSettings&) { return link_; };
  }
  void Init() {
    auto a = Agent::New(paths::ConfigDir() + "/config.json", "1.2.3", "b-7", true, false, true, opts_);
    ASSERT_TRUE(a);
    agent_ = *a;
    auto st = agent_->Initialize();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Call it at most once per test, since assigning to a running std::thread terminates the
  // process. run_result_ is written on that thread and may be read only after the join.
  void StartRun() {
    run_ = std::thread([this] { run_result_ = agent_->Run(); });
  }
  // Syncs on the calling thread, so its effects can be checked right after it returns. The context
  // limits it to 5 seconds.
  void Sync() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    ASSERT_TRUE(agent_->SyncState(ctx));
    cancel();
  }
  // Every line the agent's logger wrote (it logs into the data root).
  std::string LogText() const {
    std::string out;
    std::error_code ec;
    // With the error code a missing log directory gives an empty text instead of an exception. The
    // order of the files is unspecified, so look for single lines, not for an order across files.
    for (const auto& e : std::filesystem::directory_iterator(paths::LogDir(), ec)) {
      out += base::ReadFile(e.path().string()).value_or("");
    }
    return out;
  }
  std::vector<std::pair<std::string, sentry::Tags>> Reports() {
    std::lock_guard lk(reports_mu_);
    return reports_;
  }

  testsupport::TempDir tmp_{"agent_passes"};
  testsupport::ScopedEnv env_;
  std::string root_;
  AgentOptions opts_;
  base::FakeClock clock_;
  SentLog sent_;
  std::shared_ptr<ScriptedAppliance> appliance_ = std::make_shared<ScriptedAppliance>();
  std::shared_ptr<StubLink> link_ = std::make_shared<StubLink>();
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>(&sent_);
  std::shared_ptr<RecordingPipe> pipe_ = std::make_shared<RecordingPipe>(&sent_);
  std::shared_ptr<StubReporter> reporter_ = std::make_shared<StubReporter>();
  std::shared_ptr<Agent> agent_;
  std::thread run_;
  base::Status run_result_ = base::Ok();
  std::mutex reports_mu_;
  std::vector<std::pair<std::string, sentry::Tags>> reports_;
};

}  // namespace agent::testing
