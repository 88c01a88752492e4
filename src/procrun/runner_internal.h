#pragma once
// Pieces of the runner shared by its implementation files.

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
