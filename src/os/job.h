#pragma once
// Short-lived helper processes run inside a job: a group of processes that is
// ended as a whole.
//
// Stand-in for a job object: each run gets a cgroup v2 directory of its own
// below the agent's cgroup where that is writable, else the child's own
// process group. When the caller's context ends, every process of the run's
// group is killed (so a grandchild holding an output pipe cannot keep the call
// waiting); when the run is over, whatever the child left behind in its group
// is killed too. The child gets stdin from /dev/null, the default signal mask
// and dispositions, SIGKILL as its parent-death signal, and no descriptor of
// the agent besides its three standard streams.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace os {

// How the processes of a run are grouped.
enum class JobKind { kCgroup, kProcessGroup };

// The job facility of this process, probed once on first use: the cgroup
// directory below which runs get their own cgroup, or the reason why runs
// fall back to process groups. Concurrent first calls probe exactly once.
struct JobFacility {
  std::string cgroup_dir;            // empty when cgroups cannot be used
  std::optional<base::Error> error;  // why not, when cgroup_dir is empty
};
const JobFacility& ProcessJob();

struct JobCommand {
  // Program name looked up on PATH (or a path containing '/').
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Use a cgroup when the facility has one (false: process group only).
  bool use_cgroup = true;
  // After the group was killed, how long to wait for the output pipes to
  // close before giving up on them (a process that left the group may hold
  // them).
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);
  // Most bytes kept of standard output and standard error together; a run
  // that writes more is killed as at the end of its context, with
  // ErrOutputLimit as the cause of its wait error. 0: no limit.
  std::size_t max_output = 0;
  // "NAME=value" entries added to the agent's environment for this run (an
  // entry replaces the agent's variable of the same name).
  std::vector<std::string> extra_env;
};

// The run wrote more than JobCommand::max_output.
extern const base::Error ErrOutputLimit;

// Detail of a wait error: how the child ended.
struct JobExit {
  int code = -1;   // exit status; -1 when ended by a signal
  int signal = 0;  // the ending signal, 0 when it exited
};

struct JobRun {
  std::string out;  // everything read from standard output
  std::string err;  // everything read from standard error
  // Unset when the child exited with status 0 before the context ended.
  // Otherwise "exit status N" or "signal N (name)" with a JobExit detail, or,
  // when the context ended first, an error wrapping the context's error.
  std::optional<base::Error> wait_error;
  JobKind kind = JobKind::kProcessGroup;
  int pid = 0;
};

// The full path of `program` found on PATH; a name with '/' is taken as it is.
base::Result<std::string> LookPath(std::string_view program);

// Starts `cmd` in a job, reads its standard output and standard error
// concurrently until both close and the child has ended, and returns them.
// When `ctx` ends first the whole group is killed and what was read so far is
// returned with a wait error. Fails only when the child cannot be started
// (also when `ctx` has ended already).
base::Result<JobRun> RunJob(const base::Context& ctx, const JobCommand& cmd);

}  // namespace os
