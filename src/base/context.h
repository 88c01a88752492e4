#pragma once
// Cancellation contexts: a tree of cancellable scopes with deadlines and values.
//
// A Context is a cheap handle. Cancelling a context cancels all contexts
// derived from it. Blocking calls take a Context and return early once it is
// done; `Err()` tells whether it was cancelled or ran past its deadline.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// Returned by Context::Err after a cancel.
extern const Error ErrCanceled;
// Returned by Context::Err after the deadline passed.
extern const Error ErrDeadlineExceeded;

// A key for context values; compare by address, so declare one static
// instance per kind of value: `inline const base::ContextKey kSpanKey{"span"};`
struct ContextKey {
  const char* name;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt while live.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one; never negative).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context is done.
  void Wait() const;

  // The value stored under `key` here or in an ancestor, or an empty any.
  const std::any* Value(const ContextKey& key) const;
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Calls `fn` once the context is done (at once, on this thread, when it is
  // already done). The returned handle unregisters on destruction; `fn` runs
  // on the cancelling thread and must not block.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<struct ContextNode> node_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  // A descriptor that becomes readable once the context is done, for poll()
  // loops. Owned by the context; valid while any handle to it lives.
  int WaitFd() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const ContextKey&, std::any);
  explicit Context(std::shared_ptr<ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<ContextNode> node_;
};

// A child that ends when `parent` ends or the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or `timeout` from now).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child carrying `value` under `key`; it ends with its parent.
Context WithValue(const Context& parent, const ContextKey& key, std::any value);

// Sleeps for `d` unless `ctx` ends first; false when the context ended.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace base
