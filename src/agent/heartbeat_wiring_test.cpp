// The agent's own status heartbeat: built by the agent when no stand-in is
// given, started after the first reconcile, nudged by every reconcile pass,
// posting through the appliance client, and stopped with the agent.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/heartbeat.h"
#include "base/file.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An appliance client that records the status posts.
class RecordingAppliance final : public agent::ApplianceAPI {
 public:
  base::Result<models::ServerConfig> FetchServerConfig(const base::Context&, const std::string&, bool) override {
    models::ServerConfig c;
    c.tenant_uuid = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
    return c;
  }
  base::Status PostAgentStatus(const base::Context&, const std::string& uuid,
                               const models::AgentStatusPayload& payload) override {
    std::lock_guard lk(mu_);
    posts_.push_back({uuid, payload});
    return base::Ok();
  }
  bool Ping(const base::Context&) override { return true; }
  std::string UserAgent() const override { return "recording"; }

  struct Post {
    std::string uuid;
    models::AgentStatusPayload payload;
  };
  std::vector<Post> Posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::vector<Post> posts_;
};

// A link whose only use here is its statistics.
class StatsLink final : public agent::WebSocketLink {
 public:
  base::Status ConnectWithRetry() override { return base::Ok(); }
  bool IsConnected() const override { return true; }
  base::Status Send(std::string) override { return base::Ok(); }
  bool TakeWakeUp() override { return false; }
  std::optional<models::WebSocketConnectionStats> Statistics() const override {
    return models::WebSocketConnectionStats{.connected = true, .total_connections = 4};
  }
  void EnableRouting(std::shared_ptr<agent::MessageRouter>) override {}
  void SetComponentActionHandler(std::shared_ptr<websocket::ComponentActionHandler>) override {}
  void SetAgentRestartHandler(std::function<void()>) override {}
  base::Status Close() override { return base::Ok(); }
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  return testsupport::Eventually(pred, bound);
}

class HeartbeatWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/heartbeat_wiring.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUORVEL_DATA_ROOT", (root_ + "/data").c_str(), 1);
    ::setenv("QUORVEL_INSTALL_ROOT", (root_ + "/install").c_str(), 1);
    ::setenv("QUORVEL_SYSFS_ROOT", QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev", 1);
    for (const char* v : {"QUORVEL_UPDATES_URL", "QUORVEL_UPDATE_CHANNEL", "QUORVEL_VESK_POLL", "QUORVEL_CONFIG"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(base::MakeDirs(paths::ConfigDir()));
    ASSERT_TRUE(base::WriteFileAtomic(paths::ConfigDir() + "/config.json",
                                      R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "unit-key",
                                          "proxy": "http://alice:pr0xy-pass@proxy.example:3128"})"));
    opts_.appliance = appliance_;
    opts_.report_error = [](const base::Error&, const sentry::Tags&) {};
    opts_.pieces.websocket = [](const agent::WebSocketSettings&) { return std::make_shared<StatsLink>(); };
    opts_.reconcile_period = 100ms;
    opts_.heartbeat_nudge_delay = 50ms;
    opts_.heartbeat_interval = 1h;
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

  std::string root_;
  std::shared_ptr<RecordingAppliance> appliance_ = std::make_shared<RecordingAppliance>();
  agent::AgentOptions opts_;
  std::shared_ptr<agent::Agent> agent_;
  std::thread run_;
};

TEST_F(HeartbeatWiringTest, TheAgentReportsAfterItsFirstReconcileAndAfterEachPass) {
  auto a = agent::Agent::New(paths::ConfigDir() + "/config.json", "1.2.3", "b-7", true, false, true, opts_);
  ASSERT_TRUE(a);
  agent_ = *a;
  ASSERT_TRUE(agent_->Initialize());
  run_ = std::thread([this] { (void)agent_->Run(); });

  // The report at start, then the ones that the reconcile passes ask for
  // (the interval is an hour).
  ASSERT_TRUE(WaitUntil([&] { return appliance_->Posts().size() >= 3; }));
  const auto posts = appliance_->Posts();
  const auto& first = posts.front();
  EXPECT_EQ(first.uuid, agent_->AgentUUID());
  const auto& p = first.payload;
  EXPECT_EQ(p.agent_uuid, agent_->AgentUUID());
  EXPECT_EQ(p.agent.pid, ::getpid());
  EXPECT_EQ(p.agent.version, "1.2.3");
  EXPECT_EQ(p.agent.build_id, "b-7");
  EXPECT_EQ(p.agent.update_channel, agent_->UpdateChannel());
  // The proxy without its credentials.
  EXPECT_NE(p.agent.proxy_url.find("proxy.example:3128"), std::string::npos) << p.agent.proxy_url;
  EXPECT_EQ(p.agent.proxy_url.find("pr0xy-pass"), std::string::npos) << p.agent.proxy_url;
  EXPECT_EQ(p.agent.proxy_url.find("alice"), std::string::npos) << p.agent.proxy_url;
  EXPECT_FALSE(p.agent.resource_control_available);
  EXPECT_EQ(p.agent.resource_control_reason, agent::kResourceControlReason);
  EXPECT_GT(p.agent.memory_bytes, 0);
  // The link's statistics, and the router's: nothing routed yet.
  ASSERT_TRUE(p.websocket_stats);
  EXPECT_EQ(p.websocket_stats->total_connections, 4u);
  ASSERT_TRUE(p.ipc_router_stats);
  EXPECT_EQ(*p.ipc_router_stats, models::IPCRouterStats{});
  EXPECT_TRUE(p.metrics.contains(std::string(agent::kAgentSourceName)));

  // Stopped with the agent: nothing is posted afterwards.
  agent_->Stop();
  run_.join();
  const std::size_t after_stop = appliance_->Posts().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(appliance_->Posts().size(), after_stop);
}

}  // namespace
