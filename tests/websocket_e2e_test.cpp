// The built quorvel-agent's WebSocket link against the stand-in appliance
// over loopback TLS: the agent dials its WebSocket address with its trust
// store, its key and its UUID (through the configured proxy when there is
// one), answers a heartbeat subscription and component actions (through its
// registry), comes back after the appliance closes with 1001 and keeps no
// subscription across it, closes at shutdown, and never talks to a
// WebSocket server its trust store does not vouch for.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "os/spawn.h"
#include "support/agent_process.h"
#include "support/appliance.h"
#include "support/appliance_agent_test.h"
#include "support/test_tls.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using testsupport::WaitFor;

std::size_t CountType(const std::vector<Json>& sent, const std::string& type) {
  std::size_t n = 0;
  for (const auto& j : sent) n += j.is_object() && j.value("type", "") == type ? 1 : 0;
  return n;
}

class AgentWebSocketTest : public testsupport::ApplianceAgentTest {
 protected:
  void SetUp() override {
    SetUpAgents("websocket_e2e_test");
    if (HasFatalFailure()) return;
    // The first wait between dials is shortened, so a reconnect follows at once.
    agents_->ExtraEnv().push_back("QUORVEL_TEST_WS_RECONNECT_MS=50");
    // The WebSocket base is the stand-in's (the agent adds /ws/agent/<uuid>).
    SetWebSocketBase(appliance_->Ready()["ws_url"].get<std::string>());
  }
  void TearDown() override { agents_.reset(); }

  void SetWebSocketBase(const std::string& base) {
    auto& env = agents_->ExtraEnv();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUORVEL_WS_URL="); });
    env.push_back("QUORVEL_WS_URL=" + base);
  }
  void WriteConfig(const std::string& proxy = {}) {
    Json config = {{"api", appliance_->BaseURL()}, {"interval", 300}, {"key", appliance_->AgentKey()}};
    if (!proxy.empty()) config["proxy"] = proxy;
    ASSERT_TRUE(agents_->WriteConfig(config.dump()));
  }
  // Starts the agent and waits until its start-up is over. It dials the
  // WebSocket before then, and until then it drops component actions
  // unanswered (its registry is not yet their handler) and takes a SIGTERM
  // as an interrupted start-up.
  os::Process* Spawn() {
    auto* p = agents_->Spawn({"-debug", "-config", agents_->ConfigPath()});
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    EXPECT_TRUE(WaitFor(
        [&] {
          return agents_->LogText().find("agent running; waiting for signals") != std::string::npos ||
                 p->HasExited();
        },
        30s))
        << agents_->LogText();
    EXPECT_FALSE(p->HasExited()) << agents_->LogText();
    return p;
  }
  // The connection list once `n` connections were made and the newest is open.
  Json WaitOpen(std::size_t n) {
    auto j = appliance_->WaitWsConnections(
        [n](const Json& c) { return c.size() >= n && c.back()["open"].get<bool>(); }, 30s);
    EXPECT_TRUE(j) << j.error().message() << "\nlog:\n" << agents_->LogText();
    return j ? *j : Json::array();
  }
  // What the agent sent (all connections, or connection `conn`), once `pred` holds.
  std::vector<Json> Sent(const std::function<bool(const std::vector<Json>&)>& pred, int conn = 0) {
    std::vector<Json> out;
    auto m = appliance_->WaitWsMessages(
        [&](const Json& all) {
          out.clear();
          for (const auto& row : all) {
            if (conn == 0 || row["conn"].get<int>() == conn) out.push_back(row["json"]);
          }
          return pred(out);
        },
        30s);
    EXPECT_TRUE(m) << m.error().message() << "\nlog:\n" << agents_->LogText();
    return out;
  }
  // SIGTERM: the agent ends normally and its connection is closed.
  void StopAgent(os::Process* agent) {
    ASSERT_EQ(::kill(agent->Pid(), SIGTERM), 0);
    EXPECT_EQ(testsupport::AgentProcess::WaitExit(agent, 30s), 0);
    EXPECT_TRUE(appliance_->WaitWsConnections(
        [](const Json& c) { return !c.empty() && !c.back()["open"].get<bool>(); }, 20s));
    EXPECT_EQ(agents_->LogText().find(appliance_->AgentKey()), std::string::npos);
  }

};


