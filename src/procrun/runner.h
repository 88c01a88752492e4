#pragma once
// The process runner: supervision of one managed component's process.
//
// A Runner starts the component as a child in a process group of its own,
// or adopts a live instance left by an earlier run of the agent (through the
// PID guard), stops it politely and then by force, restarts it after a crash
// under its restart policy and circuit breaker, replaces an adopted or
// outdated process when the component says it is safe, and publishes every
// change of the process state on the component's event bus.
//
// States: "not_started" -> "starting" -> "running" -> "stopping" ->
// "stopped"; "failed" after a failed start or a crash; "circuit_open" once
// the circuit breaker has opened. Only the restart loop and explicit calls
// leave "failed", "stopped" and "circuit_open".
//
// Hand-over: when a runner adopts a process that another runner of the same
// agent process still holds (a runner kept for a child that outlived its
// run of the agent), the other runner gives it up: the process's end, which
// the adopter may bring about, is then "stopped" there, with no crash, no
// restart and no change to the PID file.
//
// Error reports: the runner reports a crash of its child itself, once, with
// the child's latest standard-error lines as breadcrumbs; the "crashed" event
// carries the same lines (Event::stderr_tail). Subscribers must not report a
// "crashed" event with PID 0 (a child) again; the disappearance of an adopted
// process (PID set) is not reported here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "procrun/crash_notifier.h"
#include "procrun/events.h"
#include "procrun/pidguard.h"
#include "procrun/restart.h"

namespace os {
class Process;
}

namespace procrun {

// The managed-process marker: the environment entry every component process
// gets exactly once, so that a component knows it runs under the agent.
inline constexpr char kManagedMarkerName[] = "QUORVEL_MANAGED";
inline constexpr char kManagedMarkerValue[] = "1";
// "QUORVEL_MANAGED=1".
std::string ManagedMarkerEntry();

// Stream names of the output pumps in log lines.
inline constexpr char kStdoutStream[] = "stdout";
inline constexpr char kStderrStream[] = "stderr";

// Tag keys and values of the runner's error reports (the first two are the
// keys every reporter of the agent uses).
inline constexpr char kTagComponent[] = "component";
inline constexpr char kTagStep[] = "step";
inline constexpr char kTagRunner[] = "runner";                  // the runner's name
inline constexpr char kTagCircuitRunner[] = "circuit_runner";   // the runner's name on circuit reports
inline constexpr char kTagExitCode[] = "exit_code";
inline constexpr char kTagUptime[] = "uptime_seconds";
inline constexpr char kTagRestartCount[] = "restart_count";
inline constexpr char kComponentSupervision[] = "procrun";       // component tag of supervision reports
inline constexpr char kComponentCrash[] = "procrun_crash";       // component tag of crash reports
// Breadcrumb category of a child's standard-error lines on its crash report.
inline constexpr char kStderrBreadcrumb[] = "stderr";

// Where a runner sends error reports and breadcrumbs. The default forwards
// to the process-wide error reporting (package sentry).
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void AddBreadcrumb(std::string_view category, std::string_view message) = 0;
  virtual void CaptureError(const base::Error& err, const std::map<std::string, std::string>& tags) = 0;
};
std::shared_ptr<ErrorReporter> NewSentryReporter();

// Number of standard-error lines a runner keeps; longest output line.
inline constexpr std::size_t kStderrTailLines = 100;
inline constexpr std::size_t kMaxOutputLine = 1 << 20;

