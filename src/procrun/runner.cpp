/*
 * Keeps one component process running: it starts a child or adopts a live instance, stops it, and
 * publishes these steps on the event bus. Start claims the "starting" state, tries the PID guard,
 * then spawns; each process gets a slot that its watcher task, Stop and Start share, and whose
 * done flag tells the waiters that a child has ended. The state and the current slot are guarded
 * by mu_, which is released before checks, kills, waits on a slot and events. A stop that arrives
 * during a start is only recorded, and the start carries it out once a process exists. The
 * destructor detaches the bus handler, shuts down and then waits for the tasks, which use the
 * runner.
 */
#include "procrun/runner.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unordered_map>

#include "base/path.h"
#include "base/task.h"
#include "os/env_rules.h"
#include "os/spawn.h"
#include "procrun/runner_internal.h"
#include "sentry/sentry.h"

namespace procrun {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

const base::Error ErrRunnerStopping("runner is stopping");

std::string ManagedMarkerEntry() { return std::string(kManagedMarkerName) + "=" + kManagedMarkerValue; }

// Later entries replace earlier ones of the same name but keep the first one's position. Own {A=1,
// B=2} with extra {A=3} gives {A=3, B=2, QUORVEL_MANAGED=1}.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& own, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // Name (lower-cased where the platform ignores case) -> position in out.
  std::unordered_map<std::string, std::size_t> index;
  const bool ignore_case = os::EnvironmentNamesIgnoreCase();
  auto add = [&](const std::string& entry) {
    // An entry without "=" makes find return npos, so the whole entry becomes the key.
    std::string key = entry.substr(0, entry.find('='));
    // Only the key is lower-cased. With case ignored, Path=x followed by PATH=y leaves one entry,
    // PATH=y, spelled as in the later one.
    if (ignore_case) {
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    // out.size() is the index that the push_back below will fill; emplace leaves an existing
    // position untouched.
    auto [it, inserted] = index.emplace(key, out.size());
    if (inserted) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;  // the last occurrence wins
    }
  };
  for (const auto& e : own) add(e);
  for (const auto& e : extra) add(e);
  // Added last so that it beats an inherited or configured value: QUORVEL_MANAGED=0 in either list
  // ends up as 1.
  add(ManagedMarkerEntry());
  return out;
}

namespace {

// The slots of all runners of this process by PID (see ProcessSlot::TakeOver).
// Never destroyed: runners kept for processes that outlive the agent may
// still end at the process's exit.
struct SlotTable {
  std::mutex mu;
  // A multimap, because several runners can hold a slot for the same PID. The pointers do not own
  // the flags; they point into live slots, whose destructor removes them.
  std::unordered_multimap<std::int64_t, std::atomic<bool>*> handed_over;
};

SlotTable& Slots() {
  static auto* table = new SlotTable;
  return *table;
}

}  // namespace

// Call it after pid is set, and leave pid unchanged from then on: the destructor finds the entry
// by that PID.
void Runner::ProcessSlot::Register() {
  if (pid <= 0) return;
  auto& t = Slots();
  std::lock_guard lk(t.mu);
  t.handed_over.emplace(pid, &handed_over);
}

// Removes only this slot's entry, told apart by the flag's address since others may share the PID.
// Taking the table's lock keeps TakeOver from writing through a pointer to a slot that is going
// away. A slot that was never registered finds nothing to erase.
Runner::ProcessSlot::~ProcessSlot() {
  auto& t = Slots();
  std::lock_guard lk(t.mu);
  auto [first, last] = t.handed_over.equal_range(pid);
  for (auto it = first; it != last; ++it) {
    if (it->second == &handed_over) {
      t.handed_over.erase(it);
      break;
    }
  }
}

// Marks every registered slot with this PID except the adopter's own. The flags are atomic, so
// their owners can read them without the table's lock.
void Runner::ProcessSlot::TakeOver(std::int64_t pid, const ProcessSlot* adopter) {
  auto& t = Slots();
  std::lock_guard lk(t.mu);
  auto [first, last] = t.handed_over.equal_range(pid);
  for (auto it = first; it != last; ++it) {
    if (it->second != &adopter->handed_over) it->second->store(true);
  }
}

void Runner::ProcessSlot::Raise() {
  {
    // The flag changes under the lock so that a waiter cannot test it, miss the notification and
    // then sleep for its full time.
    std::lock_guard lk(done_mu);
    done = true;
  }
  done_cv.notify_all();
}

