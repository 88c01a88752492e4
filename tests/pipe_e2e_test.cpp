// The built quorvel-agent between the stand-in appliance and a component
// process on its pipe (the fake component program): a WebSocket message of
// a type the component declared reaches the component, and the component's
// answer reaches the appliance in the router's flat form.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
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

// Runs an agent between one appliance, shared by the suite and reset before each test, and a
// component process started by the test. SetUp points the agent's configuration and WebSocket URL
// at the appliance. The order matters: the agent connects, the component registers its message
// type, and only then is a message of that type sent. The component's progress is followed through
// its log file, the agent's through what the appliance received.
class PipeEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto app = testsupport::Appliance::Start();
    ASSERT_TRUE(app) << app.error().message();
    // The suite owns this raw pointer from here on; TearDownTestSuite deletes it.
    appliance_ = std::move(*app).release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }
  void SetUp() override {
    // Stops before the pointer is used if the suite's set-up left no appliance.
    ASSERT_NE(appliance_, nullptr);
    ASSERT_TRUE(appliance_->Reset());
    auto agents = testsupport::AgentProcess::Create(QUORVEL_AGENT_BIN, "pipe_e2e_test");
    ASSERT_TRUE(agents) << agents.error().message();
    agents_ = std::move(*agents);
    agents_->SetSysfsRoot(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/dev");
    agents_->SetCAFile(appliance_->CAFile());
    // The id "x" is only a filler: everything from "/ws/agent/" on is cut off, so BASE/ws/agent/x
    // becomes BASE.
    const std::string ws = appliance_->WebSocketURL("x");
    agents_->ExtraEnv().push_back("QUORVEL_WS_URL=" + ws.substr(0, ws.find("/ws/agent/")));
    ASSERT_TRUE(agents_->WriteConfig(
        Json({{"api", appliance_->BaseURL()}, {"interval", 300}, {"key", appliance_->AgentKey()}}).dump()));
  }
  void TearDown() override {
    // The component goes first because its log and pipe belong to the agent's environment, which
    // is released below. It is null when a test failed before starting it.
    if (component_) {
      (void)component_->Kill();
      (void)testsupport::AgentProcess::WaitExit(component_.get(), 10s);
    }
    agents_.reset();
  }

  // The fake component as the tunnels component on the agent's pipe.
  void StartComponent(std::vector<std::string> env) {
    os::SpawnOptions o;
    o.path = QUORVEL_FAKE_COMPONENT;
    o.argv = {"quorvel-fake-component"};
    o.env = {"QUORVEL_IPC_SOCKET=" + agents_->PipePath(), "QUORVEL_FAKE_PIPE_LOG=" + agents_->Root() + "/pipe.log",
             "QUORVEL_FAKE_PIPE_NAME=quorvel-tunnels", "QUORVEL_FAKE_MAX_LIFETIME_MS=60000"};
    for (auto& e : env) o.env.push_back(std::move(e));
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto sp = os::Spawn(o);
    // A failure here returns only from this helper; the test notices through its next wait on the
    // log.
    ASSERT_TRUE(sp) << sp.error().message();
    component_ = std::move(sp->process);
  }
  bool ComponentLogged(const std::string& event) const {
    // Each poll reads the log again from the start. A missing file yields no lines, and a
    // half-written line fails to parse and is tried again on the next poll.
    return testsupport::WaitFor(
        [&] {
          std::ifstream in(agents_->Root() + "/pipe.log");
          std::string line;
          while (std::getline(in, line)) {
            auto j = base::ParseJson(line);
            if (j && j->value("event", "") == event) return true;
          }
          return false;
        },
        20s);
  }

  static testsupport::Appliance* appliance_;
  std::unique_ptr<testsupport::AgentProcess> agents_;
  std::unique_ptr<os::Process> component_;
};

testsupport::Appliance* PipeEndToEndTest::appliance_ = nullptr;

TEST_F(PipeEndToEndTest, AnApplianceMessageReachesTheComponentAndItsAnswerComesBackFlat) {
  auto* agent = agents_->Spawn({"-debug", "-config", agents_->ConfigPath()});
  ASSERT_NE(agent, nullptr);
  // The emptiness check must come first, since back() needs an element.
  auto conns = appliance_->WaitWsConnections([](const Json& c) { return !c.empty() && c.back()["open"].get<bool>(); },
                                             30s);
  ASSERT_TRUE(conns) << conns.error().message() << "\n" << agents_->LogText();
  const std::string uuid = conns->back()["uuid"];

  StartComponent({"QUORVEL_FAKE_PIPE_TYPES=echo_probe", "QUORVEL_FAKE_PIPE_ECHO=1",
                  "QUORVEL_FAKE_PIPE_HEARTBEAT_MS=200"});
  // Sending before registration would be too early, as the agent does not know the type yet. The
  // heartbeat answer also shows that the pipe works in both directions.
  ASSERT_TRUE(ComponentLogged("registered")) << agents_->LogText();
  ASSERT_TRUE(ComponentLogged("heartbeat_ack")) << agents_->LogText();

  // The agent learnt the declared type when the component registered: the
  // whole message goes to it, and its echo (a forwarded type) comes back.
  const Json probe = {{"type", "echo_probe"}, {"n", 7}, {"note", "from the appliance"}};
  ASSERT_TRUE(appliance_->WsSendJson(probe));
  Json answer;
  auto got = appliance_->WaitWsMessages(
      [&](const Json& all) {
        for (const auto& row : all) {
          const Json& j = row["json"];
          // The agent may send other messages too, so only a tunnel_status carrying echo_data
          // counts; it is kept for the checks below.
          if (j.is_object() && j.value("type", "") == "tunnel_status" && j.contains("echo_data")) {
            answer = j;
            return true;
          }
        }
        return false;
      },
      30s);
  ASSERT_TRUE(got) << got.error().message() << "\n" << agents_->LogText();
  EXPECT_EQ(answer["echo_type"], "echo_probe");
  EXPECT_EQ(answer["echo_data"], probe) << "the whole WebSocket message reached the component";
  EXPECT_EQ(answer["agent_uuid"], uuid);
  EXPECT_TRUE(answer["echo_id"].is_string());
  // Exactly type, echo_type, echo_data, echo_id and agent_uuid, all at the top level with no
  // envelope around them.
  EXPECT_EQ(answer.size(), 5u) << answer.dump();

  // SIGTERM must end in an orderly exit with code 0, not in death by the signal.
  ASSERT_EQ(::kill(agent->Pid(), SIGTERM), 0);
  EXPECT_EQ(testsupport::AgentProcess::WaitExit(agent, 20s), 0);
}

}  // namespace
