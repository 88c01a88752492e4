// Supervision around a running process: exit watcher, adopted-process
// monitor, output pumps, ensure-current with its watch loop, crash rollback.

#include <cmath>
#include <cstring>

#include "base/task.h"
#include "os/spawn.h"
#include "procrun/runner.h"
#include "procrun/runner_internal.h"
#include "sentry/sentry.h"

namespace procrun {

using std::chrono::nanoseconds;

namespace {

// Notices the end of a runner's process, decides whether it was a crash, and replaces a process
// that is outdated or adopted. The exit watcher and the adopted-process monitor each hold a share
// of their ProcessSlot and compare it with slot_ under mu_ before they change the state, so a late
// one cannot disturb a newer process. The pumps fill the stderr tail that a crash report carries,
// which is why the watcher lets them drain first. Replacements are serialised by ensure_mu_, taken
// before mu_, and the configured callbacks run without mu_.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr char kReplaceReason[] = "replacing the process with a current one";
constexpr char kRollbackReason[] = "crash rollback";

// Rounds to the nearest second: 1.5s gives 2 and 0.4s gives 0. A negative span gives 0.
long long WholeSeconds(nanoseconds d) {
  return d.count() < 0 ? 0 : std::llround(std::chrono::duration<double>(d).count());
}

}  // namespace

// Settles the state under mu_ and does the slow work, such as reports and events, after releasing
// it. Every way out raises the slot, even a failure of the watcher itself, because others block on
// it until the process has ended.
void Runner::WaitExit(std::shared_ptr<ProcessSlot> slot) {
  bool ok = base::RunGuarded(name_ + " exit watcher", [&] {
    // The process first: a grandchild holding the output streams must not
    // hide the end of the child.
    auto status = slot->process->Wait(base::Context::Background());
    // Then what is left of its output, for a bounded time.
    if (!slot->pumps.WaitFor(timing_.output_drain)) {
      // A grandchild may keep the pipe open, so its end of file might never come. Cancelling makes
      // the pumps return quietly, and only then is the wait without a limit sure to finish.
      slot->pump_cancel();
      slot->pumps.Wait();
    }
    slot->process->Reap();

    const bool failed = !status || !status->Success();
    // Only a normal exit has a code. A child ended by a signal, or one whose wait failed, is
    // recorded as -1.
    const int code = status && status->exited ? status->code : -1;
    const std::string failure = status ? status->Describe() : status.error().message();

    bool crash = false, stop_requested = false;
    // Read after the end: an adopter marks the slot before it ends the process.
    const bool handed_over = slot->handed_over.load();
    base::Time started;
    {
      std::lock_guard lk(mu_);
      // The state and the PID file now belong to the newer slot, so both stay untouched and only
      // the waiters of this slot are released.
      if (slot_ != slot) {
        // A newer start or adoption has taken over.
        slot->Raise();
        return;
      }
      slot_.reset();
      pid_ = 0;
      stop_requested = stop_requested_;
      stop_requested_ = false;
      last_exit_code_ = code;
      // Exit code 2 on its own is a crash. The same code after a requested stop, or after another
      // runner took the process over, is an ordinary end, and so is code 0 at any time.
      crash = failed && !stop_requested && !handed_over;
      if (crash) {
        state_ = State::kFailed;
        last_error_ = fmt::format("process ended: {}", failure);
      } else {
        state_ = State::kStopped;
      }
      started = started_at_;
      state_cv_.notify_all();
    }
    if (guard_ && !handed_over) guard_->Remove();

    if (handed_over) {
      log_->Infof("{}: process {}, taken over by another runner, exited ({})", name_, slot->pid, failure);
      slot->Raise();
      return;
    }
    if (!crash) {
      log_->Infof("{}: process {} exited ({})", name_, slot->pid, failure);
      slot->Raise();
      return;
    }
    const long long uptime = WholeSeconds(base::Time::Now().Sub(started));
    log_->Errorf("{}: process crashed (exit code {}, up {}s): {}", name_, code, uptime, failure);
    // The tail travels with the event and stays with the runner (RecentStderr).
    std::vector<std::string> tail = RecentStderr();
    // The lines go in before the error is captured, because a report carries the breadcrumbs
    // recorded up to that moment.
    for (const auto& line : tail) reporter_->AddBreadcrumb(kStderrBreadcrumb, line);
    reporter_->CaptureError(base::Errorf("{} crashed: {}", name_, failure),
                            {{kTagComponent, kComponentCrash},
                             {kTagRunner, name_},
                             {kTagExitCode, std::to_string(code)},
                             {kTagUptime, std::to_string(uptime)},
                             {kTagRestartCount, std::to_string(restarter_->RestartCount())}});
    Emit(EventType::kCrashed, 0, code, failure, State::kRunning, State::kFailed, std::move(tail));
    if (!ctx_.Done()) restarter_->OnCrash();
    // Raised last: a start waiting out its grace sees the crash already
    // published and recorded, so its restart loop makes the next attempt
    // (or gives up) exactly once.
    slot->Raise();
  });
  if (!ok) {
    log_->Errorf("{}: exit watcher failed unexpectedly", name_);
    slot->Raise();
  }
}

// An adopted process is not a child and cannot be waited for, so its PID is polled. Its end is
// noticed up to one poll interval late and its exit code stays unknown.
void Runner::MonitorAdopted(std::shared_ptr<ProcessSlot> slot) {
  bool ok = base::RunGuarded(name_ + " adopted-process monitor", [&] {
    for (;;) {
      if (slot->monitor_ctx.WaitFor(timing_.adopted_poll_interval)) return;
      if (ProcessExists(slot->pid)) continue;
      bool stop_requested = false;
      std::string error;
      const bool handed_over = slot->handed_over.load();
      {
        std::lock_guard lk(mu_);
        // Leaves the bookkeeping to whoever has already changed the slot or the state, for example
        // a stop in progress, so that one end is not handled twice.
        if (slot_ != slot || pid_ != slot->pid || state_ != State::kRunning) return;
        pid_ = 0;
        slot_.reset();
        if (handed_over) {
          // The adopter watches it now and reports what became of it.
          state_ = State::kStopped;
        } else {
          stop_requested = stop_requested_;
          state_ = State::kFailed;
          last_exit_code_ = -1;
          last_error_ = fmt::format("adopted process {} is gone", slot->pid);
          error = last_error_;
        }
        state_cv_.notify_all();
      }
      if (handed_over) {
        slot->Raise();
        log_->Infof("{}: process {}, taken over by another runner, is gone", name_, slot->pid);
        return;
      }
      slot->Raise();
      if (guard_) guard_->Remove();
      log_->Errorf("{}: adopted process {} disappeared", name_, slot->pid);
      Emit(EventType::kCrashed, slot->pid, -1, error, State::kRunning, State::kFailed);
      if (!ctx_.Done() && !stop_requested) restarter_->OnCrash();
      return;
    }
  });
  if (!ok) log_->Errorf("{}: adopted-process monitor failed unexpectedly", name_);
}

void Runner::HandleLine(const char* stream, std::string& line) {
  // Lines are split at the newline only, so "abc\r\n" arrives here as "abc\r" and is logged as
  // "abc". Lines left empty are neither logged nor kept in the tail.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;
  if (std::strcmp(stream, kStderrStream) == 0) {
    log_->Warnf("{} [{}] {}", name_, stream, line);
    std::lock_guard lk(stderr_mu_);
    stderr_lines_.push_back(line);
    while (stderr_lines_.size() > kStderrTailLines) stderr_lines_.pop_front();
  } else {
    log_->Infof("{} [{}] {}", name_, stream, line);
  }
}

void Runner::PumpOutput(std::shared_ptr<ProcessSlot> slot, const char* stream, int fd) {
  base::UniqueFd own(fd);  // closed whatever way the pump ends
  // Signs off from the wait group on every way out. WaitExit waits for the pumps without a limit
  // after cancelling them, so a missing sign-off would block it for good.
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{slot->pumps};
  bool ok = base::RunGuarded(fmt::format("{} {} pump", name_, stream), [&] {
    std::vector<char> chunk(kReadChunk);
    std::string line;
    bool discarding = false;  // inside a line that went over the limit
    for (;;) {
      auto n = os::ReadPipe(fd, chunk, slot->pump_ctx);
      if (!n) {
        if (!n.error().Is(base::ErrCanceled))
          log_->Warnf("{}: reading {} failed: {}", name_, stream, n.error());
        return;
      }
      if (*n == 0) break;
      const char* p = chunk.data();
      std::size_t left = *n;
      // Splits the chunk at newlines and carries the rest over. With "ab\ncd", the first round
      // handles "ab" and moves on by 3 bytes; the second finds no newline and keeps "cd" in line,
      // so a next chunk "e\n" completes "cde".
      while (left > 0) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
        std::size_t len = nl ? static_cast<std::size_t>(nl - p) : left;
        if (!discarding) {
          line.append(p, len);
          if (line.size() > kMaxOutputLine) {
            // Keep reading: closing the stream would end the child on its next write.
            log_->Warnf("{}: a line on {} is longer than {} bytes; it is dropped", name_, stream, kMaxOutputLine);
            line.clear();
            discarding = true;
          }
        }
        if (!nl) break;
        // The newline that ends an oversized line only switches collecting back on; what follows
        // it is handled as usual.
        if (discarding) {
          discarding = false;
        } else {
          HandleLine(stream, line);
          line.clear();
        }
        p += len + 1;
        left -= len + 1;
      }
    }
    // Output may end without a newline, and this last piece is often the message that explains a
    // crash.
    if (!discarding) HandleLine(stream, line);
  });
  if (!ok) log_->Errorf("{}: {} pump failed unexpectedly", name_, stream);
}