// True as soon as the process's end has been raised, at once if that happened earlier; false when
// d runs out first. The predicate absorbs spurious wake-ups.
bool Runner::ProcessSlot::WaitDone(nanoseconds d) {
  std::unique_lock lk(done_mu);
  return done_cv.wait_for(lk, d, [&] { return done; });
}

bool Runner::ProcessSlot::IsDone() {
  std::lock_guard lk(done_mu);
  return done;
}

Runner::Runner(RunnerConfig cfg)
    : name_(cfg.name),
      log_(cfg.logger ? cfg.logger : NewNoopLogger()),
      reporter_(cfg.reporter ? cfg.reporter : NewSentryReporter()),
      bus_(cfg.event_bus),
      timing_([&] {
        // The defaults go into a copy, as cfg is still read in the body. timing_ is const
        // afterwards, so the methods read it without mu_.
        RunnerConfig t = cfg;
        if (t.stop_timeout.count() <= 0) t.stop_timeout = std::chrono::seconds(15);
        if (t.startup_grace.count() <= 0) t.startup_grace = std::chrono::seconds(2);
        if (t.restart_policy.restart_delay.count() <= 0) t.restart_policy = RestartPolicy{};
        return t;
      }()),
      hook_guard_(std::make_shared<HookGuard>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  args_ = cfg.args;
  env_ = cfg.env;
  dir_ = cfg.dir;
  pre_start_ = cfg.pre_start;
  pre_restart_ = cfg.pre_restart;
  on_rollback_ = cfg.on_rollback;
  notifier_ = cfg.artifact_notifier;
  if (cfg.pid_guard) {
    // A guard that cannot be created does not fail construction; the runner then works without
    // adoption and without a PID file.
    auto g = NewPIDGuard(name_, *cfg.pid_guard, log_);
    if (g) {
      guard_.emplace(std::move(*g));
    } else {
      log_->Errorf("{}: no PID guard: {}", name_, g.error());
    }
  }
  if (cfg.circuit_breaker && cfg.circuit_breaker->success_threshold <= 0) cfg.circuit_breaker->success_threshold = 2;
  // Set before the subscription below, so the handler finds the runner from its first event on.
  hook_guard_->runner = this;
  restarter_ = std::make_unique<Restarter>(*this, timing_.restart_policy, cfg.circuit_breaker,
                                           cfg.clock != nullptr ? *cfg.clock : base::SystemClock());
  std::lock_guard lk(mu_);
  SubscribeRollbackLocked();
}

Runner::~Runner() {
  {
    // Waits for a crash-rollback handler that is running and keeps later
    // ones from reaching this runner.
    std::unique_lock lk(hook_guard_->mu);
    hook_guard_->runner = nullptr;
  }
  Shutdown();
  std::shared_ptr<ProcessSlot> slot;
  {
    std::lock_guard lk(mu_);
    slot = slot_;
  }
  // An adopted process has no handle here, so this last kill is aimed only at a child.
  if (slot && slot->process) {
    // The stop did not end it: end the whole group so the exit watcher can finish.
    (void)slot->process->KillGroup();
    (void)slot->process->Kill();
  }
  // Tasks capture this, so the members must outlive the last of them.
  tasks_.Wait();
}

std::unique_ptr<Runner> NewRunner(RunnerConfig cfg) { return std::make_unique<Runner>(std::move(cfg)); }

void Runner::Configure(std::string binary_path, std::vector<std::string> args, std::vector<std::string> env,
                       std::string dir) {
  std::lock_guard lk(mu_);
  binary_path_ = std::move(binary_path);
  args_ = std::move(args);
  env_ = std::move(env);
  dir_ = std::move(dir);
}

void Runner::SetArtifactNotifier(std::shared_ptr<ArtifactCrashNotifier> notifier, std::function<void()> on_rollback) {
  std::lock_guard lk(mu_);
  notifier_ = std::move(notifier);
  on_rollback_ = std::move(on_rollback);
  SubscribeRollbackLocked();
}

