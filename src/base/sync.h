#pragma once
// Small synchronisation helpers: a one-slot signal and a wait group.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

// A one-slot signal: raising an already raised signal does nothing; taking it
// empties the slot. Like a Go channel of capacity one used for wake-ups.
class Signal {
 public:
  // Fills the slot (never blocks).
  void Raise();
  // Empties the slot; true when it was full.
  bool TryTake();
  // True while the slot is full.
  bool IsRaised() const;
  // Waits until the slot is full (and empties it), `timeout` passes or `ctx`
  // ends; true when the signal was taken.
  bool Wait(const Context& ctx, std::chrono::nanoseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Counts running tasks; Wait blocks until the count drops to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True when the count reached zero within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout);
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A shared pointer that threads read and replace. Used where
// std::atomic<std::shared_ptr> would do: libstdc++ guards that one's pointer
// with a lock bit ThreadSanitizer cannot see, so every replace racing a read
// is reported; a mutex it can see, and an uncontended one costs as little.
template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> initial) : value_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Replaces the pointer and returns the one it held (released by the
  // caller, outside the lock).
  std::shared_ptr<T> Exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    return next;
  }
  void Store(std::shared_ptr<T> next) { Exchange(std::move(next)); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace base
