// The built quorvel-agent's WebSocket link against the stand-in appliance:
// the agent dials its WebSocket base with its credential, answers a
// heartbeat subscription, answers component actions through its registry,
// and leaves no subscription behind a reconnect.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "os/spawn.h"
#include "support/agent_process.h"
#include "support/appliance.h"

namespace {

using namespace std::chrono_literals;
using base::Json;

class AgentWebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto app = testsupport::Appliance::Start();
    ASSERT_TRUE(app) << app.error().message();
    appliance_ = std::move(*app).release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(appliance_, nullptr);
    ASSERT_TRUE(appliance_->Reset());
    auto agents = testsupport::AgentProcess::Create(QUORVEL_AGENT_BIN, "websocket_e2e_test");
    ASSERT_TRUE(agents) << agents.error().message();
    agents_ = std::move(*agents);
    agents_->SetSysfsRoot(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/dev");
    agents_->SetCAFile(appliance_->CAFile());
    // The WebSocket base is the stand-in's (the agent adds /ws/agent/<uuid>).
    const std::string ws = appliance_->WebSocketURL("x");
    agents_->ExtraEnv().push_back("QUORVEL_WS_URL=" + ws.substr(0, ws.find("/ws/agent/")));
    ASSERT_TRUE(agents_->WriteConfig(
        Json({{"api", appliance_->BaseURL()}, {"interval", 300}, {"key", appliance_->AgentKey()}}).dump()));
  }
  void TearDown() override { agents_.reset(); }

  os::Process* StartConnected() {
    auto* p = agents_->Spawn({"-debug", "-config", agents_->ConfigPath()});
    EXPECT_NE(p, nullptr);
    if (!p) return nullptr;
    auto conns = appliance_->WaitWsConnections(
        [](const Json& c) { return !c.empty() && c.back()["open"].get<bool>(); }, 30s);
    if (!conns) {
      ADD_FAILURE() << "the agent did not connect: " << conns.error().message() << "\n" << agents_->LogText();
      return nullptr;
    }
    return p;
  }
  std::vector<Json> Sent(const std::function<bool(const std::vector<Json>&)>& pred) {
    std::vector<Json> out;
    auto m = appliance_->WaitWsMessages(
        [&](const Json& all) {
          out.clear();
          for (const auto& row : all) out.push_back(row["json"]);
          return pred(out);
        },
        30s);
    EXPECT_TRUE(m) << m.error().message() << "\n" << agents_->LogText();
    return out;
  }

  static testsupport::Appliance* appliance_;
  std::unique_ptr<testsupport::AgentProcess> agents_;
};

testsupport::Appliance* AgentWebSocketTest::appliance_ = nullptr;

TEST_F(AgentWebSocketTest, AnswersSubscriptionsAndComponentActionsAndForgetsSubscriptionsOnReconnect) {
  auto* agent = StartConnected();
  ASSERT_NE(agent, nullptr);
  auto conns = appliance_->WsConnections();
  ASSERT_TRUE(conns);
  const Json& first = conns->back();
  EXPECT_EQ(first["headers"]["Authorization"], "Bearer " + appliance_->AgentKey());

  // A heartbeat subscription: the answer at once, no heartbeat before the
  // effective interval (5 s for the 1 s asked).
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 1}}));
  auto sent = Sent([](const std::vector<Json>& s) { return !s.empty(); });
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], Json({{"type", "subscription_response"}, {"subscription", "heartbeat"}, {"status", "subscribed"},
                           {"interval", 5}, {"message", "subscribed to heartbeat every 5s"}}));
  const auto t0 = std::chrono::steady_clock::now();

  // Component actions go to the registry: an unknown component fails with
  // its error, an invalid action is refused by the agent.
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "component_action"}, {"vm_uuid", "vm"}, {"component", "nothing"},
                                      {"action", "start"}, {"request_id", "r-1"}}));
  ASSERT_TRUE(appliance_->WsSendJson({{"type", "component_action"}, {"vm_uuid", "vm"}, {"component", "reporter"},
                                      {"action", "reboot"}, {"request_id", "r-2"}}));
  auto count = [](const std::vector<Json>& s, const std::string& type) {
    std::size_t n = 0;
    for (const auto& j : s) n += j.is_object() && j.value("type", "") == type ? 1 : 0;
    return n;
  };
  sent = Sent([&](const std::vector<Json>& s) { return count(s, "component_action_response") == 2; });
  std::map<std::string, Json> answers;
  for (const auto& j : sent) {
    if (j.value("type", "") == "component_action_response") answers[j["request_id"].get<std::string>()] = j;
  }
  EXPECT_EQ(answers["r-1"]["success"], false);
  EXPECT_NE(answers["r-1"].value("error", "").find("no component named"), std::string::npos) << answers["r-1"].dump();
  EXPECT_EQ(answers["r-2"]["success"], false);
  EXPECT_EQ(answers["r-2"]["error"], "invalid component action: reboot");

  // Two heartbeats, about one interval apart.
  sent = Sent([&](const std::vector<Json>& s) { return count(s, "heartbeat") >= 2; });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  std::vector<Json> beats;
  for (const auto& j : sent) {
    if (j.value("type", "") == "heartbeat") beats.push_back(j);
  }
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[0]["data"]["agent_id"], first["uuid"]);
  EXPECT_EQ(beats[0]["data"]["status"], "online");
  EXPECT_FALSE(beats[0]["data"]["hostname"].get<std::string>().empty());

  // The appliance drops the connection: the agent dials again (after its
  // first wait of about 5 s) and sends no heartbeat on the new connection.
  ASSERT_TRUE(appliance_->WsDrop());
  auto again = appliance_->WaitWsConnections(
      [](const Json& c) { return c.size() >= 2 && c.back()["open"].get<bool>(); }, 30s);
  ASSERT_TRUE(again) << again.error().message();
  const int conn2 = again->back()["id"].get<int>();
  std::this_thread::sleep_for(6s);  // more than one interval on the new connection
  auto on_new = appliance_->WsMessages(conn2);
  ASSERT_TRUE(on_new);
  EXPECT_TRUE(on_new->empty()) << on_new->dump();

  ASSERT_EQ(::kill(agent->Pid(), SIGTERM), 0);
  EXPECT_EQ(testsupport::AgentProcess::WaitExit(agent, 20s), 0);
  EXPECT_EQ(agents_->LogText().find(appliance_->AgentKey()), std::string::npos);
}

}  // namespace