struct RunnerConfig {
  // Used in logs, as the Runner of its events and as the PID guard's name.
  std::string name;
  // Arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries added to the agent's own environment.
  std::vector<std::string> env;
  // Working directory; empty keeps the agent's.
  std::string dir;
  // A restart_delay of 0 or less replaces the whole policy by the defaults.
  RestartPolicy restart_policy;
  // No breaker when null. A success_threshold of 0 or less is set to 2 in
  // the shared record.
  std::shared_ptr<CircuitBreakerConfig> circuit_breaker;
  // How long a stop waits after the polite request (0 or less: 15 s).
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(15);
  // How long a start waits for an early exit of a new child (0 or less: 2 s).
  std::chrono::nanoseconds startup_grace = std::chrono::seconds(2);
  // Null discards the runner's log lines.
  std::shared_ptr<Logger> logger;
  // With a guard the runner adopts live instances and keeps a PID file.
  std::optional<PIDGuardConfig> pid_guard;
  // Called at every start after the executable check; an error fails it.
  std::function<base::Status()> pre_start;
  // Where the runner publishes; nothing is published when null.
  std::shared_ptr<EventBus> event_bus;
  // The component's safe-to-restart check; null means always safe.
  std::function<bool(const base::Context&)> pre_restart;
  // Called after a crash-triggered rollback.
  std::function<void()> on_rollback;
  // The release manager's crash handling; may be null.
  std::shared_ptr<ArtifactCrashNotifier> artifact_notifier;
  // Null: NewSentryReporter().
  std::shared_ptr<ErrorReporter> reporter;

  // Further waits of the supervision logic.
  // After a forced kill, how long a stop still waits for the end.
  std::chrono::nanoseconds kill_wait = std::chrono::seconds(5);
  // How often the liveness of an adopted process is checked.
  std::chrono::nanoseconds adopted_poll_interval = std::chrono::seconds(10);
  // Period of the watch loop that replaces a process once it is safe.
  std::chrono::nanoseconds watch_interval = std::chrono::seconds(10);
  // Limit of one safe-to-restart check.
  std::chrono::nanoseconds pre_restart_timeout = std::chrono::seconds(10);
  // After a child has ended, how long its remaining output is still read
  // (a grandchild may hold the streams open).
  std::chrono::nanoseconds output_drain = std::chrono::seconds(1);
  // Time of the restart policy and circuit breaker (failure times, the
  // recovery time); null: the system clock. The restart loop's waits are
  // real whatever the clock.
  const base::Clock* clock = nullptr;
};

struct RunnerStatus {
  std::string name;
  State state = State::kNotStarted;
  std::int64_t pid = 0;
  base::Time started_at;
  // Time since started_at while running, else 0.
  std::chrono::nanoseconds uptime{0};
  int restart_count = 0;
  std::string last_error;
  int last_exit_code = 0;
  // "closed", "open" or "half_open".
  std::string circuit_state;
};

// Control-group statistics; none exist on this platform.
struct CgroupStats {
  std::int64_t cpu_usage_usec = 0;
  std::int64_t cpu_user_usec = 0;
  std::int64_t cpu_system_usec = 0;
  std::int64_t memory_current_bytes = 0;
  std::int64_t io_read_bytes = 0;
  std::int64_t io_write_bytes = 0;
};

// Returned by Start while the runner is stopping, and by a Start whose
// process was stopped again because a stop came in while it started.
extern const base::Error ErrRunnerStopping;

class Runner {
 public:
  explicit Runner(RunnerConfig cfg);
  // Shuts the runner down and waits for its tasks.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Replaces executable, arguments, environment and directory; takes effect
  // at the next spawn.
  void Configure(std::string binary_path, std::vector<std::string> args, std::vector<std::string> env,
                 std::string dir);
  // Sets the release manager's crash handling and the rollback callback;
  // with a notifier and a bus, subscribes the crash-rollback handler (once).
  void SetArtifactNotifier(std::shared_ptr<ArtifactCrashNotifier> notifier, std::function<void()> on_rollback);

  // Starts the process (or adopts a live instance named by the PID file).
  // No-op while running or starting; ErrRunnerStopping while stopping.
  // Fails when the executable is missing, the pre-start check or the spawn
  // fails, or the new child ends within the start-up grace.
  base::Status Start();
  // Stops the process: polite request, then a kill of its process group
  // after the stop timeout. While starting, the stop is recorded and the
  // start stops what it creates; while stopping, waits (bounded) for the
  // running stop. Fails when the process could not be ended.
  base::Status Stop(std::string_view reason);
  // Stop (a failure is logged), then Start.
  base::Status Restart(std::string_view reason);
  // Takes over a live instance named by the PID guard, without spawning.
  void Adopt();
  // Final stop: ends the restart loop, monitors and the watch loop for good.
  void Shutdown();
  // Makes sure the right process runs: starts it when none runs, replaces an
  // adopted process, or one outdated by an activated update, when the
  // safe-to-restart check allows, otherwise retries from a watch loop.
  base::Status EnsureCurrent(const base::Context& ctx, bool update_pending);