// Call with mu_ held. It does nothing until both a notifier and a bus are there, so the
// constructor and SetArtifactNotifier can both call it, and the flag keeps the handler from being
// added twice.
void Runner::SubscribeRollbackLocked() {
  if (!notifier_ || !bus_ || rollback_subscribed_) return;
  rollback_subscribed_ = true;
  // Subscribe only stores the handler; it never calls back into the runner.
  bus_->Subscribe([guard = hook_guard_, name = name_](const Event& ev) {
    if (ev.type != EventType::kCrashed || ev.runner != name) return;
    // The handler holds the guard rather than the runner. Once the destructor has cleared the
    // pointer, a late event passes without effect.
    std::shared_lock lk(guard->mu);
    if (guard->runner) guard->runner->HandleCrashRollback();
  });
}

// Start, AdoptPid and Stop call this after releasing mu_, so a subscriber that asks the runner for
// its status does not block on a lock its own caller holds.
void Runner::Emit(EventType type, std::int64_t pid, std::int64_t exit_code, std::string error, State from,
                  State to, std::vector<std::string> stderr_tail) {
  if (!bus_) return;
  Event ev;
  ev.type = type;
  ev.runner = name_;
  ev.pid = pid;
  ev.exit_code = exit_code;
  ev.error = std::move(error);
  ev.from_state = from;
  ev.to_state = to;
  ev.stderr_tail = std::move(stderr_tail);
  bus_->Emit(std::move(ev));
}

bool Runner::StartTask(std::string name, std::function<void()> fn) {
  // Counted before the task exists, so the destructor's wait cannot slip past a task that is just
  // starting.
  tasks_.Add();
  // Lowers the count on every way out of the task, an exception from fn included.
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  };
  try {
    base::StartDetachedTask(std::move(name), [this, fn = std::move(fn)] {
      Done done{tasks_};
      fn();
    });
  } catch (const std::exception& e) {
    // The task never ran, so its count is taken back here.
    tasks_.Done();
    log_->Errorf("{}: cannot start a task: {}", name_, e.what());
    return false;
  }
  return true;
}

void Runner::ReportError(const base::Error& err, std::string_view step) {
  reporter_->CaptureError(err, {{kTagComponent, kComponentSupervision},
                                {kTagStep, std::string(step)},
                                {kTagRunner, name_}});
}

bool Runner::IsRunning() const {
  std::lock_guard lk(mu_);
  return state_ == State::kRunning;
}

// Call with mu_ held. A slot without a process handle is what marks an adopted process; a spawned
// child's slot has one.
bool Runner::IsAdoptedLocked() const {
  return state_ == State::kRunning && slot_ && !slot_->process && pid_ > 0;
}

bool Runner::IsAdopted() const {
  std::lock_guard lk(mu_);
  return IsAdoptedLocked();
}

std::string Runner::LastError() const {
  std::lock_guard lk(mu_);
  return last_error_;
}

State Runner::SetCircuitOpenFromFailed() {
  std::lock_guard lk(mu_);
  State seen = state_;
  // A start made meanwhile (reconcile, ensure-current) keeps its state.
  if (state_ == State::kFailed) state_ = State::kCircuitOpen;
  return seen;
}

RunnerStatus Runner::Status() const {
  RunnerStatus st;
  {
    std::lock_guard lk(mu_);
    st.name = name_;
    st.state = state_;
    st.pid = pid_;
    st.started_at = started_at_;
    if (state_ == State::kRunning && !started_at_.IsZero()) st.uptime = base::Time::Now().Sub(started_at_);
    st.last_error = last_error_;
    st.last_exit_code = last_exit_code_;
  }
  // Read after mu_ is released, so these two values can be slightly newer than the state copied
  // above.
  st.restart_count = restarter_->RestartCount();
  st.circuit_state = std::string(ToString(restarter_->State()));
  return st;
}

std::optional<CgroupStats> Runner::CgroupStats() const {
  std::lock_guard lk(mu_);
  return std::nullopt;
}

std::vector<std::string> Runner::RecentStderr() const {
  std::lock_guard lk(stderr_mu_);
  return {stderr_lines_.begin(), stderr_lines_.end()};
}

