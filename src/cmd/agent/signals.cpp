#include "cmd/agent/signals.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/agent/options.h"
#include "cmd/agent/run.h"
#include "logger/logger.h"
#include "os/signals.h"

namespace cmdagent {
namespace {

// How long the line of a start-up signal may take before the process ends
// anyway (the log file may sit on the share that hangs).
constexpr std::chrono::seconds kLineBound{1};

std::mutex g_mu;
std::function<void(std::string)> g_handler;  // guarded by g_mu

// A signal before the run is up: one line, then the process ends. The
// instance lock ends with the process.
[[noreturn]] void EndStartUp(std::string_view name) {
  const std::string line = fmt::format("start-up interrupted by signal: {}; exiting", name);
  if (logger::Global()) {
    auto written = std::make_shared<base::Signal>();
    base::StartDetachedTask("signal-line", [line, written] {
      logger::Warnf("{}", line);
      written->Raise();
    });
    written->Wait(base::Context::Background(), kLineBound);
  } else {
    std::fputs(fmt::format("{}: {}\n", kProgramName, line).c_str(), stdout);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kExitFailure);
}

}  // namespace

void StartSignalTask() {
  os::BlockConsoleSignals();
  base::StartDetachedTask("signals", [] {
    for (;;) {
      const std::string name(os::ConsoleSignalName(os::WaitForConsoleSignal()));
      std::function<void(std::string)> handler;
      {
        std::lock_guard lk(g_mu);
        handler = g_handler;
      }
      if (!handler) EndStartUp(name);
      handler(name);
    }
  });
}

void RouteSignals(std::function<void(std::string)> handler) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(handler);
}

}  // namespace cmdagent