  bool IsRunning() const;
  RunnerStatus Status() const;
  std::optional<procrun::CgroupStats> CgroupStats() const;
  // The latest (up to 100) non-empty standard-error lines of the current or
  // last child, oldest first; kept until the next child starts.
  std::vector<std::string> RecentStderr() const;
  const std::string& Name() const { return name_; }
  // The construction record with the defaults applied.
  const RunnerConfig& EffectiveConfig() const { return timing_; }

 private:
  friend class Restarter;
  struct ProcessSlot;  // one spawned child or adopted process
  struct HookGuard;    // lets bus handlers outlive the runner safely

  void Emit(EventType type, std::int64_t pid, std::int64_t exit_code, std::string error, State from, State to,
            std::vector<std::string> stderr_tail = {});
  // False (logged) when no thread could be started; `fn` then never runs.
  bool StartTask(std::string name, std::function<void()> fn);
  void ReportError(const base::Error& err, std::string_view step);

  base::Status AdoptPid(std::int64_t pid, std::unique_lock<std::mutex>& lk);
  base::Status StopRecorded(const std::string& reason);
  bool IsAdoptedLocked() const;
  bool IsAdopted() const;
  std::string LastError() const;
  // Sets "circuit_open" when the state is "failed"; returns the state seen.
  State SetCircuitOpenFromFailed();

  void WaitExit(std::shared_ptr<ProcessSlot> slot);
  void MonitorAdopted(std::shared_ptr<ProcessSlot> slot);
  void PumpOutput(std::shared_ptr<ProcessSlot> slot, const char* stream, int fd);
  void HandleLine(const char* stream, std::string& line);
  base::Status EnsureCurrentLocked(const base::Context& ctx, bool update_pending, bool after_start);
  void StartWatchLoop();
  void WatchLoop();
  void HandleCrashRollback();
  bool SafeToRestart(const base::Context& ctx);
  void SubscribeRollbackLocked();

  const std::string name_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<ErrorReporter> reporter_;
  std::shared_ptr<EventBus> bus_;
  std::optional<PIDGuard> guard_;
  const RunnerConfig timing_;  // durations after defaults (and the rest of the record)

  base::Context ctx_;  // lifetime
  base::CancelFunc cancel_;
  base::WaitGroup tasks_;

  mutable std::mutex mu_;
  std::condition_variable state_cv_;  // notified when "stopping" or "starting" ends
  State state_ = State::kNotStarted;
  std::string binary_path_;
  std::vector<std::string> args_, env_;
  std::string dir_;
  std::shared_ptr<ProcessSlot> slot_;  // current process (child or adopted), null when none
  std::int64_t pid_ = 0;
  std::string last_error_;
  int last_exit_code_ = 0;
  base::Time started_at_;
  bool stop_requested_ = false;
  std::optional<std::string> stop_while_starting_;  // reason of a stop recorded during "starting"
  std::function<base::Status()> pre_start_;
  std::function<bool(const base::Context&)> pre_restart_;
  std::function<void()> on_rollback_;
  std::shared_ptr<ArtifactCrashNotifier> notifier_;
  bool rollback_subscribed_ = false;

  std::mutex ensure_mu_;  // taken before mu_
  bool restart_pending_ = false;
  bool watching_ = false;

  mutable std::mutex stderr_mu_;
  std::deque<std::string> stderr_lines_;

  std::shared_ptr<HookGuard> hook_guard_;
  std::unique_ptr<Restarter> restarter_;
};

// A new runner (see Runner).
std::unique_ptr<Runner> NewRunner(RunnerConfig cfg);

}  // namespace procrun
