/*
 * Runs a program to its end, captures its output and kills what remains in its process group or
 * cgroup. RunJob resolves the program, opens the pipes and, if asked, a cgroup, then forks;
 * ChildExec sets up the child and reports a failed exec through a third pipe. The parent polls the
 * output, the child's pidfd and the context until both streams have ended and the child has
 * exited, or until the grace period after a kill is over. The child is reaped only after the last
 * kill. ProcessJob probes once whether cgroups can be used, and later runs share the answer.
 */
#include "os/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/path.h"

extern char** environ;

namespace os {

namespace {

using Clock = std::chrono::steady_clock;

// Undoes the octal escapes (\040 and friends) of /proc/self/mountinfo fields.
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure three characters follow the backslash. \040 gives 0 * 64 + 4 * 8 + 0 =
    // 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out.push_back(static_cast<char>(v));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The cgroup v2 directory of this process, or the reason there is none.
base::Result<std::string> OwnCgroupDir() {
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return base::Fail("no mount table");
  std::string line, mount_root, mount_point;
  while (std::getline(mounts, line)) {
    // A varying number of optional fields precedes the separator, so the type is read from behind
    // it, and root and mount point from the fixed fields at the front.
    auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, sep));
    std::string id, parent, devno, root, point;
    head >> id >> parent >> devno >> root >> point;
    mount_root = UnescapeMountField(root);
    mount_point = UnescapeMountField(point);
    break;
  }
  if (mount_point.empty()) return base::Fail("no cgroup v2 hierarchy mounted");
  std::ifstream groups("/proc/self/cgroup");
  std::string own;
  bool found = false;
  while (std::getline(groups, line)) {
    // The v2 entry has hierarchy number 0 and an empty controller list: "0::/a/b" yields /a/b.
    if (line.rfind("0::", 0) == 0) {
      own = line.substr(3);
      found = true;
      break;
    }
  }
  if (!found) return base::Fail("process has no cgroup v2 membership");
  // The mount may show only a subtree. With root /a mounted at /sys/fs/cgroup, membership /a/b
  // lies in /sys/fs/cgroup/b.
  if (mount_root != "/" && own.rfind(mount_root, 0) == 0) own = own.substr(mount_root.size());
  return base::JoinPath({mount_point, own});
}

// Together with the PID it gives each run in this process its own directory name, also when runs
// overlap.
std::atomic<unsigned> g_run_seq{0};

// Finds out by trying: makes a child cgroup, looks at its cgroup.procs and removes it again. The
// result has either cgroup_dir or error set.
JobFacility ProbeJob() {
  JobFacility f;
  auto dir = OwnCgroupDir();
  if (!dir) {
    f.error = base::Error::Wrap(dir.error(), "cgroup job unavailable");
    return f;
  }
  // A directory we may create and remove, and that we may move processes into.
  std::string probe = base::JoinPath({*dir, fmt::format("quorvel-job-{}-probe", ::getpid())});
  // A probe directory left under the same name serves the test just as well.
  if (::mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) {
    f.error = base::Error::Wrap(base::ErrnoError("create " + probe, errno), "cgroup job unavailable");
    return f;
  }
  bool procs_ok = ::access(base::JoinPath({probe, "cgroup.procs"}).c_str(), W_OK) == 0;
  ::rmdir(probe.c_str());
  if (!procs_ok) {
    f.error = base::Error("cgroup job unavailable: cgroup.procs not writable");
    return f;
  }
  f.cgroup_dir = *dir;
  return f;
}

// Opens without O_CREAT, so a missing control file gives false. KillAll relies on that to notice a
// kernel without cgroup.kill.
bool WriteSmall(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return base::WriteAll(fd.get(), text).has_value();
}

// One run's cgroup: created before the child starts, removed after the run.
class RunCgroup {
 public:
  RunCgroup() = default;
  // A copy would remove the same directory a second time.
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  ~RunCgroup() { Remove(); }

