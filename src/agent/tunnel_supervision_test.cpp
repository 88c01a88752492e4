// The persistent tunnel's supervision: the decision on a table of cases,
// then the agent's pass, notices and the tunnels component's reports on a
// manual clock with a recording router.
#include "agent/tunnel_supervision.h"

#include "agent/passes_fixture.h"
#include "base/json.h"
#include "ipc/vocabulary.h"

namespace agent::testing {
namespace {

constexpr char kProxy[] = "wss://jump.example:8443/t";

TEST(DecideTunnelActionTest, ActsOnTheSwitchTheTargetAndTheReportedState) {
  const TunnelTime t0 = TunnelTime{} + 1000h;
  const TunnelTime never{};
  const struct Case {
    const char* name;
    std::string url;
    bool enabled;
    std::string state, target;
    TunnelTime last, missing, now;
    TunnelAction action;
    bool warned_or_logged;  // a reason is given
    TunnelTime new_missing;
  } cases[] = {
      {"off, tunnel up", kProxy, false, "connected", kProxy, never, never, t0, TunnelAction::kStop, true, never},
      {"off, target only", kProxy, false, "", kProxy, never, never, t0, TunnelAction::kStop, true, never},
      {"off, tunnel down", kProxy, false, "stopped", "", never, never, t0, TunnelAction::kNone, false, never},
      {"no proxy, down", "", true, "", "", never, never, t0, TunnelAction::kNone, false, never},
      {"no proxy, up: starts counting", "", true, "reconnecting", "", never, never, t0, TunnelAction::kNone, true, t0},
      {"no proxy, up: still waiting", "", true, "connected", kProxy, never, t0, t0 + 299s, TunnelAction::kNone, true,
       t0},
      {"no proxy, up: grace over", "", true, "connected", kProxy, never, t0, t0 + 300s, TunnelAction::kStop, true,
       never},
      {"connected to the wanted proxy", kProxy, true, "connected", kProxy, t0, never, t0 + 1h, TunnelAction::kNone,
       false, never},
      {"connected elsewhere", kProxy, true, "connected", "wss://other:1", t0, never, t0 + 11s,
       TunnelAction::kConfigure, true, never},
      {"connected elsewhere, notice 5 s ago", kProxy, true, "connected", "wss://other:1", t0, never, t0 + 5s,
       TunnelAction::kNone, true, never},
      {"first configuration", kProxy, true, "", "", never, never, t0, TunnelAction::kConfigure, true, never},
      {"silent 20 s after the notice", kProxy, true, "", "", t0, never, t0 + 20s, TunnelAction::kNone, false, never},
      {"silent 31 s after the notice", kProxy, true, "", "", t0, never, t0 + 31s, TunnelAction::kConfigure, true,
       never},
      {"throttled", kProxy, true, "throttled", "", t0, never, t0 + 15s, TunnelAction::kConfigure, true, never},
      {"an unknown state", kProxy, true, "weird", "", t0, never, t0 + 15s, TunnelAction::kConfigure, true, never},
      {"reconnecting", kProxy, true, "reconnecting", "", t0, never, t0 + 1h, TunnelAction::kNone, false, never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFacts f{c.url, c.enabled, c.state, c.target, c.last, c.missing, c.now};
    const TunnelDecision d = DecideTunnelAction(f);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.configure, c.action == TunnelAction::kConfigure);
    EXPECT_EQ(!d.reason.empty(), c.warned_or_logged) << d.reason;
    EXPECT_EQ(d.missing_target_since, c.new_missing);
  }
}

TEST(DecideTunnelActionTest, ReasonsNameTheWaitsAndNeverTheCredentialsOfAURL) {
  const TunnelTime t0 = TunnelTime{} + 1000h;
  TunnelFacts waiting{"", true, "connected", "wss://user:secret@jump:1/", {}, t0, t0 + 100s};
  auto d = DecideTunnelAction(waiting);
  EXPECT_NE(d.reason.find("in 200 s"), std::string::npos) << d.reason;
  EXPECT_NE(d.reason.find("after 300 s"), std::string::npos) << d.reason;
  EXPECT_EQ(d.reason.find("secret"), std::string::npos) << d.reason;

  TunnelFacts elsewhere{"wss://a:pw@jump:2/", true, "connected", "wss://b:hidden@other:1/", {}, {}, t0};
  d = DecideTunnelAction(elsewhere);
  EXPECT_TRUE(d.reason.starts_with(kTunnelWarningPrefix)) << d.reason;
  EXPECT_EQ(d.reason.find("hidden"), std::string::npos) << d.reason;
  EXPECT_EQ(d.reason.find("pw@"), std::string::npos) << d.reason;
}

class TunnelSupervisionTest : public PassesTest {
 protected:
  void SetUp() override {
    PassesTest::SetUp();
    opts_.clock = &clock_;
    models::ServerConfig c;
    c.jump_proxy_url = kProxy;
    c.jump_proxy_tunnel_url = "wss://jump.example:8443/tunnel";
    c.tunnel_token = "tunnel-token-value";
    appliance_->Set(c);
  }
  void Ready() {
    Init();
    Sync();
    sent_.Clear();
  }
  std::vector<Sent> Configures() const { return sent_.OfType(kTypeTunnelConfigure); }
  std::vector<Sent> Stops() const { return sent_.OfType(kTypeTunnelStop); }
  void Pass(std::chrono::nanoseconds after = 0s) {
    clock_.Advance(after);
    agent_->SuperviseTunnel();
  }
  void SetConfig(std::function<void(models::ServerConfig&)> change) {
    std::lock_guard lk(appliance_->mu);
    change(appliance_->config);
  }
};

TEST_F(TunnelSupervisionTest, ConfiguresAtOnceAndRepeatsWhileTheTunnelSaysNothing) {
  Ready();
  Pass();
  ASSERT_EQ(Configures().size(), 1u);
  const Sent first = Configures()[0];
  EXPECT_EQ(first.component, ipc::kTunnelsComponent);
  auto data = base::ParseJson(first.data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["agent_uuid"], agent_->AgentUUID());
  EXPECT_EQ((*data)["jump_proxy_url"], kProxy);
  EXPECT_EQ((*data)["jump_proxy_tunnel_url"], "wss://jump.example:8443/tunnel");
  EXPECT_EQ((*data)["token"], "tunnel-token-value");

  // Every 15 s a pass; a new notice only once 30 s have passed without a report.
  Pass(15s);
  Pass(15s);
  EXPECT_EQ(Configures().size(), 1u);
  Pass(15s);
  EXPECT_EQ(Configures().size(), 2u);

  // Connected to the wanted proxy: quiet from now on.
  agent_->HandleTunnelState("connected", kProxy);
  EXPECT_EQ(agent_->TunnelSnapshot().target, kProxy);
  for (int i = 0; i < 4; ++i) Pass(15s);
  EXPECT_EQ(Configures().size(), 2u);
  EXPECT_TRUE(Stops().empty());
}

TEST_F(TunnelSupervisionTest, AFailedConfigureIsTriedAgainAtTheNextPass) {
  Ready();
  router_->fail = true;
  Pass();
  EXPECT_TRUE(Configures().empty());
  router_->fail = false;
  Pass(1s);
  EXPECT_EQ(Configures().size(), 1u);
}

TEST_F(TunnelSupervisionTest, ThrottledOrElsewhereIsConfiguredAgainAtMostEveryTenSeconds) {
  Ready();
  Pass();
  agent_->HandleTunnelState("throttled", "");
  Pass(15s);
  Pass(15s);
  EXPECT_EQ(Configures().size(), 3u);
  agent_->HandleTunnelState("connected", "wss://other.example:1/");
  Pass(5s);  // 5 s after the last notice: too soon
  EXPECT_EQ(Configures().size(), 3u);
  Pass(6s);
  EXPECT_EQ(Configures().size(), 4u);
}

TEST_F(TunnelSupervisionTest, SwitchedOffItStopsTheTunnelAtEachPassUntilItIsDown) {
  SetConfig([](models::ServerConfig& c) { c.persistent_tunnel_enabled = false; });
  Ready();
  agent_->HandleTunnelState("connected", kProxy);
  Pass();
  Pass(15s);
  EXPECT_EQ(Stops().size(), 2u);
  EXPECT_EQ(Stops()[0].data, "{}");
  agent_->HandleTunnelState("stopped", "");
  EXPECT_EQ(agent_->TunnelSnapshot().target, "");
  Pass(15s);
  EXPECT_EQ(Stops().size(), 2u);
  EXPECT_TRUE(Configures().empty());
}

TEST_F(TunnelSupervisionTest, WithoutAJumpProxyATunnelThatIsUpIsStoppedAfterTheGrace) {
  SetConfig([](models::ServerConfig& c) { c.jump_proxy_url.clear(); });
  Ready();
  agent_->HandleTunnelState("connected", kProxy);
  for (int i = 0; i < 20; ++i) Pass(i == 0 ? 0s : 15s);  // 285 s
  EXPECT_TRUE(Stops().empty());
  Pass(15s);  // 300 s
  EXPECT_EQ(Stops().size(), 1u);
  // The count starts again.
  Pass(15s);
  EXPECT_EQ(Stops().size(), 1u);
  for (int i = 0; i < 20; ++i) Pass(15s);
  EXPECT_EQ(Stops().size(), 2u);
}

TEST_F(TunnelSupervisionTest, WithoutARouterTheNoticesGoThroughThePipe) {
  opts_.pieces.router = [](const RouterSettings&) { return std::shared_ptr<MessageRouter>(); };
  Ready();
  Pass();
  ASSERT_EQ(Configures().size(), 1u);
  EXPECT_FALSE(Configures()[0].via_router);
}

TEST_F(TunnelSupervisionTest, RegistrationOfTheTunnelsComponentClearsTheSnapshotAndAsksForAPass) {
  Ready();
  agent_->HandleTunnelState("connected", kProxy);
  agent_->HandleComponentRegistered("quorvel-monitoring");
  EXPECT_EQ(agent_->TunnelSnapshot().state, "connected");
  EXPECT_EQ(agent_->TunnelSnapshot().target, kProxy);

  // The run's first sync asks for a pass, which finds the tunnel as wanted;
  // afterwards the connection-status loop waits an hour for its tick.
  const int fetches = appliance_->Fetches();
  StartRun();
  ASSERT_TRUE(Within([&] { return appliance_->Fetches() > fetches; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Configures().empty());

  agent_->HandleComponentRegistered(std::string(ipc::kTunnelsComponent));
  EXPECT_EQ(agent_->TunnelSnapshot().state, "");
  EXPECT_EQ(agent_->TunnelSnapshot().target, "");
  // Configured without waiting for the tick.
  ASSERT_TRUE(Within([&] { return !Configures().empty(); }));
}

TEST_F(TunnelSupervisionTest, FailureStatesAskForAFreshConfigurationOncePerTenSeconds) {
  Ready();
  int fetches = appliance_->Fetches();
  StartRun();  // the state-sync loop now fetches only when asked
  ASSERT_TRUE(Within([&] { return appliance_->Fetches() == fetches + 1; }));  // the run's first sync
  fetches = appliance_->Fetches();

  // The first failure asks for a fetch that carries the marker.
  agent_->HandleTunnelState("error", "");
  ASSERT_TRUE(Within([&] { return appliance_->Fetches() == fetches + 1; }));
  EXPECT_EQ(appliance_->Markers().back(), true);
  // A second one within 10 s asks for nothing.
  clock_.Advance(5s);
  agent_->HandleTunnelState("error", "");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(appliance_->Fetches(), fetches + 1);
  EXPECT_FALSE(agent_->TunnelRefreshPending());
  // After 10 s another failure state does.
  clock_.Advance(6s);
  agent_->HandleTunnelState("disconnected", "");
  ASSERT_TRUE(Within([&] { return appliance_->Fetches() == fetches + 2; }));
  EXPECT_EQ(appliance_->Markers().back(), true);

  // An expired token: a fetch at once, without the marker and without a wait.
  agent_->HandleTunnelState("jwt_expired", "");
  ASSERT_TRUE(Within([&] { return appliance_->Fetches() == fetches + 3; }));
  EXPECT_EQ(appliance_->Markers().back(), false);
}

TEST_F(TunnelSupervisionTest, AJumpProxyRequestMarksTheFetchAndClearsTheTarget) {
  Ready();
  agent_->HandleTunnelState("connected", kProxy);
  agent_->HandleJumpProxyRequest("");
  EXPECT_FALSE(agent_->TunnelRefreshPending());
  agent_->HandleJumpProxyRequest("wss://new.example:1/");
  EXPECT_TRUE(agent_->TunnelRefreshPending());
  EXPECT_EQ(agent_->TunnelSnapshot().target, "");
  EXPECT_EQ(agent_->TunnelSnapshot().state, "connected");
}

TEST_F(TunnelSupervisionTest, ANewTokenGoesToTheTunnelsComponentAndIntoNoLogLine) {
  Ready();
  agent_->HandleTunnelState("throttled", "");
  Sync();
  auto tokens = sent_.OfType(kTypeTunnelToken);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].data, R"({"token":"tunnel-token-value"})");
  Pass();  // throttled: a configure notice, which carries it too
  ASSERT_FALSE(Configures().empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("tunnel configuration sent"), std::string::npos) << log;
  EXPECT_EQ(log.find("tunnel-token-value"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent::testing
