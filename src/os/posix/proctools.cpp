// Process tools on /proc. Processes are signalled through pidfds only, so a
// PID that is reused between looking and signalling is never hit.
#include "os/proctools.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <optional>

#include "base/file.h"
#include "base/path.h"

namespace os {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

struct StatInfo {
  std::int64_t ppid = 0;
  char state = '?';
  std::uint64_t start_time = 0;  // clock ticks after boot
};

bool ParseInt(std::string_view s, std::int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Reads a small /proc file in one go (they are generated on read).
std::optional<std::string> ReadProcFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// /proc/PID/stat: "pid (comm) S ppid pgrp ... starttime(22nd field) ...".
// The command may hold spaces and parentheses, so parse after the last ')'.
std::optional<StatInfo> ReadStat(std::int64_t pid) {
  auto text = ReadProcFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    const auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const auto e = rest.find(' ');
    fields.push_back(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
  }
  // fields[0] is the state (3rd field), so the 22nd field is fields[19].
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  StatInfo info;
  info.state = fields[0][0];
  std::int64_t start = 0;
  if (!ParseInt(fields[1], &info.ppid) || !ParseInt(fields[19], &start)) return std::nullopt;
  info.start_time = static_cast<std::uint64_t>(start);
  return info;
}

bool IsGoneState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Numeric entries of /proc: the thread-group leaders, i.e. the processes.
base::Result<std::vector<std::int64_t>> ProcPids() {
  DIR* d = ::opendir("/proc");
  if (!d) return base::Fail(base::ErrnoError("list /proc", errno));
  std::vector<std::int64_t> pids;
  while (dirent* e = ::readdir(d)) {
    std::int64_t pid = 0;
    if (ParseInt(e->d_name, &pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

int PidfdOpen(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u)); }

// True when the process behind `pidfd` has ended (zombie or reaped).
bool PidfdEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

struct Member {
  std::int64_t pid = 0;
  base::UniqueFd pidfd;
};

}  // namespace

base::Result<std::vector<ProcessEntry>> ListProcesses() {
  auto pids = QV_TRY(ProcPids());
  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  for (std::int64_t pid : pids) {
    auto path = ProcessImagePath(pid);  // fails for kernel threads, zombies and invisible processes
    if (!path) continue;
    out.push_back(ProcessEntry{base::Base(*path), pid});
  }
  return out;
}

namespace {

// State letter of a process (thread-group leader) from /proc/PID/status;
// nullopt when there is no such process or `pid` is a thread of another one.
std::optional<char> LeaderState(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadProcFile(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;
  std::optional<std::int64_t> tgid;
  char state = '?';
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      std::string_view v = line.substr(key.size());
      const auto b = v.find_first_not_of(" \t");
      return b == std::string_view::npos ? std::string_view{} : v.substr(b);
    };
    if (auto v = value("State:"); v && !v->empty()) state = (*v)[0];
    if (auto v = value("Tgid:")) {
      std::int64_t t = 0;
      if (ParseInt(*v, &t)) tgid = t;
    }
  }
  // /proc/TID also answers for a thread of another process: only a leader counts.
  if (!tgid || *tgid != pid) return std::nullopt;
  return state;
}

}  // namespace

bool ProcessExists(std::int64_t pid) {
  auto state = LeaderState(pid);
  return state && !IsGoneState(*state);
}

bool ProcessStopped(std::int64_t pid) {
  auto state = LeaderState(pid);
  // 'T': stopped by a signal; 't': stopped by a tracer.
  return state && (*state == 'T' || *state == 't');
}

base::Result<std::string> ProcessImagePath(std::int64_t pid) {
  if (pid <= 0) return base::Failf("process {}: invalid PID", pid);
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::FailWrap(base::ErrnoError("readlink", errno), "executable of process {}", pid);
  if (static_cast<std::size_t>(n) >= buf.size()) return base::Failf("executable of process {}: path too long", pid);
  buf.resize(static_cast<std::size_t>(n));
  // The executable was replaced or removed while the process runs (as an
  // update does): the image is still the file that had this name.
  if (buf.ends_with(kDeletedMark)) buf.resize(buf.size() - kDeletedMark.size());
  return buf;
}

std::int64_t SelfPid() { return static_cast<std::int64_t>(::getpid()); }

std::vector<std::int64_t> SelfAncestors() {
  std::vector<std::int64_t> out;
  std::int64_t pid = SelfPid();
  // A parent chain is short; the bound only guards against a table that
  // changes under the walk.
  for (int depth = 0; depth < 4096; ++depth) {
    auto st = ReadStat(pid);
    if (!st || st->ppid <= 0) break;
    if (std::find(out.begin(), out.end(), st->ppid) != out.end()) break;
    out.push_back(st->ppid);
    pid = st->ppid;
  }
  return out;
}

base::Status KillProcessTree(const base::Context& ctx, std::int64_t pid, std::chrono::nanoseconds bound) {
  if (pid <= 0) return base::Ok();
  // Freezing the caller would stop it for good.
  if (pid == SelfPid()) return base::Failf("kill process {}: that is the calling process", pid);
  const auto deadline = std::chrono::steady_clock::now() + bound;

  Member root{pid, base::UniqueFd(PidfdOpen(pid))};
  if (!root.pidfd) {
    const int e = errno;
    if (!ProcessExists(pid)) return base::Ok();  // already gone
    return base::FailWrap(base::ErrnoError("pidfd_open", e), "kill process {}", pid);
  }
  if (PidfdEnded(root.pidfd.get())) return base::Ok();

  // Freeze the tree level by level: a stopped process cannot fork, so after
  // a scan that finds no new member the tree is complete.
  std::vector<Member> members;
  std::map<std::int64_t, bool> held{{pid, true}};
  const std::int64_t self = SelfPid();
  if (PidfdSignal(root.pidfd.get(), SIGSTOP) != 0) {
    // Not ours to end (or gone meanwhile): leave its descendants alone too.
    const int e = errno;
    if (PidfdEnded(root.pidfd.get())) return base::Ok();
    return base::FailWrap(base::ErrnoError("kill", e), "kill process {}", pid);
  }
  for (int round = 0; round < 16; ++round) {
    auto pids = ProcPids();
    if (!pids) break;
    std::map<std::int64_t, StatInfo> table;
    for (std::int64_t p : *pids) {
      if (auto st = ReadStat(p)) table[p] = *st;
    }
    bool grew = false;
    bool added = true;
    while (added) {  // close over the parent relation within this snapshot
      added = false;
      for (const auto& [p, st] : table) {
        // The caller is never frozen or killed, and neither is anything it
        // started: its own children are not part of the tree being ended.
        if (p == self || held.contains(p) || !held.contains(st.ppid)) continue;
        base::UniqueFd fd(PidfdOpen(p));
        if (!fd) continue;
        // The handle is for whatever holds the PID now: make sure it is the
        // process of the snapshot. Only a process so checked becomes a
        // member, so the children of a program that took over a PID of the
        // snapshot are never reached through it.
        auto now = ReadStat(p);
        if (!now || now->start_time != st.start_time || !held.contains(now->ppid)) continue;
        held[p] = true;
        added = true;
        PidfdSignal(fd.get(), SIGSTOP);
        members.push_back(Member{p, std::move(fd)});
        grew = true;
      }
    }
    if (!grew) break;
  }

  int root_err = 0;
  if (PidfdSignal(root.pidfd.get(), SIGKILL) != 0) root_err = errno;
  for (auto& m : members) PidfdSignal(m.pidfd.get(), SIGKILL);

  // Wait until every member has ended, bounded.
  for (;;) {
    std::vector<pollfd> fds;
    if (!PidfdEnded(root.pidfd.get())) fds.push_back({root.pidfd.get(), POLLIN, 0});
    for (auto& m : members) {
      if (!PidfdEnded(m.pidfd.get())) fds.push_back({m.pidfd.get(), POLLIN, 0});
    }
    if (fds.empty()) return base::Ok();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.Done()) break;
    fds.push_back({ctx.WaitFd(), POLLIN, 0});
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
  }
  if (PidfdEnded(root.pidfd.get())) return base::Ok();
  if (root_err != 0) return base::FailWrap(base::ErrnoError("kill", root_err), "kill process {}", pid);
  return base::Failf("process {} still running after kill", pid);
}

}  // namespace os