base::Status Runner::Start() {
  std::string path, dir;
  std::vector<std::string> args, env;
  std::function<base::Status()> pre_start;
  {
    std::lock_guard lk(mu_);
    // Claiming "starting" in the same locked section as the check lets one caller through; a
    // second Start returns Ok at once, without waiting for the outcome of the first.
    if (state_ == State::kRunning || state_ == State::kStarting) return base::Ok();
    if (state_ == State::kStopping) return base::Fail(base::Error::Wrap(ErrRunnerStopping, name_));
    state_ = State::kStarting;
    stop_while_starting_.reset();
    // Copies, so that a Configure during the start affects the next spawn and not this one.
    path = binary_path_;
    args = args_;
    env = env_;
    dir = dir_;
    pre_start = pre_start_;
  }
  // Ends "starting" on a failure before any process exists. A stop recorded meanwhile is dropped,
  // as there is nothing left for it to stop.
  auto fail_start = [&](std::string text) {
    std::lock_guard lk(mu_);
    state_ = State::kFailed;
    last_error_ = std::move(text);
    stop_while_starting_.reset();
    state_cv_.notify_all();
  };

  std::error_code ec;
  auto fst = fs::status(path, ec);
  // Rejects an empty path, a missing file and a directory. Permission to execute is not checked,
  // so a plain file gets as far as the spawn.
  if (path.empty() || ec || !fs::exists(fst) || fs::is_directory(fst)) {
    std::string text = fmt::format("executable not found: \"{}\"", path);
    fail_start(text);
    return base::Failf("{}: {}", name_, text);
  }

  if (pre_start) {
    // Runs without mu_, so the check may query the runner; a Stop during it is recorded for later.
    if (auto st = pre_start(); !st) {
      fail_start(fmt::format("pre-start check failed: {}", st.error()));
      log_->Errorf("{}: pre-start check failed: {}", name_, st.error());
      ReportError(base::Wrapf(st.error(), "pre-start check of {}", name_), "pre_start");
      return base::FailWrap(st.error(), "{}: pre-start check", name_);
    }
  }

  if (guard_) {
    // A positive PID is a live instance to adopt, which ends the start here; otherwise a child is
    // spawned. AdoptPid takes over the held lock and releases it itself.
    std::int64_t pid = guard_->AcquireOrAdopt(ctx_);
    if (pid > 0) {
      std::unique_lock lk(mu_);
      return AdoptPid(pid, lk);
    }
  }

  // Spawn a child.
  os::SpawnOptions opts;
  opts.path = path;
  opts.argv.push_back(base::Base(path));
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The configured entries come second, so they override the agent's own environment.
  opts.env = MergeEnvironment(os::Environment(), env);
  opts.dir = dir;
  auto sp = os::Spawn(opts);
  if (!sp) {
    std::string text = fmt::format("start of \"{}\" failed: {}", path, sp.error());
    fail_start(text);
    log_->Errorf("{}: {}", name_, text);
    ReportError(base::Wrapf(sp.error(), "start of {}", name_), "spawn");
    return base::Failf("{}: {}", name_, text);
  }

  auto slot = std::make_shared<ProcessSlot>();
  slot->pid = sp->process->Pid();
  slot->process = std::move(sp->process);
  slot->Register();
  // Based on the background context and not on ctx_, so cancelling the runner's lifetime in
  // Shutdown does not by itself cut off the child's last output.
  auto [pump_ctx, pump_cancel] = base::WithCancel(base::Context::Background());
  slot->pump_ctx = pump_ctx;
  slot->pump_cancel = pump_cancel;
  {
    std::lock_guard lk(stderr_mu_);
    stderr_lines_.clear();  // the tail belongs to the current child
  }
  for (auto* stream : {&sp->stdout_read, &sp->stderr_read}) {
    if (!*stream) continue;
    const char* name = stream == &sp->stdout_read ? kStdoutStream : kStderrStream;
    // Ownership of the descriptor passes to the pump task, or to the UniqueFd below if that task
    // cannot start.
    int fd = stream->release();
    slot->pumps.Add();
    if (!StartTask(fmt::format("{}-{}", name, name_), [this, slot, name, fd] { PumpOutput(slot, name, fd); })) {
      // Unread, the stream is closed: the child's writes fail instead of blocking.
      base::UniqueFd unread(fd);
      slot->pumps.Done();
    }
  }

  std::optional<std::string> stop_reason;
  {
    // Slot, PID and state change together, before the exit watcher starts, so the watcher finds
    // its own slot in place.
    std::lock_guard lk(mu_);
    slot_ = slot;
    pid_ = slot->pid;
    state_ = State::kRunning;
    last_error_.clear();
    started_at_ = base::Time::Now();
    stop_requested_ = false;
    stop_reason = std::move(stop_while_starting_);
    // Needed although the value was moved out: a moved-from optional still counts as holding a
    // value, and the next reader would see a stop request.
    stop_while_starting_.reset();
    state_cv_.notify_all();
  }
  log_->Infof("{}: started, PID {}", name_, slot->pid);
  // Published before the watcher starts, so whatever the watcher publishes about this child's end
  // comes after "started".
  Emit(EventType::kStarted, slot->pid, 0, "", State::kStarting, State::kRunning);
  if (guard_) {
    if (auto st = guard_->WritePID(slot->pid); !st) log_->Warnf("{}: cannot write the PID file: {}", name_, st.error());
  }
  if (!StartTask("exit-" + name_, [this, slot] { WaitExit(slot); })) {
    // Unwatched, the child would never be seen to end: end it and handle
    // its exit here, so the start fails as for an early exit.
    (void)slot->process->KillGroup();
    (void)slot->process->Kill();
    WaitExit(slot);
  }

  if (stop_reason) return StopRecorded(*stop_reason);

  // Start blocks for up to the grace time, 2 s by default. Running out of time is the good case:
  // the child is still alive.
  if (slot->WaitDone(timing_.startup_grace)) {
    return base::Failf("{} ended during start-up: {}", name_, LastError());
  }
  return base::Ok();
}

