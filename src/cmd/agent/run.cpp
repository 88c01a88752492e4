// The agent's process life: logger, instance lock, error reporting, the
// agent object, the one-shot options, initialisation, and then the run
// task with the wait for the first of four events (run result, named stop
// event, restart request, console signal).
#include "cmd/agent/run.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/kinds.h"
#include "agent/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "bootstrap/bootstrap.h"
#include "cmd/agent/instance_lock.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/version.h"
#include "logger/logger.h"
#include "os/host.h"
#include "os/stop_event.h"
#include "paths/paths.h"
#include "sentry/sentry.h"

namespace cmdagent {
namespace {

const std::string kComponent(logger::kAgentComponentName);

// Flushed at once, so the line is out even when stdout is a pipe or a file.
void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

sentry::Tags StepTags(std::string_view step) {
  return {{sentry::kTagComponent, kComponent}, {sentry::kTagStep, std::string(step)}};
}

// Ends the process now: no static destructors, no waiting for tasks that
// may still use what they own. The byte-range instance lock ends with it.
[[noreturn]] void ExitNow(int code) {
  // _Exit need not write out buffered output, so both streams are flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The first of the four events; later ones are dropped.
struct Event {
  enum class Kind { kRunResult, kStopEvent, kRestart, kSignal } kind;
  std::optional<base::Error> error;  // kRunResult
  std::string signal;                // kSignal
};

// Holds one event at most. Any thread may offer; the main thread waits.
class EventQueue {
 public:
  void Offer(Event e) {
    {
      std::lock_guard lk(mu_);
      // The first offer wins, so a signal that comes during a restart cannot change the exit code
      // already decided.
      if (first_) return;
      first_ = std::move(e);
    }
    cv_.notify_all();
  }
  Event Wait() {
    std::unique_lock lk(mu_);
    // The condition covers an event offered before the wait began as well as wake-ups without
    // cause.
    cv_.wait(lk, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> first_;
};

std::string HostName() { return os::HostName().value_or(""); }

}  // namespace

// Runs `stop` on a detached task and waits at most `limit`. False means `stop` may still be
// running and using its objects, so the caller must not tear them down. The signal is shared
// because the task may raise it after this function has returned.
bool ShutdownWithTimeout(std::function<void()> stop, std::chrono::nanoseconds limit) {
  auto done = std::make_shared<base::Signal>();
  base::StartDetachedTask("shutdown", [stop = std::move(stop), done] {
    stop();
    done->Raise();
  });
  if (done->Wait(base::Context::Background(), limit)) return true;
  logger::Warnf("shutdown did not finish within {} s; exiting anyway",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return false;
}

// Failures before the lock is held are printed and returned directly. After that a path ends
// through failure_exit, finish or ExitNow, so that reports are flushed and the lock is let go, by
// Release or by the end of the process.
int Run(const Options& opts) {
  // 1. Logger.
  if (auto st = logger::Install(agent::LoggerConfig(opts.debug)); !st) {
    PrintLine(fmt::format("{}: cannot start logging: {}", kProgramName, st.error()));
    return kExitFailure;
  }

  // 2. Instance lock; every later return releases it last.
  auto lock = AcquireInstanceLock();
  if (!lock) {
    if (lock.error().Is(ErrAlreadyRunning)) {
      PrintLine(fmt::format("{} is already running on this computer", kProgramName));
    } else {
      PrintLine(fmt::format("{}: cannot take the instance lock: {}", kProgramName, lock.error()));
    }
    return kExitFailure;
  }
  for (const auto& note : (*lock)->Notes()) logger::Warnf("{}", note);

  // 3-4. Error reporting; every later return flushes it first.
  sentry::Options so;
  so.dsn = sentry::DefaultDSN();
  so.release = std::string(BuildID());
  so.server_name = HostName();
  so.component = kComponent;
  // A failure here is only logged; the agent starts without error reporting.
  if (auto st = sentry::Init(so); !st) logger::Errorf("error reporting is not available: {}", st.error());
  bootstrap::SetReportScope(Version(), "");
  // The destructor would release the lock too; doing it here fixes the order, with the flush
  // first.
  auto finish = [&](int code) {
    sentry::Flush(kFlushLimit);
    (*lock)->Release();
    return code;
  };
  // For failures before the run task starts: no thread needs stopping yet, so it can simply
  // return. The error is logged before the logger closes and captured before the flush.
  auto failure_exit = [&](const base::Error& err, std::string_view step) {
    logger::Errorf("{} failed: {}", step, err);
    sentry::CaptureError(err, StepTags(step));
    sentry::Flush(kFlushLimit);
    logger::Close();
    (*lock)->Release();
    return kExitFailure;
  };

  // 5.
  logger::Infof("{} {} (build {}) starting; debug mode {}", kProgramName, Version(), BuildID(),
                opts.debug ? "on" : "off");

  // 6. The agent object.
  agent::AgentOptions agent_options;
  if (const char* ms = std::getenv(kTestWebSocketReconnectEnv); ms != nullptr && *ms != '\0') {
    // "250" gives 250 ms; text that is no number gives 0. An unset or empty variable keeps the
    // default.
    agent_options.websocket_reconnect_delay = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  agent_options.pieces.components = agent::NewKindFactory();
  auto created = agent::Agent::New(opts.config_path, std::string(Version()), std::string(BuildID()), opts.debug,
                                   opts.OneShot(), opts.SkipHealthTask(), std::move(agent_options));
  if (!created) return failure_exit(created.error(), "agent construction");
  // Shared, because the run task and a shutdown that overran its limit may still use the agent
  // while this function is leaving.
  std::shared_ptr<agent::Agent> a = *created;

  // 7-8. Options that need no configuration.
  if (opts.generate_config) {
    // Handled before Initialize, so a sample can be written when there is no usable configuration
    // yet. With -inventory also given, this one wins.
    if (auto st = a->GenerateSampleConfig(); !st) return failure_exit(st.error(), "sample configuration");
    logger::Infof("sample configuration written to {}", a->ConfigPath());
    logger::Infof("enter the agent key in it before starting the agent");
    logger::Close();
    return finish(kExitOK);
  }
  if (opts.inventory) {
    if (auto st = a->PrintSystemInfo(); !st) return failure_exit(st.error(), "system inventory");
    logger::Infof("system inventory printed");
    logger::Close();
    return finish(kExitOK);
  }

  // 9. Initialisation.
  if (auto st = a->Initialize(); !st) return failure_exit(st.error(), "initialisation");

  // 10. Connection test.
  if (opts.test_connection) {
    if (auto st = a->CheckConnection(); !st) return failure_exit(st.error(), "connection test");
    logger::Infof("connection test passed");
    logger::Close();
    return finish(kExitOK);
  }

  // Shared with the signal handler, the watchers and the run task, so a late offer still finds a
  // live queue.
  auto events = std::make_shared<EventQueue>();

  // 11. Console signals, taken since main began, now stop the agent cleanly.
  RouteSignals([events](std::string name) { events->Offer({Event::Kind::kSignal, std::nullopt, std::move(name)}); });
  logger::Infof("agent running; waiting for signals");

  // 12. The run task.
  auto run_done = std::make_shared<base::Signal>();
  std::thread run_task = base::StartTask("agent-run", [a, events, run_done] {
    base::Status result = base::Ok();
    // RunGuarded returns false when the call did not end normally; `result` would then still say
    // Ok, so it is replaced by an error.
    if (!base::RunGuarded("agent run", [&] { result = a->Run(); })) {
      result = base::Fail("the agent's run failed unexpectedly");
    }
    std::optional<base::Error> err;
    if (!result) err = result.error();
    // No error in the event means the run ended by itself without failure, which leads to kExitOK
    // below.
    events->Offer({Event::Kind::kRunResult, std::move(err), {}});
    run_done->Raise();
  });

  // 13. The named stop event.
  auto [watch_ctx, stop_watching] = base::WithCancel(base::Context::Background());
  const std::string event_path = paths::StopEventFile();
  // A structured binding is copied into the task by an init-capture, so the watcher has its own
  // handle on the context.
  std::thread watcher = base::StartTask("stop-event", [events, event_path, watch_ctx = watch_ctx] {
    auto ev = os::StopEvent::Create(event_path);
    if (!ev) {
      // The agent runs on without it; stopping it then takes a signal.
      if (ev.error().Is(os::ErrStopEventExists)) {
        logger::Errorf("the stop event {} is held by another process; this agent does not watch it", event_path);
      } else {
        logger::Errorf("this agent has no stop event: {}", ev.error());
      }
      return;
    }
    // When stop_watching() ends the wait instead of the event, nothing is offered and the thread
    // finishes, ready to be joined.
    if ((*ev)->Wait(watch_ctx)) events->Offer({Event::Kind::kStopEvent, std::nullopt, {}});
  });

  auto restart_watch = a->RestartRequested().OnDone([events] { events->Offer({Event::Kind::kRestart, {}, {}}); });

  if (const char* after = std::getenv(kTestRestartAfterEnv); after != nullptr && *after != '\0') {
    const long ms = std::strtol(after, nullptr, 10);
    base::StartDetachedTask("test-restart", [a, ms, ctx = a->RestartRequested()] {
      // Sleeps on the restart context, so a restart requested in the meantime cuts the delay
      // short.
      base::SleepFor(ctx, std::chrono::milliseconds(ms));
      a->RequestRestart();
    });
  }

  // 14. The first event decides.
  std::once_flag stop_once;
  // Says whether the stop completed. Written and read on this thread only, as call_once runs its
  // function in place.
  bool stopped = false;
  auto full_stop = [&] {
    // The stop-event case uses the same once flag, so the agent gets one kind of stop, once. The
    // agent is captured by value because the stop may outlast the limit.
    std::call_once(stop_once, [&] { stopped = ShutdownWithTimeout([a] { a->Stop(); }, kShutdownLimit); });
  };
  // Ends a return path: joins the tasks when they are done, else exits at once.
  auto end_normally = [&](int code) {
    // Both watches are ended before the joins; the watcher would otherwise wait on its event and
    // its join would never return.
    restart_watch.reset();
    stop_watching();
    // Returning with a thread unjoined would end in std::terminate, and joining a stuck one would
    // hang. So after a stop that overran, or a run task not done within 5 seconds, the process
    // ends here with the intended code.
    if (!stopped || !run_done->Wait(base::Context::Background(), std::chrono::seconds(5))) {
      sentry::Flush(kFlushLimit);
      ExitNow(code);
    }
    run_task.join();
    watcher.join();
    return finish(code);
  };

  const Event ev = events->Wait();
  switch (ev.kind) {
    case Event::Kind::kRunResult:
      if (ev.error) {
        logger::Errorf("agent run failed: {}", *ev.error);
        sentry::CaptureError(*ev.error, StepTags("run"));
        // The error is captured before this, so a stop that takes its full time cannot lose the
        // report.
        full_stop();
        logger::Close();
        // The report above must leave before the process ends.
        sentry::Flush(kFlushLimit);
        ExitNow(kExitFailure);
      }
      logger::Infof("agent run finished");
      full_stop();
      logger::Close();
      return end_normally(kExitOK);

    case Event::Kind::kStopEvent:
      logger::Infof("stop event received; stopping the agent's services, the components keep running");
      // Runs on this thread with no time limit, unlike full_stop.
      std::call_once(stop_once, [&] {
        if (!base::RunGuarded("stop without components", [&] { a->StopWithoutComponents(); })) {
          logger::Errorf("stopping the agent's services failed unexpectedly");
        }
        // Set even after a failed stop, so end_normally still gives the run task its 5 seconds.
        stopped = true;
      });
      return end_normally(kExitOK);

    case Event::Kind::kRestart:
      logger::Infof("restart requested; stopping the agent");
      full_stop();
      logger::Close();
      sentry::Flush(kFlushLimit);
      // Leaves without joining anything: the exit code alone carries the restart request, and the
      // lock ends with the process.
      ExitNow(kExitRestart);

    case Event::Kind::kSignal:
      logger::Infof("received signal: {}", ev.signal);
      logger::Infof("shutting down");
      full_stop();
      logger::Infof("agent stopped");
      logger::Close();
      return end_normally(kExitOK);
  }
  // Each case above returns or ends the process, so only a kind outside the enum would come here.
  return finish(kExitFailure);
}

}  // namespace cmdagent
