#pragma once
// Child processes: creation in a process group of their own, waiting, and
// signalling through a process handle that can never hit a reused PID.
//
// A Process owns the handle of one child. Waiting does not release the
// child's PID; only Reap does, so the process group of a child that has
// ended stays addressable (KillGroup) until the owner reaps it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace os {

struct SpawnOptions {
  // Executable to run (an absolute or relative path; PATH is not searched).
  std::string path;
  // The full argument list, program name first; empty means {file name of path}.
  std::vector<std::string> argv;
  // The child's complete environment, "NAME=value" entries.
  std::vector<std::string> env;
  // Working directory of the child; empty keeps the caller's.
  std::string dir;
  // Connect standard output / error to pipes (else they go to /dev/null).
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // A stream that is not piped is the caller's own instead of /dev/null.
  bool inherit_output = false;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is valid
  int code = -1;        // exit code, -1 when the process did not exit normally
  int signal = 0;       // signal that ended it, 0 when none
  bool Success() const { return exited && code == 0; }
  // "exit status 3", "signal 9 (Killed)".
  std::string Describe() const;
};

class Process {
 public:
  Process() = default;
  Process(int pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Reaps the child when it has ended; a child still running is left running.
  ~Process();

  int Pid() const { return pid_; }
  bool Valid() const { return pidfd_.get() >= 0; }

  // Blocks until the process has ended or `ctx` is done (then its error).
  // The child is not reaped. Safe to call from several threads.
  base::Result<ExitStatus> Wait(const base::Context& ctx);
  // True once the process has ended (never blocks).
  bool HasExited() const;
  // Asks the process to end (SIGTERM to it alone).
  base::Status Terminate();
  // Ends the process at once (SIGKILL to it alone).
  base::Status Kill();
  // Ends every member of the child's process group at once (SIGKILL). Works
  // only until the child is reaped, since the group's number is reserved
  // only while its leader is not reaped; afterwards it fails.
  base::Status KillGroup();
  // Releases the child's PID once it has ended; later KillGroup calls fail.
  // Does nothing while the child runs (returns false then).
  bool Reap();

 private:
  base::Status SendSignal(int sig);
  int pid_ = 0;
  base::UniqueFd pidfd_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

struct SpawnedProcess {
  std::unique_ptr<Process> process;
  base::UniqueFd stdout_read;  // read end of the child's standard output, when piped
  base::UniqueFd stderr_read;  // read end of the child's standard error, when piped
};

// Starts a child in a new process group with stdin from /dev/null, the default
// signal mask and dispositions, and the given environment and directory.
// Fails (with nothing left running) when the program cannot be started.
base::Result<SpawnedProcess> Spawn(const SpawnOptions& opts);

// The calling process's own environment, "NAME=value" entries.
std::vector<std::string> Environment();

// Reads up to buf.size() bytes from a pipe; waits until data, end of stream
// (returns 0) or the end of `ctx` (returns its error).
base::Result<std::size_t> ReadPipe(int fd, std::span<char> buf, const base::Context& ctx);

}  // namespace os