// The check is copied under mu_ but called without it, so it may call back into the runner. It
// runs on this thread and is not interrupted: the timeout works only if the check heeds its
// context. With no check set, a restart is always allowed.
bool Runner::SafeToRestart(const base::Context& ctx) {
  std::function<bool(const base::Context&)> check;
  {
    std::lock_guard lk(mu_);
    check = pre_restart_;
  }
  if (!check) return true;
  auto [c, cancel] = base::WithTimeout(ctx, timing_.pre_restart_timeout);
  bool safe = check(c);
  cancel();
  return safe;
}

base::Status Runner::EnsureCurrent(const base::Context& ctx, bool update_pending) {
  std::lock_guard lk(ensure_mu_);
  return EnsureCurrentLocked(ctx, update_pending, false);
}

// Must be called with ensure_mu_ held. after_start marks the second pass, made when Start adopted
// an instance instead of spawning one, and limits the recursion to that single pass.
base::Status Runner::EnsureCurrentLocked(const base::Context& ctx, bool update_pending, bool after_start) {
  bool running, adopted;
  std::int64_t pid;
  {
    std::lock_guard lk(mu_);
    running = state_ == State::kRunning;
    adopted = IsAdoptedLocked();
    pid = pid_;
  }
  if (running) {
    if (!update_pending && !restart_pending_ && !adopted) return base::Ok();
    if (!SafeToRestart(ctx)) {
      // Remembers the request for the watch loop, which does not see the argument. An adopted
      // process needs no flag, as the loop recognises it by itself.
      if (update_pending) restart_pending_ = true;
      log_->Infof("{}: not safe to restart now; the replacement is postponed", name_);
      StartWatchLoop();
      return base::Ok();
    }
    if (adopted) {
      log_->Infof("{}: replacing adopted process {} by a supervised one", name_, pid);
      Emit(EventType::kReattached, pid, 0, "", State::kRunning, State::kRunning);
    }
    if (auto st = Restart(kReplaceReason); !st) {
      ReportError(base::Wrapf(st.error(), "replacing the process of {}", name_), "ensure_current");
      return st;
    }
    restart_pending_ = false;
    return base::Ok();
  }
  if (after_start) return base::Ok();
  QV_CHECK(Start());
  if (IsAdopted()) {
    reporter_->AddBreadcrumb(kComponentSupervision, fmt::format("{} adopted a running instance", name_));
    return EnsureCurrentLocked(ctx, update_pending, true);
  }
  return base::Ok();
}

