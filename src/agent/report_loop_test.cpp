// The reporting loop: its first pass, the waits that the WebSocket link and
// the gateway end early, the actions notice, and the back-off after
// failed passes.
#include "agent/passes_fixture.h"
#include "ipc/vocabulary.h"

namespace agent::testing {
namespace {

using ReportLoopTest = PassesTest;

models::ServerConfig Held() {
  models::ServerConfig c;
  c.tenant_uuid = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  return c;
}

TEST(ReportWaitTest, DoublesAfterEachFailureUpToItsCap) {
  const struct {
    int failures;
    std::chrono::seconds wait;
  } cases[] = {{0, 300s}, {1, 300s}, {2, 600s}, {3, 1200s}, {4, 2400s}, {5, 3600s}, {10, 3600s}, {1000, 3600s}};
  for (const auto& c : cases) EXPECT_EQ(ReportWait(300s, c.failures, 3600s), c.wait) << c.failures;
  // Sixteen times the interval at most, below the longest wait too.
  EXPECT_EQ(ReportWait(10s, 9, 3600s), 160s);
  // An interval beyond the longest wait, and one that would overflow when doubled.
  EXPECT_EQ(ReportWait(7200s, 3, 3600s), 3600s);
  EXPECT_EQ(ReportWait(std::chrono::nanoseconds::max() / 2, 5, 3600s), 3600s);
}

TEST_F(ReportLoopTest, TheFirstPassRunsAtOnceAndAWakeUpThroughTheLinkEndsTheWaitWithTheActionsNotice) {
  WithLink();
  opts_.wake_check_connected = 1ms;
  appliance_->Set(Held());
  Init();
  StartRun();
  // The first pass, long before the hour of the interval.
  ASSERT_TRUE(Within([&] { return reporter_->looks.load() >= 1; }));
  // Through a connected link the notice goes out only when the appliance asked.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sent_.OfType(kTypeCheckActions).empty());
  EXPECT_EQ(reporter_->looks.load(), 1);

  link_->wake = true;
  ASSERT_TRUE(Within([&] { return reporter_->looks.load() >= 2; }));
  ASSERT_TRUE(Within([&] { return sent_.OfType(kTypeCheckActions).size() == 1; }));
  EXPECT_EQ(sent_.OfType(kTypeCheckActions)[0].component, ipc::kActionsComponent);
  // Taken once: the next wait runs its length again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reporter_->looks.load(), 2);
  EXPECT_EQ(sent_.OfType(kTypeCheckActions).size(), 1u);
}

TEST_F(ReportLoopTest, AWakeUpPendingBeforeTheWaitSkipsItAndTheLinkDownSendsTheNoticeEveryPass) {
  WithLink();
  link_->connected = false;
  link_->wake = true;  // pending before the first wait
  opts_.wake_check_disconnected = 1ms;
  appliance_->Set(Held());
  Init();
  StartRun();
  ASSERT_TRUE(Within([&] { return reporter_->looks.load() >= 2; }));
  // Both passes send it: the link is down (the second was woken as well).
  ASSERT_TRUE(Within([&] { return sent_.OfType(kTypeCheckActions).size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reporter_->looks.load(), 2);
}

TEST_F(ReportLoopTest, WithoutAServerConfigurationTheNoticeIsNeverSent) {
  WithLink();
  link_->connected = false;
  opts_.wake_check_disconnected = 1ms;
  {
    std::lock_guard lk(appliance_->mu);
    appliance_->fail = true;
  }
  Init();
  StartRun();
  for (int i = 0; i < 3; ++i) {
    const int before = reporter_->looks.load();
    link_->wake = true;
    ASSERT_TRUE(Within([&] { return reporter_->looks.load() > before; }));
  }
  EXPECT_TRUE(sent_.OfType(kTypeCheckActions).empty());
}

TEST_F(ReportLoopTest, TheGatewayPollWakesAnAgentWithoutALink) {
  GatewaySwitch(" Yes ");
  auto gateway = std::make_shared<StubGateway>();
  gateway->wake_at = 3;
  opts_.pieces.gateway = gateway;
  opts_.gateway_poll_period = 1ms;
  appliance_->Set(Held());
  Init();
  StartRun();
  ASSERT_TRUE(Within([&] { return reporter_->looks.load() >= 2; }));
  EXPECT_GE(gateway->checks.load(), 3);
  {
    std::lock_guard lk(gateway->mu);
    ASSERT_FALSE(gateway->uuids.empty());
    EXPECT_EQ(gateway->uuids.front(), agent_->AgentUUID());
  }
  // Without a link every pass tells the actions component.
  ASSERT_TRUE(Within([&] { return sent_.OfType(kTypeCheckActions).size() >= 2; }));
}

TEST_F(ReportLoopTest, GatewayErrorsOnlyLetTheWaitRunItsLength) {
  GatewaySwitch("1");
  auto gateway = std::make_shared<StubGateway>();
  gateway->fail = true;
  opts_.pieces.gateway = gateway;
  opts_.gateway_poll_period = 1ms;
  opts_.report_interval = 5ms;
  Init();
  StartRun();
  // Every wait asks about five times and then ends on its own.
  ASSERT_TRUE(Within([&] { return reporter_->looks.load() >= 3; }));
  EXPECT_GE(gateway->checks.load(), 2);
}

TEST_F(ReportLoopTest, FailedPassesAreReportedFromTheThirdInARowOn) {
  struct Failing final : ReportPass {
    base::Status Run(const base::Context&) override {
      if (++runs <= 5) return base::Fail("pass failed");
      return base::Ok();
    }
    std::atomic<int> runs{0};
  };
  auto pass = std::make_shared<Failing>();
  opts_.pieces.report_pass = pass;
  opts_.report_interval = 1ms;
  opts_.max_report_wait = 4ms;
  Init();
  StartRun();
  ASSERT_TRUE(Within([&] { return pass->runs.load() >= 7; }));
  std::vector<std::string> counts;
  for (auto& [text, tags] : Reports()) {
    if (tags[sentry::kTagStep] != "report_cycle") continue;
    counts.push_back(tags[sentry::kTagFailureCount]);
    EXPECT_EQ(tags[sentry::kTagComponent], "quorvel-agent");
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"3", "4", "5"}));
}

}  // namespace
}  // namespace agent::testing