// Expects mu_ held through lk and the state "starting"; returns with lk unlocked, because the
// event and a recorded stop must run without the lock.
base::Status Runner::AdoptPid(std::int64_t pid, std::unique_lock<std::mutex>& lk) {
  auto slot = std::make_shared<ProcessSlot>();
  slot->pid = pid;
  // Another runner of this process that still holds the process (as its
  // child or adopted) is told first, so that its watcher takes the end of
  // the process, which this runner may bring about, for what it is.
  ProcessSlot::TakeOver(pid, slot.get());
  slot->Register();
  // Derived from ctx_, so the monitor ends either through Stop, which cancels this slot's context,
  // or through Shutdown, which cancels the parent.
  auto [mctx, mcancel] = base::WithCancel(ctx_);
  slot->monitor_ctx = mctx;
  slot->monitor_cancel = mcancel;
  slot_ = slot;
  pid_ = pid;
  state_ = State::kRunning;
  started_at_ = base::Time::Now();
  stop_requested_ = false;
  std::optional<std::string> stop_reason = std::move(stop_while_starting_);
  stop_while_starting_.reset();
  state_cv_.notify_all();
  lk.unlock();
  log_->Infof("{}: adopted the running instance, PID {}", name_, pid);
  Emit(EventType::kAdopted, pid, 0, "", State::kStarting, State::kRunning);
  StartTask("monitor-" + name_, [this, slot] { MonitorAdopted(slot); });
  if (stop_reason) return StopRecorded(*stop_reason);
  return base::Ok();
}

// Fails even when the stop succeeds, so the caller of Start does not take Ok to mean that a
// process is running.
base::Status Runner::StopRecorded(const std::string& reason) {
  log_->Infof("{}: carrying out the stop requested during the start", name_);
  if (auto st = Stop(reason); !st) return st;
  return base::Fail(base::Error::Wrap(ErrRunnerStopping, fmt::format("{}: stopped during the start", name_)));
}

void Runner::Adopt() {
  if (!guard_) return;
  State before;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kRunning || state_ == State::kStarting || state_ == State::kStopping) return;
    before = state_;
    // "starting" keeps a concurrent start from using the guard meanwhile.
    state_ = State::kStarting;
    stop_while_starting_.reset();
  }
  std::int64_t pid = guard_->AcquireOrAdopt(ctx_);
  std::unique_lock lk(mu_);
  if (pid <= 0) {
    // With nothing to adopt the earlier state returns, for example "failed" again, unless a stop
    // came in meanwhile: then it is "stopped".
    state_ = stop_while_starting_ ? State::kStopped : before;
    stop_while_starting_.reset();
    state_cv_.notify_all();
    return;
  }
  (void)AdoptPid(pid, lk);
}

