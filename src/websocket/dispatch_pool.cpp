#include "websocket/dispatch_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/task.h"

namespace websocket {

// Start queues the task and, unless enough workers wait for work, starts
// one more: every queued task has a worker free for it.
struct TaskPool::State {
  std::string name;
  std::chrono::nanoseconds idle_timeout;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  std::size_t waiting = 0;                  // workers waiting for work; guarded by mu
  std::size_t workers = 0;                  // guarded by mu
  bool stopping = false;                    // guarded by mu

  static void Work(const std::shared_ptr<State>& self) {
    std::unique_lock lk(self->mu);
    for (;;) {
      if (!self->queue.empty()) {
        auto fn = std::move(self->queue.front());
        self->queue.pop_front();
        lk.unlock();
        base::RunGuarded(self->name, fn);
        fn = nullptr;  // what the task held goes before the worker waits
        lk.lock();
        continue;
      }
      if (self->stopping) break;
      ++self->waiting;
      const bool work = self->cv.wait_for(lk, self->idle_timeout, [&] { return !self->queue.empty() || self->stopping; });
      --self->waiting;
      if (!work) break;  // idle for the whole idle time
    }
    --self->workers;
  }
};

TaskPool::TaskPool(std::string name, std::chrono::nanoseconds idle_timeout) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

void TaskPool::Start(std::function<void()> fn) {
  bool spawn = false;
  {
    std::lock_guard lk(state_->mu);
    state_->queue.push_back(std::move(fn));
    if (state_->queue.size() > state_->waiting) {
      ++state_->workers;
      spawn = true;
    }
  }
  if (spawn) {
    base::StartDetachedTask(state_->name, [self = state_] { State::Work(self); });
  } else {
    state_->cv.notify_one();
  }
}

std::size_t TaskPool::Workers() const {
  std::lock_guard lk(state_->mu);
  return state_->workers;
}

std::size_t TaskPool::Idle() const {
  std::lock_guard lk(state_->mu);
  return state_->waiting;
}

}  // namespace websocket
