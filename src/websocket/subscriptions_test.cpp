// Subscriptions on a fake clock: intervals, responses, heartbeats, and the
// end of a subscription's task when it is replaced, unsubscribed, cleared or
// closed.
#include "websocket/subscriptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "metrics/collector.h"
#include "websocket/dispatch.h"
#include "websocket/dispatch_testing.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::IdentityPlatform;
using testing::LogCapture;
using testing::RecordingSender;

// Polls on the real clock, since tasks end on their own threads and the fake clock says nothing
// about their progress. The condition is tested before the deadline, so it is tried at least once
// even with a zero bound.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Drives the subscriptions through the dispatcher with JSON text, so the reading of the request is
// covered too. One fake clock serves as both time source and sleeper, so tickers move only when a
// test advances it.
class SubscriptionsTest : public ::testing::Test {
 protected:
  SubscriptionsTest() {
    platform_ = std::make_shared<IdentityPlatform>();
    collector_ = std::make_shared<metrics::Collector>(platform_);
    DispatcherConfig c;
    c.sender = sender_;
    c.collector = collector_;
    c.clock = &clock_;
    c.subscriptions.clock = &clock_;
    c.subscriptions.sleeper = &clock_;
    dispatcher_ = Dispatcher::New(c);
  }
  ~SubscriptionsTest() override {
    // Closing comes first: it ends the lifetime that the tickers' contexts derive from. Without
    // it, tasks asleep on a fake clock that nobody advances would hold the wait until its bound.
    sender_->Close();
    EXPECT_TRUE(dispatcher_->WaitForTasks(10s));
  }
  void Send(const Json& m) { dispatcher_->HandleMessage(m.dump()); }
  Subscriptions& subs() { return dispatcher_->subscriptions(); }
  // Advances the fake clock by `d` once `sleepers` tasks wait on it.
  void Tick(std::chrono::nanoseconds d, int sleepers = 1) {
    // A task computes its first tick from the time at which it starts. Advancing before it sleeps
    // could make that start late and move the tick beyond the point the test expects.
    ASSERT_TRUE(clock_.WaitForSleepers(sleepers));
    clock_.Advance(d);
  }