base::Status Runner::Stop(std::string_view reason) {
  // Comes first so that the restart loop does not start a new process behind this stop.
  restarter_->CancelLoop();
  std::unique_lock lk(mu_);
  if (state_ == State::kStarting) {
    // The start under way stops what it creates.
    stop_while_starting_ = std::string(reason);
    lk.unlock();
    log_->Infof("{}: stop requested during the start ({})", name_, reason);
    return base::Ok();
  }
  if (state_ == State::kStopping) {
    // Covers the longest waits of the stop under way plus a second of margin: 15 + 5 + 1 + 1 = 22
    // s with the defaults.
    const nanoseconds bound = timing_.stop_timeout + timing_.kill_wait + timing_.output_drain + std::chrono::seconds(1);
    if (!state_cv_.wait_for(lk, bound, [&] { return state_ != State::kStopping; }))
      return base::Failf("{}: a stop is still under way", name_);
    return base::Ok();
  }
  if (state_ != State::kRunning) {
    // No process is running, so "failed" or "circuit_open" simply becomes "stopped", without an
    // event.
    state_ = State::kStopped;
    slot_.reset();
    pid_ = 0;
    lk.unlock();
    if (guard_) guard_->Remove();
    return base::Ok();
  }
  // A copy of its own keeps the slot alive after unlocking, when slot_ may be cleared or replaced.
  auto slot = slot_;
  const std::int64_t pid = pid_;
  state_ = State::kStopping;
  // Set before the process is asked to end, and cleared by Start and AdoptPid for the next
  // process.
  stop_requested_ = true;
  lk.unlock();
  log_->Infof("{}: stopping ({})", name_, reason);

  if (!slot->process) {
    // An adopted process: no handle, so its tree is killed by PID.
    if (slot->monitor_cancel) slot->monitor_cancel();
    auto st = KillProcessTree(base::Context::Background(), pid, timing_.stop_timeout);
    {
      std::lock_guard g(mu_);
      // The kill ran without the lock; state and PID are reset only if the runner still holds this
      // same slot.
      if (slot_ == slot) {
        state_ = State::kStopped;
        pid_ = 0;
        slot_.reset();
      }
      state_cv_.notify_all();
    }
    if (guard_) guard_->Remove();
    if (!st) {
      log_->Warnf("{}: adopted process {} could not be ended: {}", name_, pid, st.error());
    } else {
      log_->Infof("{}: adopted process {} ended", name_, pid);
    }
    Emit(EventType::kStopped, pid, 0, "", State::kRunning, State::kStopped);
    return st;
  }

  if (auto st = RequestGracefulStop(slot->process.get()); !st)
    log_->Debugf("{}: polite stop request failed, killed: {}", name_, st.error());
  // The process's own end decides; its remaining output is drained after it.
  if (slot->WaitDone(timing_.stop_timeout) ||
      (slot->process->HasExited() && slot->WaitDone(timing_.output_drain + timing_.kill_wait))) {
    // Reached when the end was raised within the stop timeout, or when the process had exited by
    // then and its end was raised within the further drain and kill waits, 6 s by default.
    log_->Infof("{}: stopped", name_);
    // PID 0 stands for a child in events; the adopted branch above sends the real PID.
    Emit(EventType::kStopped, 0, 0, "", State::kRunning, State::kStopped);
    return base::Ok();
  }
  log_->Warnf("{}: did not stop within {}s, killing its process group", name_,
              std::chrono::duration<double>(timing_.stop_timeout).count());
  if (auto st = slot->process->KillGroup(); !st) {
    // Falls back to the child alone when its group cannot be killed.
    if (auto k = slot->process->Kill(); !k) log_->Warnf("{}: kill failed: {}", name_, k.error());
  }
  if (slot->WaitDone(timing_.kill_wait)) {
    Emit(EventType::kStopped, 0, 0, "", State::kRunning, State::kStopped);
    return base::Ok();
  }
  return base::Failf("{}: the process did not end after it was killed", name_);
}

base::Status Runner::Restart(std::string_view reason) {
  // A failed stop does not prevent the call to Start; if the state is still "stopping", Start
  // answers with ErrRunnerStopping.
  if (auto st = Stop(reason); !st) log_->Warnf("{}: stop before the restart failed: {}", name_, st.error());
  return Start();
}

// Cancelling ctx_ first is what makes this final, since monitors derive their contexts from it.
// The destructor calls this again after an explicit call; the second pass then normally finds no
// running process.
void Runner::Shutdown() {
  cancel_();
  restarter_->CancelLoop();
  if (auto st = Stop("runner shut down"); !st) log_->Warnf("{}: final stop failed: {}", name_, st.error());
  // Needed here because Stop does not itself remove the PID file on its path for a child.
  if (guard_) guard_->Remove();
}

}  // namespace procrun
