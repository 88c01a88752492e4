/*
 * Turns event types and states into text and back, and runs the queue behind each event bus. Emit
 * stamps an event and puts it on a bounded queue; one dispatch task takes events off in order and
 * calls the subscribed handlers outside both locks, so handlers may use the bus themselves. The
 * queue, the handler list and the locks live in a block that bus and task own together, which lets
 * the task outlast the bus. Close marks the queue closed, and the task ends once it has drained
 * it.
 */
#include "procrun/events.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <shared_mutex>
#include <vector>
#include <exception>

#include "base/task.h"
#include "sentry/sentry.h"

namespace procrun {

namespace {

// Serves both directions of the conversion. The size must equal the number of rows: a spare row
// would be value-initialised to kStarted with an empty text, and ParseEventType would then accept
// "".
constexpr std::array<std::pair<EventType, std::string_view>, 14> kEventTypeNames{{
    {EventType::kStarted, "started"},
    {EventType::kAdopted, "adopted"},
    {EventType::kStopped, "stopped"},
    {EventType::kCrashed, "crashed"},
    {EventType::kReattached, "reattached"},
    {EventType::kRestarting, "restarting"},
    {EventType::kCircuitOpen, "circuit_open"},
    {EventType::kCircuitClosed, "circuit_closed"},
    {EventType::kArtifactReady, "artifact_ready"},
    {EventType::kArtifactFailed, "artifact_failed"},
    {EventType::kUpdateFound, "update_found"},
    {EventType::kRolledBack, "rolled_back"},
    {EventType::kCrashRollback, "crash_rollback"},
    {EventType::kZombieDetected, "zombie_detected"},
}};

// kNone has an empty text, so ParseState("") succeeds and yields kNone.
constexpr std::array<std::pair<State, std::string_view>, 8> kStateNames{{
    {State::kNone, ""},
    {State::kNotStarted, "not_started"},
    {State::kStarting, "starting"},
    {State::kRunning, "running"},
    {State::kStopping, "stopping"},
    {State::kStopped, "stopped"},
    {State::kFailed, "failed"},
    {State::kCircuitOpen, "circuit_open"},
}};

}  // namespace

std::shared_ptr<Logger> NewNoopLogger() {
  static const std::shared_ptr<Logger> noop = std::make_shared<NoopLogger>();
  return noop;
}

std::string_view ToString(EventType type) {
  for (const auto& [t, name] : kEventTypeNames) {
    if (t == type) return name;
  }
  return "unknown";
}

std::string_view ToString(State state) {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "unknown";
}

// Leaves *out untouched when no text matches.
bool ParseEventType(std::string_view text, EventType* out) {
  for (const auto& [t, name] : kEventTypeNames) {
    if (name == text) {
      *out = t;
      return true;
    }
  }
  return false;
}

bool ParseState(std::string_view text, State* out) {
  for (const auto& [s, name] : kStateNames) {
    if (name == text) {
      *out = s;
      return true;
    }
  }
  return false;
}

// Handlers and queue have separate locks, and no code here holds both at once, so there is no lock
// order to keep.
struct EventBus::Shared {
  Shared(std::shared_ptr<Logger> l, std::size_t cap, const base::Clock* c)
      : logger(std::move(l)), clock(c ? c : &base::SystemClock()), capacity(cap) {}

  void Dispatch();
  void CallHandler(const EventHandler& handler, const Event& event);

  const std::shared_ptr<Logger> logger;
  // Not owned: a clock passed in must outlive both the bus and its dispatch task.
  const base::Clock* const clock;
  const std::size_t capacity;

  std::shared_mutex handlers_mu;
  // Held by shared pointer so that Dispatch can copy the list without copying the handlers.
  std::vector<std::shared_ptr<const EventHandler>> handlers;

  std::mutex mu;  // guards queue and closed
  std::condition_variable cv;
  std::deque<Event> queue;
  bool closed = false;
};

EventBus::EventBus(std::shared_ptr<Logger> logger, std::size_t capacity, const base::Clock* clock)
    : s_(std::make_shared<Shared>(std::move(logger), capacity, clock)) {
  // The task captures the shared block and not `this`, so it can go on after the bus is destroyed.
  dispatcher_ = base::StartTask("event-bus", [s = s_] { s->Dispatch(); });
  dispatcher_id_ = dispatcher_.get_id();
}

EventBus::~EventBus() {
  // On another thread this joins the task. On the dispatch task it returns without joining, and
  // the thread must then be detached, since destroying a joinable std::thread terminates the
  // program.
  Close();
  // Destroyed by a handler of this bus: the task finishes on its own.
  if (std::this_thread::get_id() == dispatcher_id_ && dispatcher_.joinable()) dispatcher_.detach();
}

void EventBus::Subscribe(EventHandler handler) {
  // Calling an empty std::function would throw on each event, so it is not stored.
  if (!handler) return;
  auto h = std::make_shared<const EventHandler>(std::move(handler));
  std::unique_lock lk(s_->handlers_mu);
  s_->handlers.push_back(std::move(h));
}

void EventBus::Emit(Event event) {
  // Stamped before the lock is taken, so with several publishers the queue order can differ
  // slightly from the order of the timestamps.
  if (event.timestamp.IsZero()) event.timestamp = base::Time::FromSystem(s_->clock->Now());
  {
    std::lock_guard lk(s_->mu);
    // Checked under the lock that Dispatch holds when it decides to end, so no event can be queued
    // after the task has left.
    if (s_->closed) return;
    if (s_->queue.size() < s_->capacity) {
      s_->queue.push_back(std::move(event));
      s_->cv.notify_one();
      return;
    }
  }
  // Full: dropped. Logged without the lock held.
  if (s_->logger) {
    s_->logger->Warnf("event bus full, dropping event {} from {}", event.type, event.runner);
  }
}

void EventBus::Close() {
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
  // Closing from a handler would wait for itself: stop accepting events and
  // let the dispatch task finish on its own.
  if (std::this_thread::get_id() == dispatcher_id_) return;
  // Concurrent callers block here until the first has joined the task.
  std::call_once(join_once_, [this] {
    if (dispatcher_.joinable()) dispatcher_.join();
  });
}

void EventBus::Shared::Dispatch() {
  for (;;) {
    Event event;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return closed || !queue.empty(); });
      if (queue.empty()) return;  // closed and drained
      event = std::move(queue.front());
      queue.pop_front();
    }
    // A fresh copy for each event lets a handler call Subscribe without deadlock; the new handler
    // joins in from the next event.
    std::vector<std::shared_ptr<const EventHandler>> copy;
    {
      std::shared_lock lk(handlers_mu);
      copy = handlers;
    }
    for (const auto& h : copy) CallHandler(*h, event);
  }
}

void EventBus::Shared::CallHandler(const EventHandler& handler, const Event& event) {
  auto failed = [&](std::string_view what) {
    // Without a logger the failure is neither logged nor reported to Sentry.
    if (!logger) return;
    sentry::CapturePanic(what, {{"component", "procrun"},
                                {"operation", "event_handler"},
                                {"event_type", std::string(ToString(event.type))},
                                {"runner", event.runner}});
    logger->Errorf("event handler failed on {} event: {}", event.type, what);
  };
  // The outer guard catches what escapes the failure path itself.
  base::RunGuarded("event-handler", [&] {
    try {
      handler(event);
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
  });
}

std::shared_ptr<EventBus> NewEventBus(std::shared_ptr<Logger> logger) {
  return std::make_shared<EventBus>(std::move(logger));
}

}  // namespace procrun
