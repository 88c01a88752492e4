/*
 * Starts child programs and tracks each through a pidfd, a descriptor that names one process and
 * turns readable when it ends. Spawn sets up pipes, file actions and attributes, starts the child
 * as leader of its own process group and returns a Process with the pipes' read ends. Wait records
 * the exit status but leaves the child a zombie, so that its PID, which is also the group's
 * number, stays taken for KillGroup; Reap, which the destructor calls too, gives it up. The mutex
 * guards the recorded status and the reaped flag.
 */
#include "os/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

extern char** environ;

namespace os {

namespace {

// The glibc headers of this release declare the pidfd calls without C
// linkage, so they are made as system calls.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// si_status holds the exit code after CLD_EXITED and the signal number after a death by signal.
// Both callers ask waitid for WEXITED only, so stops and continues never arrive here.
ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// Milliseconds for poll() until the context's deadline, -1 without one.
int PollTimeout(const base::Context& ctx) {
  auto rem = ctx.Remaining();
  if (!rem) return -1;
  // Rounded up: with 0.4 ms left, truncation would give 0 and make WaitReadable spin until the
  // deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
  // The cap keeps the value within int. It is about 12 days, and a poll that ends early is simply
  // repeated by WaitReadable.
  if (ms > 1 << 30) ms = 1 << 30;
  return static_cast<int>(ms);
}

// Waits until `fd` is readable or the context is done; true when readable.
base::Status WaitReadable(int fd, const base::Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout(ctx));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", errno));
    }
    // Any event counts, including a hangup or error, so that the caller's next read or waitid
    // reports it. When only the context's descriptor fired, the loop goes round and ctx.Err()
    // supplies the error.
    if (fds[0].revents != 0) return base::Ok();
  }
}

// Closes a posix_spawn object on every path.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

base::Status Check(int rc, const char* what) {
  // The posix_spawn functions return the error number instead of setting errno.
  if (rc != 0) return base::Fail(base::ErrnoError(what, rc));
  return base::Ok();
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signal != 0) return fmt::format("signal {} ({})", signal, ::strsignal(signal));
  return "unknown exit status";
}

// Reap does not block, so a child that is still running is neither waited for nor killed here.
Process::~Process() { Reap(); }

base::Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  if (!Valid()) return base::Fail("no process");
  {
    std::lock_guard lk(mu_);
    if (status_) return *status_;
  }
  // The lock is not held while waiting, so other threads can still signal the child, query it or
  // kill its group. Another caller may store the status meanwhile, hence the second look at
  // status_ below.
  QV_CHECK(WaitReadable(pidfd_.get(), ctx));
  std::lock_guard lk(mu_);
  if (status_) return *status_;
  siginfo_t info{};
  for (;;) {
    // WNOWAIT reads the status without reaping.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT) == 0)
      break;
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(fmt::format("wait for process {}", pid_), errno));
  }
  status_ = FromSiginfo(info);
  return *status_;
}