void Runner::StartWatchLoop() {
  // Called with ensure_mu_ held. The loop lives as long as the runner, not
  // as long as the pass that started it.
  if (watching_) return;
  watching_ = true;
  if (!StartTask("watch-" + name_, [this] { WatchLoop(); })) watching_ = false;
}

// Waits until a postponed replacement is allowed, carries it out once and ends. It also ends when
// the runner's context is cancelled or when another pass has already done the replacement.
void Runner::WatchLoop() {
  auto pending = [&](std::int64_t* pid) {
    std::lock_guard lk(mu_);
    *pid = pid_;
    return restart_pending_ || IsAdoptedLocked();
  };
  bool ok = base::RunGuarded(name_ + " watch loop", [&] {
    for (;;) {
      if (ctx_.WaitFor(timing_.watch_interval)) return;
      std::int64_t pid;
      {
        std::lock_guard e(ensure_mu_);
        if (!pending(&pid)) return;
      }
      // Asked without ensure_mu_, so a slow check does not hold up EnsureCurrent. The situation
      // may change meanwhile, which is why pending is asked again under the lock.
      if (!SafeToRestart(ctx_)) continue;
      std::lock_guard e(ensure_mu_);
      if (!pending(&pid)) return;  // replaced meanwhile
      log_->Infof("{}: safe to restart now; replacing process {}", name_, pid);
      Emit(EventType::kReattached, pid, 0, "", State::kRunning, State::kRunning);
      if (auto st = Stop(kReplaceReason); !st) log_->Warnf("{}: stop before the replacement failed: {}", name_, st.error());
      if (auto st = Start(); !st) {
        log_->Errorf("{}: start of the replacement failed: {}", name_, st.error());
        ReportError(base::Wrapf(st.error(), "replacement start of {}", name_), "watch_loop");
      }
      restart_pending_ = false;
      return;
    }
  });
  if (!ok) log_->Errorf("{}: watch loop failed unexpectedly", name_);
  std::lock_guard e(ensure_mu_);
  watching_ = false;
}

// The process is stopped before the notifier is told of the crash, so that nothing is running
// while the build changes. An empty build name means that nothing was rolled back, and the
// callback is then skipped.
void Runner::HandleCrashRollback() {
  std::shared_ptr<ArtifactCrashNotifier> notifier;
  std::function<void()> on_rollback;
  {
    std::lock_guard lk(mu_);
    notifier = notifier_;
    on_rollback = on_rollback_;
  }
  if (!notifier) return;
  // Ask first: a healthy restarted process is left alone unless a rollback
  // is actually due.
  if (!notifier->CrashRollbackDue()) return;
  if (IsRunning()) {
    if (auto st = Stop(kRollbackReason); !st)
      log_->Warnf("{}: stop before the rollback failed: {}", name_, st.error());
  }
  auto build = notifier->NotifyCrash();
  if (!build) {
    log_->Errorf("{}: crash rollback failed: {}", name_, build.error());
    ReportError(base::Wrapf(build.error(), "crash rollback of {}", name_), "crash_rollback");
    return;
  }
  if (build->empty()) return;
  log_->Warnf("{}: rolled back to build {} after a crash", name_, *build);
  if (on_rollback) on_rollback();
}

}  // namespace procrun