  // Declared first and so destroyed last: the dispatcher's subscriptions keep references to this
  // clock.
  base::FakeClock clock_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<IdentityPlatform> platform_;
  std::shared_ptr<metrics::Collector> collector_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

TEST_F(SubscriptionsTest, TheEffectiveInterval) {
  struct Case {
    const char* name;
    Json interval;  // null: the member is missing
    std::int64_t want;
  };
  // The cases lie on both sides of each bound: 5.9 is above the minimum and cut to 5, 4.99 is
  // raised to 5, and 86401 is lowered to 86400. The text "60" is not read as a number and gets the
  // default of 30.
  const Case cases[] = {
      {"missing", nullptr, 30},
      {"a text", "60", 30},
      {"a bool", true, 30},
      {"below the minimum", 2, 5},
      {"zero", 0, 5},
      {"negative", -10, 5},
      {"a fraction, cut towards zero", 7.9, 7},
      {"just above the minimum", 5.9, 5},
      {"a fraction below the minimum", 4.99, 5},
      {"whole seconds", 120, 120},
      {"one day", 86400, 86400},
      {"above one day", 86401, 86400},
      {"far beyond any duration", 1e300, 86400},
      {"the largest integer", std::numeric_limits<std::uint64_t>::max(), 86400},
      {"a huge negative", -1e300, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Drops the previous case's answer, so the wait below sees this one alone. The clock stands
    // still in this test, so no heartbeat can slip in between.
    sender_->Reset();
    Json m = {{"type", "subscribe"}, {"subscription", "heartbeat"}};
    if (!tc.interval.is_null()) m["interval"] = tc.interval;
    Send(m);
    auto sent = sender_->WaitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Json({{"type", "subscription_response"}, {"subscription", "heartbeat"}, {"status", "subscribed"},
                             {"interval", tc.want},
                             {"message", fmt::format("subscribed to heartbeat every {}s", tc.want)}}));
    EXPECT_EQ(subs().Snapshot().at("heartbeat"), std::chrono::seconds(tc.want));
  }
  // Each replaced the one before: one subscription, one task.
  EXPECT_EQ(subs().Snapshot().size(), 1u);
  // Replaced tasks end on their own threads a little after the answer, so the count is polled
  // rather than read once.
  EXPECT_TRUE(Eventually([&] { return subs().RunningTasks() == 1; }));
}

TEST_F(SubscriptionsTest, HeartbeatsEveryInterval) {
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 10}});
  ASSERT_EQ(sender_->WaitFor(1).size(), 1u);
  // Nothing at once; then one per interval.
  Tick(9s);
  // Moves no time, but waits until the task is asleep; at 9 of 10 seconds only the subscribe
  // answer may have been sent.
  Tick(0s);
  EXPECT_EQ(sender_->Sent().size(), 1u);
  Tick(1s);
  auto sent = sender_->WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  // The steps of 9, 0 and 1 seconds add up to the interval of 10, so the first heartbeat carries
  // the start time plus 10 in both time fields.
  const std::string at = base::Time::FromUnix(1767225610).FormatRFC3339Nano();
  EXPECT_EQ(sent[1], Json({{"type", "heartbeat"},
                           {"subscription", "heartbeat"},
                           {"data",
                            {{"agent_id", "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e"},
                             {"hostname", "host-1"},
                             {"last_seen_at", at},
                             {"status", "online"},
                             {"stats_enabled", true}}},
                           {"timestamp", at}}));
  Tick(10s);
  ASSERT_EQ(sender_->WaitFor(3).size(), 3u);

  // The platform cannot tell the host name: the default, the real UUID.
  platform_->hostname = base::Fail("no host name");
  // The host name was changed only after the third heartbeat had arrived, so that tick had already
  // read the old value and this one reads the new.
  Tick(10s);
  sent = sender_->WaitFor(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["data"]["hostname"], "unknown");
  EXPECT_EQ(sent[3]["data"]["agent_id"], "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e");
  platform_->uuid = base::Fail("no UUID");
  Tick(10s);
  sent = sender_->WaitFor(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4]["data"]["agent_id"], "unknown");

  // While the connection is down heartbeats are dropped, not kept.
  sender_->connected = false;
  // This counter rises even for a message that is dropped. Waiting for it to rise proves that a
  // heartbeat was attempted while disconnected, which the unchanged list of sent messages could
  // not show alone.
  const int posts = sender_->posts;
  Tick(10s);
  EXPECT_TRUE(Eventually([&] { return sender_->posts > posts; }));
  sender_->connected = true;
  EXPECT_EQ(sender_->Sent().size(), 5u);
}

TEST_F(SubscriptionsTest, AReplacedSubscriptionsTaskEndsAtOnce) {
  Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 60}});
  // Makes sure the first task is already asleep for its 60 seconds, so the replacement has to wake
  // a sleeper.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 10}});
  // Without advancing the clock the first task is gone: nothing leaks per
  // replacement.
  EXPECT_TRUE(Eventually([&] { return subs().RunningTasks() == 1; }));
  // With these there have been 22 subscribe requests for one name, and still a single task may
  // remain.
  for (int i = 0; i < 20; ++i) Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 10}});
  EXPECT_TRUE(Eventually([&] { return subs().RunningTasks() == 1; }));
  // Only one heartbeat stream results.
  sender_->Reset();
  Tick(10s);
  ASSERT_EQ(sender_->WaitFor(1).size(), 1u);
  // Waits for the remaining task to be asleep again without moving time, then checks that the one
  // interval gave just one message.
  Tick(0s);
  EXPECT_EQ(sender_->Sent().size(), 1u);
}

TEST_F(SubscriptionsTest, Unsubscribe) {
  Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 10}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Send(Json{{"type", "unsubscribe"}, {"subscription", "heartbeat"}});
  auto sent = sender_->WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], Json({{"type", "subscription_response"}, {"subscription", "heartbeat"}, {"status", "unsubscribed"},
                           {"interval", 0}, {"message", "unsubscribed from heartbeat"}}));
  EXPECT_TRUE(Eventually([&] { return subs().RunningTasks() == 0; }));
  EXPECT_TRUE(subs().Snapshot().empty());
  // A name not in the table: no answer.
  Send(Json{{"type", "unsubscribe"}, {"subscription", "heartbeat"}});
  // Advances the clock directly because no task is left to wait for; Tick would first wait for a
  // sleeper. Six intervals pass, and the two messages stay the subscribe and unsubscribe answers.
  clock_.Advance(60s);
  EXPECT_EQ(sender_->Sent().size(), 2u);
}