bool Process::HasExited() const {
  if (!Valid()) return true;
  {
    std::lock_guard lk(mu_);
    if (status_ || reaped_) return true;
  }
  pollfd fd{pidfd_.get(), POLLIN, 0};
  int n;
  do {
    // A timeout of 0 only asks whether the pidfd is readable now.
    n = ::poll(&fd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

base::Status Process::SendSignal(int sig) {
  if (!Valid()) return base::Fail("no process");
  if (PidfdSendSignal(pidfd_.get(), sig) != 0) {
    if (errno == ESRCH) return base::Ok();  // already ended
    return base::Fail(base::ErrnoError(fmt::format("signal process {}", pid_), errno));
  }
  return base::Ok();
}

base::Status Process::Terminate() { return SendSignal(SIGTERM); }
base::Status Process::Kill() { return SendSignal(SIGKILL); }

base::Status Process::KillGroup() {
  if (!Valid()) return base::Fail("no process");
  // Held across killpg too: otherwise Reap could free the number between the check and the kill,
  // and the signal could hit an unrelated group.
  std::lock_guard lk(mu_);
  if (reaped_) return base::Failf("process group {} is no longer reserved", pid_);
  // The leader is alive or an unreaped zombie: the group number cannot have
  // been reused.
  if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH)
    return base::Fail(base::ErrnoError(fmt::format("kill process group {}", pid_), errno));
  return base::Ok();
}

bool Process::Reap() {
  if (!Valid()) return true;
  std::lock_guard lk(mu_);
  if (reaped_) return true;
  siginfo_t info{};
  for (;;) {
    // Without WNOWAIT this call reaps the child. With WNOHANG it also returns 0 when the child is
    // still running, and si_pid left at 0 tells the two cases apart.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0)
      break;
    if (errno == EINTR) continue;
    // ECHILD: reaped elsewhere; nothing is left to release.
    reaped_ = true;
    return true;
  }
  if (info.si_pid == 0) return false;  // still running
  // A status that Wait recorded earlier is kept.
  if (!status_) status_ = FromSiginfo(info);
  reaped_ = true;
  return true;
}

base::Result<SpawnedProcess> Spawn(const SpawnOptions& opts) {
  if (opts.path.empty()) return base::Fail("spawn: empty program path");
  base::UniqueFd out_r, out_w, err_r, err_w;
  auto make_pipe = [](base::UniqueFd& r, base::UniqueFd& w) -> base::Status {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
    r.reset(p[0]);
    w.reset(p[1]);
    return base::Ok();
  };
  if (opts.pipe_stdout) QV_CHECK(make_pipe(out_r, out_w));
  if (opts.pipe_stderr) QV_CHECK(make_pipe(err_r, err_w));

  FileActions fa;
  // The child performs these actions in the order they are added, so descriptors 0 to 2 are in
  // place before everything from 3 up is closed.
  QV_CHECK(Check(posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0), "spawn stdin"));
  if (out_w) {
    // The copy made by dup2 lacks close-on-exec and so survives the exec, unlike the pipe's
    // original ends.
    QV_CHECK(Check(posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1), "spawn stdout"));
  } else if (opts.inherit_output) {
    // The caller's own standard output stays in place.
  } else {
    QV_CHECK(Check(posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0), "spawn stdout"));
  }
  if (err_w) {
    QV_CHECK(Check(posix_spawn_file_actions_adddup2(&fa.fa, err_w.get(), 2), "spawn stderr"));
  } else if (opts.inherit_output) {
    // The caller's own standard error stays in place.
  } else {
    QV_CHECK(Check(posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0), "spawn stderr"));
  }
  // Nothing but the three standard streams reaches the child, whatever some
  // library opened without close-on-exec.
  QV_CHECK(Check(posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3), "spawn closefrom"));
  // The directory changes before the exec, so a relative opts.path is looked up from opts.dir.
  if (!opts.dir.empty())
    QV_CHECK(Check(posix_spawn_file_actions_addchdir_np(&fa.fa, opts.dir.c_str()), "spawn chdir"));

  SpawnAttr attr;
  sigset_t none, all;
  // Blocked and ignored signals survive an exec. Without the empty mask and the default actions, a
  // child would inherit the signals BlockConsoleSignals blocks and the ignored SIGPIPE.
  sigemptyset(&none);
  sigfillset(&all);
  QV_CHECK(Check(posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF),
                 "spawn flags"));
  // Group 0 means a new group numbered like the child's PID, which is why KillGroup can pass pid_
  // to killpg.
  QV_CHECK(Check(posix_spawnattr_setpgroup(&attr.attr, 0), "spawn process group"));
  QV_CHECK(Check(posix_spawnattr_setsigmask(&attr.attr, &none), "spawn signal mask"));
  QV_CHECK(Check(posix_spawnattr_setsigdefault(&attr.attr, &all), "spawn signal defaults"));

  // posix_spawn wants pointers to mutable characters, so they point into these local copies, which
  // must not change until the call is made.
  std::vector<std::string> args = opts.argv;
  if (args.empty()) args.push_back(base::Base(opts.path));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An empty opts.env gives the child an empty environment; nothing is added from this process's
  // own.
  std::vector<std::string> env = opts.env;
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, opts.path.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return base::Fail(base::ErrnoError(fmt::format("start {}", opts.path), rc));

  // The child cannot be reaped by anyone else (SIGCHLD is never ignored and
  // nothing waits for any child), so its PID is still ours here.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Saved because kill and waitpid can overwrite errno. The child is then killed and reaped, so
    // a failed Spawn leaves neither a running program nor a zombie.
    int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::ErrnoError(fmt::format("open handle of process {}", pid), e));
  }
  SpawnedProcess sp;
  sp.process = std::make_unique<Process>(pid, base::UniqueFd(pidfd));
  // Only the read ends are handed on. The write ends close when this function returns, so a reader
  // sees end of file once the child's side has closed its copies.
  sp.stdout_read = std::move(out_r);
  sp.stderr_read = std::move(err_r);
  return sp;
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv().
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::size_t> ReadPipe(int fd, std::span<char> buf, const base::Context& ctx) {
  for (;;) {
    QV_CHECK(WaitReadable(fd, ctx));
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // For a non-empty buffer, 0 means end of file: every write end is closed.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Fail(base::ErrnoError("read", errno));
  }
}

}  // namespace os
