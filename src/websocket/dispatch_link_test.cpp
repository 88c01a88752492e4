// The link (client and dispatch) against the stand-in appliance's WebSocket
// endpoint over real TLS on loopback: the appliance subscribes to
// heartbeats, sends component actions and wake-ups, and drops the
// connection. Subscription time runs on a fake clock.
#include "websocket/dispatch_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "metrics/collector.h"
#include "support/shared_appliance.h"
#include "websocket/dispatch_testing.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr char kUUID[] = "0c7f3a52-6d1e-4b8a-9c2d-7e5f4a3b2c1d";

testsupport::Appliance* App() { return testsupport::SharedAppliance(); }

// Polls in real time, not on the fake clock, because the connection works on threads of its own.
// `pred` runs at least once and is not called again after it returns true, which matters for
// predicates that consume what they find, such as TakeWakeUpSignal.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Notes each call before choosing the result, so a failed action appears in `seen` as well. Tasks
// may call it at the same time, so tests take `mu` before they read `seen`.
class Actions final : public ComponentActionHandler {
 public:
  base::Status HandleComponentAction(const models::ComponentActionMessage& m) override {
    std::lock_guard lk(mu);
    seen.push_back(m.component + " " + m.action);
    if (m.component == "missing") return base::Fail("no component named missing");
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class Sessions final : public SessionHandler {
 public:
  base::Status HandleMessage(std::string_view payload) override {
    std::lock_guard lk(mu_);
    // Stores a copy of the bytes, so the entry does not depend on how long the view stays valid.
    payloads_.emplace_back(payload);
    return base::Ok();
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lk(mu_);
    return payloads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> payloads_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(App(), nullptr);
    ASSERT_TRUE(App()->Reset());
    // Waits until no connection of an earlier test is open; an empty list passes at once.
    ASSERT_TRUE(App()->WaitWsConnections([](const Json& j) {
      for (const auto& c : j)
        if (c["open"].get<bool>()) return false;
      return true;
    }));
    // Resets again after the wait, so that nothing noted while old connections were closing counts
    // here: the tests compare exact numbers of messages and connections.
    ASSERT_TRUE(App()->Reset());
    platform_ = std::make_shared<testing::IdentityPlatform>();
    platform_->uuid = std::string(kUUID);
    LinkConfig c;
    c.client.url = App()->WebSocketURL(kUUID);
    c.client.headers = {{"User-Agent", "quorvel-agent/test"}, {"Authorization", "Bearer " + App()->AgentKey()}};
    c.client.reconnect_delay = 50ms;
    c.client.max_reconnect_delay = 200ms;
    c.client.jitter_seed = 1;
    c.dispatch.collector = std::make_shared<metrics::Collector>(platform_);
    c.dispatch.session_handler = sessions_;
    // The clock and the sleeper are the same object, so one Advance moves both the timestamps and
    // the tickers' waits.
    c.dispatch.subscriptions.clock = &clock_;
    c.dispatch.subscriptions.sleeper = &clock_;
    link_ = Link::New(std::move(c));
    ASSERT_TRUE(link_->client().ConnectWithRetry());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and the link may not exist then.
    if (link_) {
      // Closing comes before the wait because it stops the subscriptions, whose tickers would
      // otherwise sleep on a clock that nobody advances.
      EXPECT_TRUE(link_->Close());
      EXPECT_TRUE(link_->dispatcher().WaitForTasks(20s));
    }
  }
  // Every JSON message the agent sent, oldest first.
  static std::vector<Json> Sent(std::size_t at_least) {
    // `at_least` is only a lower bound, so callers check the exact size themselves. A failed wait
    // is recorded and gives an empty list, so that size check has to come before any indexing.
    auto m = App()->WaitWsMessages([&](const Json& all) { return all.size() >= at_least; });
    EXPECT_TRUE(m) << m.error().message();
    std::vector<Json> out;
    if (m) {
      for (const auto& row : *m) out.push_back(row["json"]);
    }
    return out;
  }
  static std::vector<Json> Heartbeats(const std::vector<Json>& sent) {
    std::vector<Json> out;
    for (const auto& j : sent) {
      // Goes by "type" alone: the answer to a subscribe request names heartbeat under
      // "subscription" and is not counted. The object test comes first because value() throws on
      // other kinds.
      if (j.is_object() && j.value("type", "") == "heartbeat") out.push_back(j);
    }
    return out;
  }

  // Declared before link_ and so destroyed after it, since the subscriptions are given plain
  // pointers to this clock.
  base::FakeClock clock_;
  std::shared_ptr<testing::IdentityPlatform> platform_;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::shared_ptr<Link> link_;
};

TEST_F(LinkTest, ASubscriptionToHeartbeatsIsAnsweredAndTicksAtTheEffectiveInterval) {
  ASSERT_TRUE(App()->WsSendJson({{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 2}}));
  auto sent = Sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"type", "subscription_response"}, {"subscription", "heartbeat"}, {"status", "subscribed"},
                           {"interval", 5}, {"message", "subscribed to heartbeat every 5s"}}));
  // The ticker must be asleep before the clock moves; if it began its wait after the advance, its
  // five seconds would count from the later time.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(4s);  // not yet: 2 s was raised to 5 s
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  sent = Sent(2);
  ASSERT_EQ(sent.size(), 2u);
  // The clock stands still between advances, so the time read here is the one the heartbeat was
  // stamped with, in both "last_seen_at" and "timestamp".
  const std::string at = base::Time::FromSystem(clock_.Now()).FormatRFC3339Nano();
  EXPECT_EQ(sent[1], Json({{"type", "heartbeat"},
                           {"subscription", "heartbeat"},
                           {"data",
                            {{"agent_id", kUUID},
                             {"hostname", "host-1"},
                             {"last_seen_at", at},
                             {"status", "online"},
                             {"stats_enabled", true}}},
                           {"timestamp", at}}));
  for (int i = 0; i < 3; ++i) {
    // Each round needs the previous heartbeat to have arrived and the ticker to be asleep again
    // before it advances. The rounds wait for 1, 2 and 3 heartbeats, and the last advance brings
    // the fourth.
    ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() >= 1 && Heartbeats(Sent(2)).size() == 1u + i; }));
    clock_.Advance(5s);
  }
  // Five messages: the answer to the subscription and four heartbeats.
  EXPECT_EQ(Heartbeats(Sent(5)).size(), 4u);
}

