#pragma once
// Pieces of the runner shared by its implementation files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "os/spawn.h"
#include "procrun/runner.h"

namespace procrun {

// One spawned child or adopted process of a runner.
struct Runner::ProcessSlot {
  std::int64_t pid = 0;
  std::unique_ptr<os::Process> process;  // null for an adopted process

  // Set when another runner of this process has adopted the process (the
  // runner of an earlier run of the agent keeps its child's handle when the
  // child outlives that run). Its end, brought about or watched by the
  // adopter, is then neither a crash nor a reason to restart here, and the
  // PID file, now the adopter's, is left alone.
  std::atomic<bool> handed_over{false};
  // Every slot is listed by PID while it exists (Register, the destructor),
  // so that an adoption can mark the slots of other runners that hold the
  // same process (TakeOver).
  ProcessSlot() = default;
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;
  ~ProcessSlot();
  void Register();
  // Marks every other listed slot of `pid` as handed over.
  static void TakeOver(std::int64_t pid, const ProcessSlot* adopter);

  // Raised once, when the process has ended (by its exit watcher or monitor).
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  void Raise();
  bool WaitDone(std::chrono::nanoseconds d);
  bool IsDone();

  // Output pumps of a child; cancelled when the drain after its end is over.
  base::WaitGroup pumps;
  base::Context pump_ctx;
  base::CancelFunc pump_cancel;

  // Liveness monitor of an adopted process; cancelled by a stop.
  base::Context monitor_ctx;
  base::CancelFunc monitor_cancel;
};

// Bus handlers reach the runner through this; the runner clears it (under
// the exclusive lock) before it goes away.
struct Runner::HookGuard {
  std::shared_mutex mu;
  Runner* runner = nullptr;
};

// The child's environment: the agent's own entries, then the configured
// ones, then the managed-process marker; a name that occurs more than once
// keeps its first position and its last value. Names are compared as the
// platform compares them (os::EnvironmentNamesIgnoreCase): here
// HTTPS_PROXY and https_proxy are two variables.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& own, const std::vector<std::string>& extra);

}  // namespace procrun