  // On failure dir_ is empty again, which makes KillAll and Remove do nothing, and the run can go
  // on without a cgroup.
  bool Create(const std::string& parent) {
    dir_ = base::JoinPath({parent, fmt::format("quorvel-job-{}-{}", ::getpid(), g_run_seq.fetch_add(1))});
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      dir_.clear();
      return false;
    }
    // Opened before the fork, so that the child joins with a single write and need not build a
    // path.
    procs_.reset(::open(base::JoinPath({dir_, "cgroup.procs"}).c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs_) {
      ::rmdir(dir_.c_str());
      dir_.clear();
      return false;
    }
    return true;
  }
  bool active() const { return !dir_.empty(); }
  int procs_fd() const { return procs_.get(); }
  void CloseProcsFd() { procs_.reset(); }

  // Kills every process in the cgroup.
  void KillAll() {
    if (dir_.empty()) return;
    if (WriteSmall(base::JoinPath({dir_, "cgroup.kill"}), "1")) return;
    // Kernels without cgroup.kill: signal the members one by one.
    std::ifstream in(base::JoinPath({dir_, "cgroup.procs"}));
    int pid;
    while (in >> pid) ::kill(pid, SIGKILL);
  }

  // Removes the directory once its members are gone (bounded wait).
  void Remove() {
    if (dir_.empty()) return;
    procs_.reset();
    auto until = Clock::now() + std::chrono::seconds(2);
    // rmdir gives EBUSY while the cgroup still has members, and killed processes take a moment to
    // go. Other errors end the wait at once. After two seconds the directory is left behind.
    while (::rmdir(dir_.c_str()) != 0 && errno == EBUSY && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    dir_.clear();
  }

 private:
  std::string dir_;
  base::UniqueFd procs_;
};

// si_status holds the exit code after a normal exit and otherwise the signal number: code 3 reads
// "exit status 3", SIGKILL reads "signal 9 (Killed)".
std::string DescribeExit(const siginfo_t& info, JobExit& exit) {
  if (info.si_code == CLD_EXITED) {
    exit.code = info.si_status;
    return fmt::format("exit status {}", info.si_status);
  }
  exit.signal = info.si_status;
  const char* name = ::sigdescr_np(info.si_status);
  return fmt::format("signal {} ({})", info.si_status, name ? name : "unknown");
}

// Dups `fd` to a descriptor >= 3 in the child (async-signal-safe).
int HighDup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Runs between fork and exec with all signals blocked. Another thread may have held a lock at the
// fork, the allocator's for instance, so only async-signal-safe calls are allowed here.
[[noreturn]] void ChildExec(pid_t parent, int devnull, int out_w, int err_w, int report_w, int procs_fd,
                            const char* path, char* const* argv, char* const* envp) {
  // The death signal covers only what happens after prctl, so getppid catches a parent that was
  // gone before. Linux ties the signal to the thread that forked; RunJob keeps that thread waiting
  // until the run is over.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  // Writing 0 moves the writing process itself. If it fails, the program still runs, and the
  // process group remains as the means to kill it.
  if (procs_fd >= 0) {
    ssize_t ignored = ::write(procs_fd, "0", 1);
    (void)ignored;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // Ignored signals would stay ignored across exec, so every signal goes back to its default.
  // SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  // The sources are first moved above 2. If out_w were descriptor 0, say, the dup2 for stdin would
  // overwrite it before its turn.
  int in = HighDup(devnull), out = HighDup(out_w), err = HighDup(err_w);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    int e = errno;
    ssize_t ignored = ::write(report_w, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  // Nothing of the agent's but the three streams reaches the program, also
  // descriptors that a library opened without close-on-exec.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  // The signal mask survives exec, so the program would start with everything blocked. It is
  // cleared only now that no handler of the parent is left.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  // Reached only if execve failed; the errno travels to RunJob through the report pipe.
  int e = errno;
  ssize_t ignored = ::write(report_w, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// Both ends are close-on-exec. The report pipe depends on it: a successful exec closes the write
// end, and the parent reads end of stream.
struct Pipe {
  base::UniqueFd r, w;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r.reset(fds[0]);
    w.reset(fds[1]);
    return true;
  }
};

}  // namespace

// The first call probes while concurrent callers wait for it. A failure is remembered too and not
// tried again.
const JobFacility& ProcessJob() {
  static std::once_flag once;
  static JobFacility facility;
  std::call_once(once, [] { facility = ProbeJob(); });
  return facility;
}

// A name with a slash is taken as a path and not searched for; other names go through PATH in
// order.
base::Result<std::string> LookPath(std::string_view program) {
  if (program.empty()) return base::Fail("empty program name");
  // Directories can pass the X_OK test as well, hence the check for a regular file.
  auto runnable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    if (!runnable(p)) return base::Failf("{}: not an executable file", program);
    return p;
  }
  const char* env = ::getenv("PATH");
  // The default applies only if PATH is unset. A PATH that is set but empty has one empty entry
  // and finds nothing.
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative entries (the empty one means the working directory) are
    // skipped, so a file dropped into the working directory is never run.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = base::JoinPath({dir, program});
      if (runnable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::Failf("{}: executable file not found in PATH", program);
}

const base::Error ErrOutputLimit{"output limit reached"};

// An error is returned if the run could not be started. Once the program runs, a bad exit or a
// kill is put in wait_error instead, so the caller still gets the output collected so far.
base::Result<JobRun> RunJob(const base::Context& ctx, const JobCommand& cmd) {
  if (auto done = ctx.Err()) return base::Fail(*done);
  std::string path = QV_TRY(LookPath(cmd.program));

  Pipe out, err, report;
  if (!out.Open() || !err.Open() || !report.Open()) return base::Fail(base::ErrnoError("pipe", errno));
  base::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return base::Fail(base::ErrnoError("open /dev/null", errno));

  JobRun run;
  RunCgroup cgroup;
  if (cmd.use_cgroup) {
    const JobFacility& job = ProcessJob();
    // Failing to get a cgroup is no error; the run then relies on its process group alone.
    if (!job.cgroup_dir.empty() && cgroup.Create(job.cgroup_dir)) run.kind = JobKind::kCgroup;
  }

  std::vector<std::string> args_storage;
  args_storage.reserve(cmd.args.size() + 1);
  args_storage.push_back(cmd.program);
  for (const auto& a : cmd.args) args_storage.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only after args_storage is complete, because growing the vector could move
  // the strings. The first argument is the program name as given, not the resolved path.
  for (auto& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment is built before the fork: the child may not allocate.
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (!cmd.extra_env.empty()) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      // Whole names are compared, so an extra PATH=/x replaces the inherited PATH but leaves
      // PATH_INFO alone.
      for (const auto& x : cmd.extra_env) replaced = replaced || name_of(x) == name_of(entry);
      if (!replaced) env_storage.emplace_back(entry);
    }
    env_storage.insert(env_storage.end(), cmd.extra_env.begin(), cmd.extra_env.end());
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* child_env = cmd.extra_env.empty() ? environ : envp.data();

  // Block every signal across fork so that the child never runs one of the
  // agent's handlers before it has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ChildExec(parent, devnull.get(), out.w.get(), err.w.get(), report.w.get(), cgroup.procs_fd(), path.c_str(),
              argv.data(), child_env);
  }
  // Saved before later calls can overwrite it.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return base::Fail(base::ErrnoError("fork", fork_errno));
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill

  // The parent must drop its write ends, or the reads below would never see end of stream.
  out.w.reset();
  err.w.reset();
  report.w.reset();
  devnull.reset();
  cgroup.CloseProcsFd();

  int exec_errno = 0;
  ssize_t n;
  // Blocks until the child has executed the program or given up. Zero bytes mean the write end is
  // closed; any bytes are the errno of the failure.
  do {
    n = ::read(report.r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    siginfo_t info;
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return base::Fail(base::ErrnoError("exec " + path, exec_errno));
  }
  run.pid = pid;

  // Becomes readable when the child exits. Without kernel support it stays empty, and the loop
  // checks every 20 ms instead.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // The leader stays unreaped until the very end, so its PID (and with it the
  // process group's number) cannot be taken by another process meanwhile.
  auto kill_group = [&] {
    // The cgroup also reaches processes that moved to another group or session; the two kills by
    // number work without a cgroup.
    cgroup.KillAll();
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  ::fcntl(out.r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.r.get(), F_SETFL, O_NONBLOCK);
  bool exited = false;
  bool killed = false;
  std::optional<base::Error> ctx_err;
  Clock::time_point give_up{};
  char buf[16384];

  auto check_exit = [&] {
    if (exited) return;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child unreaped. With WNOHANG the call also succeeds while the child runs,
    // leaving si_pid at 0, hence the comparison.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
    }
  };

  // Runs at most once, as both callers test `killed` first. From here on, give_up limits how long
  // the loop may last.
  auto kill_for = [&](base::Error why) {
    ctx_err = std::move(why);
    kill_group();
    killed = true;
    give_up = Clock::now() + cmd.kill_grace;
  };

  // The exit of the leader alone does not end the loop: a background process that inherited stdout
  // keeps the stream open.
  while (out.r || err.r || !exited) {
    if (!killed && ctx.Done()) kill_for(*ctx.Err());
    int timeout_ms = -1;
    if (killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      if (left <= 0) break;
      // The cast cut off a fraction: 10.7 ms became 10, and 11 keeps poll from waking too early.
      timeout_ms = static_cast<int>(left) + 1;
    } else if (!pidfd) {
      timeout_ms = 20;  // no process handle: look at the child now and then
    }
    pollfd fds[4];
    int nfds = 0;
    int out_i = -1, err_i = -1, pid_i = -1, ctx_i = -1;
    if (out.r) { out_i = nfds; fds[nfds++] = {out.r.get(), POLLIN, 0}; }
    if (err.r) { err_i = nfds; fds[nfds++] = {err.r.get(), POLLIN, 0}; }
    if (!exited && pidfd) { pid_i = nfds; fds[nfds++] = {pidfd.get(), POLLIN, 0}; }
    // Left out after a kill, since a descriptor that stays ready would turn the wait into a busy
    // loop.
    if (!killed) { ctx_i = nfds; fds[nfds++] = {ctx.WaitFd(), POLLIN, 0}; }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, base::UniqueFd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      // Reads until the pipe is empty, which works only because the read ends are non-blocking.
      for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          std::size_t n = static_cast<size_t>(got);
          // The limit covers both streams together, and 0 means none. With a limit of 100 and 90
          // bytes held, a read of 30 keeps 10 and starts the kill; filling the limit exactly is
          // allowed.
          if (cmd.max_output != 0) {
            std::size_t held = run.out.size() + run.err.size();
            std::size_t room = held >= cmd.max_output ? 0 : cmd.max_output - held;
            if (n > room) {
              sink.append(buf, room);
              if (!killed) {
                kill_for(base::Error::Wrap(ErrOutputLimit, fmt::format("more than {} bytes", cmd.max_output)));
              }
              // Reading goes on and discards the excess, so that the end of the stream is still
              // noticed.
              continue;
            }
          }
          sink.append(buf, n);
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();  // end of stream or a read error
        return;
      }
    };
    drain(out_i, out.r, run.out);
    drain(err_i, err.r, run.err);
    if (pid_i >= 0 && fds[pid_i].revents != 0) check_exit();
    if (!pidfd) check_exit();
    (void)ctx_i;
  }

  // Whatever the child left behind in its group ends with the run.
  kill_group();
  out.r.reset();
  err.r.reset();
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // This wait reaps the child and frees its PID, so no kill by number may come after it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  cgroup.Remove();

  JobExit exit;
  std::string desc = DescribeExit(info, exit);
  // A kill outweighs the exit status: even a program that still managed to exit with 0 gets an
  // error, which carries the exit and wraps the cause.
  if (killed) {
    run.wait_error = base::Error::Typed(exit, fmt::format("job killed ({}): {}", desc, ctx_err->message()), *ctx_err);
  } else if (!(info.si_code == CLD_EXITED && info.si_status == 0)) {
    run.wait_error = base::Error::Typed(exit, desc);
  }
  return run;
}

}  // namespace os
