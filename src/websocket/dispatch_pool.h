#pragma once
// The tasks of the dispatch: every handler call that must not hold up the
// reader (component actions, monitoring commands, tunnel set-up and close,
// session requests) and every subscription's ticker runs as a task of its
// own, at once, never queued behind another. A task runs on a worker thread
// that is idle at that moment, or on a new one: a burst of messages does
// not pay for a thread per message, and an action that takes minutes holds
// up nothing else. Workers idle for longer than a while end.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace websocket {

class TaskPool {
 public:
  // `name` names the workers' threads (cut to 15 bytes).
  explicit TaskPool(std::string name, std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30));
  // Idle workers end; busy ones end after their task. Does not wait.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `fn` on an idle worker or a new one; an exception escaping it goes
  // to the process's panic handler (base/task.h) and the worker goes on.
  void Start(std::function<void()> fn);

  // Worker threads alive (busy or idle).
  std::size_t Workers() const;
  // Workers waiting for a task.
  std::size_t Idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace websocket