TEST_F(SubscriptionsTest, RequestsThatCreateNothing) {
  // The name is empty and the interval 0 because an error response fills in neither.
  const Json error = {{"type", "subscription_response"}, {"subscription", ""}, {"status", "error"}, {"interval", 0},
                      {"message", "subscription name must be a text"}};
  Send(Json{{"type", "subscribe"}, {"subscription", 7}});
  Send(Json{{"type", "subscribe"}});
  // An unsubscribe whose name is an object gets the error response, unlike one for an unknown text
  // name, which gets no answer.
  Send(Json{{"type", "unsubscribe"}, {"subscription", {{"a", 1}}}});
  // One byte over the limit of 64, so it is refused for its length and gets a different message
  // from the three above.
  Send(Json{{"type", "subscribe"}, {"subscription", std::string(65, 'x')}});
  auto sent = sender_->WaitFor(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], error);
  EXPECT_EQ(sent[1], error);
  EXPECT_EQ(sent[2], error);
  EXPECT_EQ(sent[3]["status"], "error");
  EXPECT_TRUE(subs().Snapshot().empty());
  EXPECT_EQ(subs().RunningTasks(), 0);

  // A bounded table: the 33rd name is refused.
  for (int i = 0; i < 33; ++i) Send(Json{{"type", "subscribe"}, {"subscription", fmt::format("s{}", i)}});
  // The 4 errors above plus 33 answers make 37: 32 confirmations, then the refusal as the last.
  // The clock does not move, so no tick adds to them.
  sent = sender_->WaitFor(4 + 33);
  ASSERT_EQ(sent.size(), 37u);
  EXPECT_EQ(sent.back()["status"], "error");
  EXPECT_EQ(sent.back()["message"], "at most 32 subscriptions");
  EXPECT_EQ(subs().Snapshot().size(), 32u);
}

TEST_F(SubscriptionsTest, OtherNamesWarnEveryIntervalAndSendNothing) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  Send(Json{{"type", "subscribe"}, {"subscription", "metrics"}, {"interval", 5}});
  ASSERT_EQ(sender_->WaitFor(1).size(), 1u);
  auto warnings = [&] {
    const std::string text = log.Text();
    std::size_t n = 0;
    // Stepping one past the start of each match keeps the search from finding the same warning
    // again.
    for (std::size_t p = 0; (p = text.find("subscription metrics has nothing to send", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  Tick(5s);
  // The warning is awaited before the clock moves again, so the two ticks are seen one at a time.
  EXPECT_TRUE(Eventually([&] { return warnings() == 1; }));
  Tick(5s);
  EXPECT_TRUE(Eventually([&] { return warnings() == 2; }));
  // The one message is the answer to the subscribe request; neither tick sent anything.
  EXPECT_EQ(sender_->Sent().size(), 1u);
}

TEST_F(SubscriptionsTest, ALostConnectionEmptiesTheTableAndCloseStopsEveryTicker) {
  Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 10}});
  Send(Json{{"type", "subscribe"}, {"subscription", "other"}, {"interval", 10}});
  // Both tasks must be asleep first, so the lost connection is shown to wake sleeping tickers
  // without any advance of the clock.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  dispatcher_->OnConnectionLost();
  EXPECT_TRUE(subs().Snapshot().empty());
  EXPECT_TRUE(Eventually([&] { return subs().RunningTasks() == 0; }));
  sender_->Reset();
  clock_.Advance(60s);
  EXPECT_TRUE(sender_->Sent().empty());  // no heartbeats until the appliance subscribes again

  Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 10}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Stops the ticker while the sender's lifetime goes on, which is why a new subscription can
  // still run further down.
  dispatcher_->OnClose();
  EXPECT_TRUE(Eventually([&] { return subs().RunningTasks() == 0; }));
  EXPECT_EQ(subs().Snapshot().size(), 1u);  // entries stay

  // The client's lifetime ends tasks too.
  Send(Json{{"type", "subscribe"}, {"subscription", "third"}, {"interval", 10}});
  // One sleeper is enough although two entries are held, since the heartbeat's task has already
  // ended.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Only the sender is closed here, without another OnClose, so the task has to end through its
  // context's link to the lifetime.
  sender_->Close();
  EXPECT_TRUE(Eventually([&] { return subs().RunningTasks() == 0; }));
}

}  // namespace
}  // namespace websocket
