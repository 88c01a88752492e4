#pragma once
// Lifecycle events of a managed component and the per-component event bus.
//
// The process runner and the release manager publish every change of a
// component's life as an Event; the agent core and the runner's crash
// handling subscribe. Publishing never blocks: events go through a bounded
// queue to one dispatch task per bus, which calls the handlers in
// subscription order.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/time.h"

namespace procrun {

// A format string together with where it was written, so that a logger
// that shows call sites shows the caller's line, not the adapter's.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

// The logging interface of the supervision package (event bus, runner,
// restarter, PID guard, release manager). Implementations write one line per
// call; they must be safe to call from several tasks at once. Every call
// carries the caller's source location (filled in by the default argument).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  virtual void Error(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  virtual void Info(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  virtual void Warn(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  // False when debug lines are dropped anyway; Debugf then formats nothing.
  virtual bool DebugEnabled() const { return true; }

  template <class... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!DebugEnabled()) return;
    Debug(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Error(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Info(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Warn(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
};

// A logger that discards everything.
class NoopLogger final : public Logger {
 public:
  void Debug(std::string_view, const std::source_location&) override {}
  void Error(std::string_view, const std::source_location&) override {}
  void Info(std::string_view, const std::source_location&) override {}
  void Warn(std::string_view, const std::source_location&) override {}
  bool DebugEnabled() const override { return false; }
};
// A shared discarding logger.
std::shared_ptr<Logger> NewNoopLogger();

// The kind of a lifecycle event. Text forms (ToString) appear in logs and
// status reports.
enum class EventType {
  kStarted,         // "started"
  kAdopted,         // "adopted"
  kStopped,         // "stopped"
  kCrashed,         // "crashed"
  kReattached,      // "reattached"
  kRestarting,      // "restarting"
  kCircuitOpen,     // "circuit_open"
  kCircuitClosed,   // "circuit_closed"
  kArtifactReady,   // "artifact_ready"
  kArtifactFailed,  // "artifact_failed"
  kUpdateFound,     // "update_found": a new release is about to be downloaded
  kRolledBack,      // "rolled_back": the previous build was restored
  kCrashRollback,   // "crash_rollback": a crash inside the rollback window caused a rollback
  kZombieDetected,  // "zombie_detected": accepted by subscribers, published by nobody
};

// The process state of a runner. kNone ("") is the state of release events.
enum class State {
  kNone,         // ""
  kNotStarted,   // "not_started"
  kStarting,     // "starting"
  kRunning,      // "running"
  kStopping,     // "stopping"
  kStopped,      // "stopped"
  kFailed,       // "failed"
  kCircuitOpen,  // "circuit_open"
};

std::string_view ToString(EventType type);
std::string_view ToString(State state);
// The event type or state with exactly this text; false when there is none.
bool ParseEventType(std::string_view text, EventType* out);
bool ParseState(std::string_view text, State* out);

// One lifecycle event, passed by value.
struct Event {
  EventType type = EventType::kStarted;
  // Who published it: the runner's name for runner events, the component
  // name for release events.
  std::string runner;
  // Process concerned, 0 when none.
  std::int64_t pid = 0;
  // Exit code of a crashed process (-1 when it cannot be read), 0 otherwise.
  std::int64_t exit_code = 0;
  // Failure text or short description, empty when none.
  std::string error;
  State from_state = State::kNone;
  State to_state = State::kNone;
  // When it happened; the bus stamps the current time when left zero.
  base::Time timestamp;
  // Release concerned (release events only).
  std::string build_id;
  std::string version;
  // "crashed" of a spawned child (PID 0): its latest standard-error lines,
  // oldest first (at most 100); empty for every other event.
  std::vector<std::string> stderr_tail;
};

using EventHandler = std::function<void(const Event&)>;

// Number of events a bus queues for dispatch.
inline constexpr std::size_t kEventQueueSize = 256;

// The event bus of one component. Thread-safe. Handlers all run on the bus's
// one dispatch task, one after the other, each under its own recovery
// handler: a handler that throws is reported and logged (when the bus has a
// logger) and the next handler is called.
class EventBus {
 public:
  // Starts the dispatch task. `logger` may be null (the bus then logs
  // nothing). `capacity` and `clock` exist for tests.
  explicit EventBus(std::shared_ptr<Logger> logger, std::size_t capacity = kEventQueueSize,
                    const base::Clock* clock = &base::SystemClock());
  // Closes the bus (see Close). Must not run on the bus's dispatch task.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Appends a handler; there is no way to unsubscribe. A handler subscribed
  // late receives the events dispatched after the subscription.
  void Subscribe(EventHandler handler);

  // Queues the event without ever blocking. After Close has begun the event
  // is dropped silently; when the queue is full it is dropped with a warning.
  // A zero timestamp is replaced by the current time.
  void Emit(Event event);

  // Stops accepting events, lets the dispatch task deliver what is queued and
  // returns once it has ended. Any number of calls; must not be called from
  // a handler of this bus.
  void Close();

 private:
  // Shared with the dispatch task, which keeps it alive until it ends (also
  // when the last owner lets go of the bus from inside a handler).
  struct Shared;
  std::shared_ptr<Shared> s_;
  std::once_flag join_once_;
  std::thread dispatcher_;
  // Fixed at construction: Close compares against it while another caller
  // may be joining (and so resetting) dispatcher_.
  std::thread::id dispatcher_id_;
};

// A new bus with the default queue size (see EventBus).
std::shared_ptr<EventBus> NewEventBus(std::shared_ptr<Logger> logger);

}  // namespace procrun

template <>
struct fmt::formatter<procrun::EventType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(procrun::EventType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(procrun::ToString(t), ctx);
  }
};
template <>
struct fmt::formatter<procrun::State> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(procrun::State s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(procrun::ToString(s), ctx);
  }
};