TEST_F(LinkTest, ComponentActionsAreCarriedOutAndAnswered) {
  auto actions = std::make_shared<Actions>();
  std::atomic<int> restarts{0};
  link_->dispatcher().SetComponentActionHandler(actions);
  link_->dispatcher().SetAgentRestartHandler([&] { ++restarts; });
  auto action = [](const std::string& component, const std::string& act, const std::string& id) {
    return Json{{"type", "component_action"}, {"vm_uuid", "vm-7"}, {"component", component}, {"action", act},
                {"request_id", id}, {"timeout", 60}};
  };
  ASSERT_TRUE(App()->WsSendJson(action("quorvel-reporter", "restart", "r-1")));
  ASSERT_TRUE(App()->WsSendJson(action("missing", "start", "r-2")));
  // Refused for its action before it reaches the handler, which is why `seen` has no entry for it
  // below.
  ASSERT_TRUE(App()->WsSendJson(action("reporter", "reboot", "r-3")));
  // Goes to the restart handler instead of the component handler, so it is missing from `seen`
  // too.
  ASSERT_TRUE(App()->WsSendJson(action("agent", "restart", "r-4")));
  auto sent = Sent(4);
  ASSERT_EQ(sent.size(), 4u);
  // Replies may come in any order, so they are looked up by request id.
  std::map<std::string, Json> by_id;
  for (auto& j : sent) by_id[j["request_id"].get<std::string>()] = j;
  // Comparing the whole reply also shows that a success has no "error" member and that the
  // request's "timeout" is not sent back.
  EXPECT_EQ(by_id["r-1"], Json({{"type", "component_action_response"}, {"vm_uuid", "vm-7"},
                                {"component", "quorvel-reporter"}, {"action", "restart"}, {"request_id", "r-1"},
                                {"success", true}}));
  EXPECT_EQ(by_id["r-2"]["success"], false);
  EXPECT_EQ(by_id["r-2"]["error"], "no component named missing");
  EXPECT_EQ(by_id["r-3"]["success"], false);
  EXPECT_EQ(by_id["r-3"]["error"], "invalid component action: reboot");
  EXPECT_EQ(by_id["r-4"]["success"], true);
  // Polled because the reply may arrive before the restart handler has run.
  EXPECT_TRUE(Eventually([&] { return restarts == 1; }));
  // Each action runs as a task of its own: they may reach the handler in
  // either order.
  std::lock_guard lk(actions->mu);
  EXPECT_THAT(actions->seen, ::testing::UnorderedElementsAre("quorvel-reporter restart", "missing start"));
}

