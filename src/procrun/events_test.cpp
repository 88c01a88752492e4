/*
 * Tests the text forms of events and states and the delivery rules of the event bus: order,
 * overflow, failing handlers, closing and destruction. Handlers run on the bus's own task, so the
 * tests record deliveries in a locked sink and either wait for a count or close the bus, which
 * drains the queue, before they look. Where the queue has to fill up, a gate holds the dispatch
 * task inside a handler until the test lets it go. Process IDs mostly serve as sequence numbers,
 * so order and loss can be read from the recorded events.
 */
#include "procrun/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/procrun_logger.h"

namespace procrun {
namespace {

using namespace std::chrono_literals;

using procrun::testing::LevelLogger;

// Thread-safe record of delivered events.
class Sink {
 public:
  // The returned handler points back to this sink, which therefore has to outlive the deliveries.
  // The tag tells apart several handlers that feed one sink.
  EventHandler Handler(std::string tag = "") {
    return [this, tag](const Event& e) {
      // Event and tag are added under one lock, so the same index in both lists belongs to the
      // same delivery.
      std::lock_guard lk(mu_);
      events_.push_back(e);
      tags_.push_back(tag);
      cv_.notify_all();
    };
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Tags() {
    std::lock_guard lk(mu_);
    return tags_;
  }
  // Counts deliveries, not distinct events: two handlers on one sink add two for each event. False
  // when the bound runs out first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds bound = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> tags_;
};

// A handler that blocks until released, telling when it has been entered.
class Gate {
 public:
  // Blocks on the first event only. On a later one set_value throws because the promise is already
  // set; the bus catches that and calls the next handler, so the queue drains without further
  // releases.
  EventHandler Handler() {
    return [this](const Event&) {
      entered_.set_value();
      // Bounded, so a test that fails before Release does not hang while the bus is closed.
      release_.get_future().wait_for(10s);
    };
  }
  // Works once for each gate, since a promise hands out its future a single time.
  bool WaitEntered() { return entered_.get_future().wait_for(5s) == std::future_status::ready; }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

Event Ev(EventType t, std::int64_t pid = 0, std::string runner = "quorvel-monitoring") {
  Event e;
  e.type = t;
  e.runner = std::move(runner);
  e.pid = pid;
  return e;
}

// Lower-case words joined by '_'.
bool IsSnakeCase(std::string_view text) {
  // Digits count as wrong here, while a doubled '_' inside the text passes.
  if (text.empty() || text.front() == '_' || text.back() == '_') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Every value of E from the first up to `last` has a text of its own that
// the formatter prints and `parse` maps back; the texts are snake_case but
// for `untitled`, the one value whose text is empty.
template <class E>
void ExpectDistinctTextsThatRoundTrip(E last, bool (*parse)(std::string_view, E*),
                                      std::optional<E> untitled = std::nullopt) {
  std::set<std::string_view> texts;
  // Relies on the enumerators running from 0 without gaps. A value added after `last` is not
  // covered until the caller passes the new one.
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    const auto value = static_cast<E>(i);
    const std::string_view text = ToString(value);
    SCOPED_TRACE(text);
    // An empty optional equals no value, so without `untitled` each text must be non-empty.
    EXPECT_EQ(text.empty(), untitled == value);
    if (!text.empty()) {
      EXPECT_TRUE(IsSnakeCase(text));
    }
    // A value missing from the name table would show up as this fallback text.
    EXPECT_NE(text, "unknown");
    EXPECT_TRUE(texts.insert(text).second) << "text of two values";
    EXPECT_EQ(fmt::format("{}", value), text);
    // Starts as the value 0, so for the first enumerator it is the returned true that proves the
    // match.
    E parsed{};
    ASSERT_TRUE(parse(text, &parsed));
    EXPECT_EQ(parsed, value);
  }
}

TEST(EventTextTest, EveryKindAndStateRoundTripsThroughADistinctText) {
  ExpectDistinctTextsThatRoundTrip(EventType::kZombieDetected, &ParseEventType);
  // kNone, the state of release events, has no text.
  ExpectDistinctTextsThatRoundTrip(State::kCircuitOpen, &ParseState, std::optional(State::kNone));
}

TEST(EventTextTest, FixedTextsAndRejectedOnes) {
  // Texts that logs, error reports and status reports carry.
  EXPECT_EQ(ToString(EventType::kStarted), "started");
  EXPECT_EQ(ToString(EventType::kCrashed), "crashed");
  EXPECT_EQ(ToString(EventType::kCircuitOpen), "circuit_open");
  EXPECT_EQ(ToString(EventType::kCrashRollback), "crash_rollback");
  EXPECT_EQ(ToString(State::kNone), "");
  EXPECT_EQ(ToString(State::kNotStarted), "not_started");
  EXPECT_EQ(ToString(State::kRunning), "running");
  EXPECT_EQ(ToString(State::kCircuitOpen), "circuit_open");

  // A value outside the enumeration prints as "unknown", which parses as nothing.
  EXPECT_EQ(ToString(static_cast<EventType>(1000)), "unknown");
  EXPECT_EQ(ToString(static_cast<State>(1000)), "unknown");
  EventType t{};
  State s{};
  EXPECT_FALSE(ParseEventType("unknown", &t));
  EXPECT_FALSE(ParseState("unknown", &s));
  // Parsing is exact: case and spacing count.
  EXPECT_FALSE(ParseEventType("Started", &t));
  EXPECT_FALSE(ParseEventType(" started", &t));
  EXPECT_FALSE(ParseEventType("", &t));
  EXPECT_FALSE(ParseState("RUNNING", &s));
  EXPECT_FALSE(ParseState("running ", &s));
}

// 100 events to two handlers make 200 deliveries in pairs: index 5 must be event 5 / 2 + 1 = 3
// from the "second" handler.
TEST(EventBusTest, DeliversInOrderToEveryHandlerInSubscriptionOrder) {
  EventBus bus(nullptr);
  Sink sink;
  bus.Subscribe(sink.Handler("first"));
  bus.Subscribe(sink.Handler("second"));
  for (int i = 1; i <= 100; ++i) bus.Emit(Ev(EventType::kStarted, i));
  ASSERT_TRUE(sink.WaitFor(200));
  auto events = sink.Events();
  auto tags = sink.Tags();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].pid, static_cast<std::int64_t>(i / 2 + 1));
    EXPECT_EQ(tags[i], i % 2 == 0 ? "first" : "second");
  }
}

TEST(EventBusTest, AcceptsEventsWithoutSubscribers) {
  auto bus = NewEventBus(nullptr);
  // More events than the queue holds, so some may be dropped; with a null logger that path must
  // work as well.
  for (int i = 0; i < 1000; ++i) bus->Emit(Ev(EventType::kStopped));
  bus->Close();
}

TEST(EventBusTest, StampsMissingTimestampAndKeepsAGivenOne) {
  base::FakeClock clock;
  EventBus bus(nullptr, kEventQueueSize, &clock);
  Sink sink;
  bus.Subscribe(sink.Handler());
  const base::Time given = base::Time::FromUnix(1700000000, 5);
  Event stamped = Ev(EventType::kArtifactReady);
  stamped.timestamp = given;
  bus.Emit(Ev(EventType::kStarted));
  bus.Emit(stamped);
  // Closing drains the queue, so both events are in the sink without a separate wait.
  bus.Close();
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  // The test does not advance the clock, so reading it again gives the time that was stamped.
  EXPECT_EQ(events[0].timestamp, base::Time::FromSystem(clock.Now()));
  EXPECT_EQ(events[1].timestamp, given);
}

TEST(EventBusTest, FullQueueDropsWithOneWarningEachAndNeverBlocks) {
  auto logger = std::make_shared<LevelLogger>();
  EventBus bus(logger);
  Gate gate;
  Sink sink;
  // The gate comes first, so the dispatch task stops before the sink has seen event 0.
  bus.Subscribe(gate.Handler());
  bus.Subscribe(sink.Handler());
  bus.Emit(Ev(EventType::kStarted, 0));  // taken by the dispatch task, which then blocks
  ASSERT_TRUE(gate.WaitEntered());
  constexpr int kExtra = 7;
  // Event 0 has already left the queue, so events 1 to 256 fill it and 257 to 263 are dropped.
  for (int i = 1; i <= static_cast<int>(kEventQueueSize) + kExtra; ++i) bus.Emit(Ev(EventType::kCrashed, i));
  // Emit logs a drop before it returns, so the warnings can be counted without waiting. The
  // handler failures that the gate causes later are logged as errors and do not count here.
  auto warnings = logger->Lines("warn");
  ASSERT_EQ(warnings.size(), static_cast<std::size_t>(kExtra));
  EXPECT_NE(warnings[0].find("crashed"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("quorvel-monitoring"), std::string::npos) << warnings[0];
  gate.Release();
  bus.Close();
  auto events = sink.Events();
  // Event 0 plus the 256 queued ones, which must arrive without a gap.
  ASSERT_EQ(events.size(), kEventQueueSize + 1);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].pid, static_cast<std::int64_t>(i));
}