TEST_F(AgentWebSocketTest, AnswersSubscriptionsAndComponentActionsAndForgetsSubscriptionsOnReconnect) {
  WriteConfig();
  auto* agent = Spawn();
  ASSERT_NE(agent, nullptr);
  Json conns = WaitOpen(1);
  ASSERT_FALSE(conns.empty());
  const Json& first = conns.back();
  // Its own address, its key and its user agent.
  const std::string uuid = testsupport::ReadOrEmpty(agents_->UUIDPath()).substr(0, 36);
  EXPECT_EQ(first["uuid"], uuid);
  EXPECT_EQ(first["path"], "/ws/agent/" + uuid);
  EXPECT_EQ(first["headers"]["Authorization"], "Bearer " + appliance_->AgentKey());
  EXPECT_TRUE(first["headers"]["User-Agent"].get<std::string>().starts_with("quorvel-agent/"))
      << first["headers"].dump();

  // A heartbeat subscription: the answer at once, the first heartbeat one
  // effective interval (5 s for the 1 s asked) later.
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 1}}));
  auto sent = Sent([](const std::vector<Json>& s) { return !s.empty(); });
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], Json({{"type", "subscription_response"}, {"subscription", "heartbeat"}, {"status", "subscribed"},
                           {"interval", 5}, {"message", "subscribed to heartbeat every 5s"}}));
  const auto subscribed = std::chrono::steady_clock::now();

  // Component actions go to the registry: an unknown component fails with
  // its error, an invalid action is refused by the agent.
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "component_action"}, {"vm_uuid", "vm"}, {"component", "nothing"},
                                      {"action", "start"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "component_action"}, {"vm_uuid", "vm"}, {"component", "reporter"},
                                      {"action", "reboot"}, {"request_id", "r-2"}}));
  sent = Sent([&](const std::vector<Json>& s) { return CountType(s, "component_action_response") == 2; });
  std::map<std::string, Json> answers;
  for (const auto& j : sent) {
    if (j.value("type", "") == "component_action_response") answers[j["request_id"].get<std::string>()] = j;
  }
  EXPECT_EQ(answers["r-1"]["success"], false);
  EXPECT_NE(answers["r-1"].value("error", "").find("no component named"), std::string::npos) << answers["r-1"].dump();
  EXPECT_EQ(answers["r-2"]["success"], false);
  EXPECT_EQ(answers["r-2"]["error"], "invalid component action: reboot");

  sent = Sent([&](const std::vector<Json>& s) { return CountType(s, "heartbeat") >= 1; });
  // Not before the effective interval (the clock started after the answer
  // arrived, so a little less than 5 s may have passed).
  EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 4s);
  for (const auto& j : sent) {
    if (j.value("type", "") != "heartbeat") continue;
    EXPECT_EQ(j["data"]["agent_id"], uuid);
    EXPECT_EQ(j["data"]["status"], "online");
    EXPECT_FALSE(j["data"]["hostname"].get<std::string>().empty());
  }

  // A close 1001 of the appliance: the agent comes back, and the
  // subscription ended with the old connection. On the new one an
  // unsubscribe finds nothing (no answer) and the subscribe after it is
  // answered first.
  ASSERT_TRUE(appliance_->WsClose(1001, "going away"));
  conns = WaitOpen(2);
  ASSERT_GE(conns.size(), 2u);
  const int conn2 = conns.back()["id"].get<int>();
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "unsubscribe"}, {"subscription", "heartbeat"}}));
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 3600}}));
  sent = Sent([](const std::vector<Json>& s) { return !s.empty(); }, conn2);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["status"], "subscribed") << sent[0].dump();
  EXPECT_EQ(sent[0]["interval"], 3600);

  StopAgent(agent);
  const std::string log = agents_->LogText();
  EXPECT_NE(log.find("subscription(s) ended with the connection"), std::string::npos);
}

TEST_F(AgentWebSocketTest, DialsThroughTheConfiguredProxy) {
  httpclient::testing::ConnectProxy proxy;
  WriteConfig(fmt::format("http://127.0.0.1:{}", proxy.port()));
  // The WebSocket base names the appliance "localhost" (REST calls name it
  // 127.0.0.1), so the proxy's tunnels to "localhost" are the link's.
  const int port = appliance_->Ready()["https_port"].get<int>();
  SetWebSocketBase(fmt::format("wss://localhost:{}", port));
  auto* agent = Spawn();
  ASSERT_NE(agent, nullptr);
  Json conns = WaitOpen(1);
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns.back()["headers"]["Authorization"], "Bearer " + appliance_->AgentKey());
  int tunnels = 0;
  for (const auto& s : proxy.seen()) tunnels += s.method == "CONNECT" && s.target == fmt::format("localhost:{}", port);
  EXPECT_EQ(tunnels, 1);
  // The link works through the tunnel.
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 60}}));
  auto sent = Sent([](const std::vector<Json>& s) { return !s.empty(); });
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["status"], "subscribed");
  StopAgent(agent);
}

TEST_F(AgentWebSocketTest, AServerItsTrustStoreDoesNotVouchForIsNeverTalkedTo) {
  WriteConfig();
  // Only the REST side is trusted: the WebSocket base is a server whose
  // certificate comes from a CA nobody trusts.
  auto ca = httpclient::testing::MakeCA("Agent WebSocket Test Unknown CA");
  httpclient::testing::TLSServer untrusted(httpclient::testing::IssueLeaf(ca, {"localhost"}),
                                           [](const auto&, auto& conn) { conn.Reply(500, "no"); });
  SetWebSocketBase(fmt::format("wss://localhost:{}", untrusted.port()));
  auto* agent = Spawn();
  ASSERT_NE(agent, nullptr);
  // Two refused dials: the first and one after the (shortened) wait.
  ASSERT_TRUE(WaitFor([&] { return untrusted.connections() >= 2 || agent->HasExited(); }, 30s))
      << agents_->LogText();
  ASSERT_TRUE(WaitFor(
      [&] { return agents_->LogText().find("certificate verification") != std::string::npos || agent->HasExited(); },
      30s))
      << agents_->LogText();
  EXPECT_FALSE(agent->HasExited());
  EXPECT_TRUE(untrusted.requests().empty());
  ASSERT_EQ(::kill(agent->Pid(), SIGTERM), 0);
  EXPECT_EQ(testsupport::AgentProcess::WaitExit(agent, 30s), 0);
}

}  // namespace