TEST_F(LinkTest, WakeUpsLeaveOnePendingSignal) {
  // The gateway message has no "data" here, so it is nothing but a wake-up.
  for (const Json& m : {Json{{"type", "agent_action"}}, Json{{"type", "vesk"}}}) {
    SCOPED_TRACE(m.dump());
    ASSERT_TRUE(App()->WsSendJson(m));
    ASSERT_TRUE(Eventually([&] { return link_->dispatcher().TakeWakeUpSignal(); }));
    // Taking the signal clears it, so one message gives one true result.
    EXPECT_FALSE(link_->dispatcher().TakeWakeUpSignal());
    // Two before the pass looks: one is pending, the second is dropped. A
    // marker message after them shows both were handled.
    ASSERT_TRUE(App()->WsSendJson(m));
    ASSERT_TRUE(App()->WsSendJson(m));
    ASSERT_TRUE(App()->WsSendJson({{"type", "subscribe"}, {"subscription", "marker"}}));
    ASSERT_TRUE(Eventually([&] { return !link_->dispatcher().subscriptions().Snapshot().empty(); }));
    // No polling is needed: the marker's entry in the table shows that both earlier wake-ups were
    // handled.
    EXPECT_TRUE(link_->dispatcher().TakeWakeUpSignal());
    EXPECT_FALSE(link_->dispatcher().TakeWakeUpSignal());
    // The table must be empty again before the next message type has its turn, or the wait for the
    // marker would succeed on the old entry.
    ASSERT_TRUE(App()->WsSendJson({{"type", "unsubscribe"}, {"subscription", "marker"}}));
    ASSERT_TRUE(Eventually([&] { return link_->dispatcher().subscriptions().Snapshot().empty(); }));
  }
}

// The appliance's gateway message carries the session request as its
// "data"; the session handler gets that request as it was sent.
TEST_F(LinkTest, AGatewayMessageHandsItsDataOnAsTheSessionRequest) {
  const Json request = {{"type", "prepare_session"},
                        {"session_id", "s-7"},
                        {"created_at", base::Time::Now().FormatRFC3339()},
                        {"target", {{"host", "10.0.0.5"}, {"port", 22}}}};
  ASSERT_TRUE(App()->WsSendJson({{"type", "vesk"}, {"format", "json"}, {"data", request}}));
  ASSERT_TRUE(Eventually([&] { return !sessions_->Payloads().empty(); }));
  // Waits for every task before counting, so that a request handed on twice would show as two
  // payloads.
  ASSERT_TRUE(link_->dispatcher().WaitForTasks(20s));
  auto payloads = sessions_->Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // Compared as parsed JSON, so spacing and the order of members do not matter.
  auto got = base::ParseJson(payloads[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, request);
  // A gateway message is a wake-up too (raised after the request was
  // handed on, so it may follow the handler's call).
  EXPECT_TRUE(Eventually([&] { return link_->dispatcher().TakeWakeUpSignal(); }));
}

TEST_F(LinkTest, AfterAReconnectTheSubscriptionTableIsEmpty) {
  ASSERT_TRUE(App()->WsSendJson({{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 5}}));
  ASSERT_EQ(Sent(1).size(), 1u);  // answered on the first connection
  ASSERT_EQ(link_->dispatcher().subscriptions().Snapshot().size(), 1u);
  ASSERT_TRUE(App()->WsDrop());
  // The dropped connection stays in the list, so the new one is the second and stands last.
  auto conns = App()->WaitWsConnections([](const Json& c) { return c.size() >= 2 && c.back()["open"].get<bool>(); });
  ASSERT_TRUE(conns) << conns.error().message();
  // The appliance may count the connection as open before the client does, so the client's own
  // view is awaited separately.
  ASSERT_TRUE(Eventually([&] { return link_->client().IsConnected(); }));
  // Checked once, without polling: the table has to be empty by the time the client reports that
  // it is connected. The old ticker may take a little longer to end, so the next check polls.
  EXPECT_TRUE(link_->dispatcher().subscriptions().Snapshot().empty());
  EXPECT_TRUE(Eventually([&] { return link_->dispatcher().subscriptions().RunningTasks() == 0; }));
  // No heartbeats until the appliance subscribes again.
  clock_.Advance(60s);
  // The minute just passed would be twelve ticks of the old five-second subscription. Any
  // heartbeat from them would push the count above the two answers expected below, and the new
  // subscription cannot tick because the clock does not move again.
  ASSERT_TRUE(App()->WsSendJson({{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 5}}));
  auto sent = Sent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["status"], "subscribed");
  EXPECT_TRUE(Heartbeats(sent).empty());
}

}  // namespace
}  // namespace websocket