TEST(EventBusTest, FailingHandlerDoesNotStopOthersOrLaterEvents) {
  struct Case {
    const char* name;
    bool with_logger;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"std exception, logged", true, [] { throw std::runtime_error("handler broke"); }},
      {"other exception, logged", true, [] { throw 42; }},
      {"std exception, no logger", false, [] { throw std::logic_error("quiet"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created in each case, so that the case without a logger can check that nothing was written
    // to it.
    auto logger = std::make_shared<LevelLogger>();
    EventBus bus(c.with_logger ? logger : nullptr);
    Sink before, after;
    bus.Subscribe(before.Handler());
    // Sits between the two sinks: `after` shows that the throw did not skip the next handler, and
    // the second event shows that the task survived.
    bus.Subscribe([&](const Event& e) {
      if (e.type == EventType::kCrashed) c.fail();
    });
    bus.Subscribe(after.Handler());
    bus.Emit(Ev(EventType::kCrashed, 1));
    bus.Emit(Ev(EventType::kRestarting, 2));
    bus.Close();
    EXPECT_EQ(before.Events().size(), 2u);
    ASSERT_EQ(after.Events().size(), 2u);
    EXPECT_EQ(after.Events()[1].type, EventType::kRestarting);
    auto errors = logger->Lines("error");
    if (c.with_logger) {
      // Just the first of the two events makes the handler throw, so one error line is expected.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("crashed"), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

TEST(EventBusTest, CloseDeliversQueuedEventsAndDropsLaterOnesSilently) {
  auto logger = std::make_shared<LevelLogger>();
  EventBus bus(logger);
  Gate gate;
  Sink sink;
  bus.Subscribe(gate.Handler());
  bus.Subscribe(sink.Handler());
  bus.Emit(Ev(EventType::kStarted, 1));
  ASSERT_TRUE(gate.WaitEntered());
  // These 49 events fit in the queue, so none is lost to overflow.
  for (int i = 2; i <= 50; ++i) bus.Emit(Ev(EventType::kStarted, i));
  // Runs on a thread of its own because Close blocks until the gate opens.
  auto closer = std::async(std::launch::async, [&] { bus.Close(); });
  // Close waits for the blocked handler; let it go.
  EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout);
  gate.Release();
  ASSERT_EQ(closer.wait_for(5s), std::future_status::ready);
  // The event held at the gate plus the 49 queued behind it.
  EXPECT_EQ(sink.Events().size(), 50u);

  bus.Emit(Ev(EventType::kStopped, 99));
  bus.Close();  // a second close returns at once
  EXPECT_EQ(sink.Events().size(), 50u);
  EXPECT_TRUE(logger->Lines("warn").empty());
}

TEST(EventBusTest, HandlersMaySubscribePublishAndCloseFromTheDispatchTask) {
  EventBus bus(nullptr);
  Sink sink, late;
  bus.Subscribe(sink.Handler());
  bus.Subscribe([&](const Event& e) {
    if (e.type == EventType::kCrashed) {
      // The handler list was copied before this event's handlers ran, so `late` misses the crash
      // event and gets the next one.
      bus.Subscribe(late.Handler());
      bus.Emit(Ev(EventType::kRestarting, e.pid));
    }
    if (e.type == EventType::kRestarting) bus.Close();  // must not wait for itself
  });
  bus.Emit(Ev(EventType::kCrashed, 7));
  // Waits for the event that the handler publishes; closing earlier could drop it. The sink is
  // subscribed first, so it records that event before the handler calls Close.
  ASSERT_TRUE(sink.WaitFor(2));
  // This call comes from outside the dispatch task, so it joins it, and `late` is complete when it
  // is read below.
  bus.Close();
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, EventType::kRestarting);
  // The late handler sees the events dispatched after it subscribed.
  ASSERT_EQ(late.Events().size(), 1u);
  EXPECT_EQ(late.Events()[0].type, EventType::kRestarting);
}

TEST(EventBusTest, LastOwnerMayLetGoFromAHandler) {
  auto bus = NewEventBus(nullptr);
  std::shared_ptr<EventBus> holder = bus;
  std::promise<void> go, done;
  std::shared_future<void> go_f = go.get_future().share();
  // The closure stays valid after the bus is gone, because the dispatch task holds its own
  // reference to it during the call.
  bus->Subscribe([&holder, &done, go_f](const Event&) {
    go_f.wait_for(5s);
    holder.reset();  // the last reference: the bus is destroyed on its own task
    done.set_value();
  });
  bus->Emit(Ev(EventType::kStopped));
  // Has to come before go.set_value, so that the reference dropped in the handler is the last one.
  bus.reset();
  go.set_value();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(EventBusTest, ConcurrentPublishersAndClosersNeverFail) {
  // Repeated so that publishers and closers meet in different orders.
  for (int round = 0; round < 20; ++round) {
    auto logger = std::make_shared<LevelLogger>();
    auto bus = NewEventBus(logger);
    std::atomic<int> delivered{0};
    // Needs no lock, since it is touched only on the dispatch task.
    std::vector<std::int64_t> last(8, 0);
    std::atomic<bool> out_of_order{false};
    bus->Subscribe([&](const Event& e) {
      delivered.fetch_add(1);
      // Per publisher, events arrive in publishing order.
      auto& prev = last[static_cast<std::size_t>(e.exit_code)];
      // Events dropped on a full queue leave gaps, so the numbers must rise but need not be
      // consecutive.
      if (e.pid <= prev) out_of_order = true;
      prev = e.pid;
    });
    std::vector<std::thread> publishers;
    for (int p = 0; p < 8; ++p) {
      publishers.emplace_back([&, p] {
        for (int i = 1; i <= 200; ++i) {
          Event e = Ev(EventType::kStarted, i);
          // The exit code carries the publisher's index and the process ID its sequence number.
          e.exit_code = p;
          bus->Emit(e);
        }
      });
    }
    // Both closers start while events are being published, so how many get through differs from
    // round to round.
    std::thread closer1([&] { bus->Close(); });
    std::thread closer2([&] { bus->Close(); });
    for (auto& t : publishers) t.join();
    closer1.join();
    closer2.join();
    // Close has returned in both threads, so the dispatch task has ended and the count is final.
    const int after_close = delivered.load();
    bus->Emit(Ev(EventType::kStopped));
    bus.reset();
    EXPECT_EQ(delivered.load(), after_close);
    EXPECT_LE(after_close, 8 * 200);
    EXPECT_FALSE(out_of_order.load());
    // Every publish that was neither queued nor dropped silently was warned about.
    EXPECT_LE(after_close + static_cast<int>(logger->Lines("warn").size()), 8 * 200);
  }
}

}  // namespace
}  // namespace procrun
