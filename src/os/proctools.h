#pragma once
// Process tools: listing processes by executable, liveness, executable path
// and forced termination of a whole process tree.
//
// A process's image name is the file name of its executable (on Linux the
// target of /proc/PID/exe, never the 15-byte `comm`). A process that has
// ended but is not yet reaped (a zombie) counts as gone everywhere here.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace os {

// One running process as a listing reports it.
struct ProcessEntry {
  std::string image;  // file name of the executable
  std::int64_t pid = 0;
};

// Parses the output of the Windows process-listing tool in its quoted CSV
// form without header (`tasklist /FO CSV /NH`): one line per process, the
// first field the image name, the second the PID, fields quoted and
// separated by `","`. Empty lines, the tool's "INFO:" notice (printed when
// nothing matches), lines with fewer than two fields and lines whose PID is
// not a decimal number are skipped. Never fails.
std::vector<ProcessEntry> ParseTaskListCsv(std::string_view output);

// Every running process whose executable can be read (processes of other
// users may be invisible without privileges), in ascending PID order.
// Zombies and kernel threads are left out. Fails only when the process table
// cannot be read at all.
base::Result<std::vector<ProcessEntry>> ListProcesses();

// True when `pid` names a running process (a thread of another process, a
// zombie and a PID of 0 or less do not count).
bool ProcessExists(std::int64_t pid);

// True when `pid` names a running process that is stopped (by a stop
// signal or a tracer), as an interrupted tree kill leaves its members: such
// a process does no work until it is continued.
bool ProcessStopped(std::int64_t pid);

// The full path of the process's executable. A " (deleted)" mark that the
// system adds after the file was replaced is removed. Fails with an error
// naming the PID when the process is gone or its executable cannot be read.
base::Result<std::string> ProcessImagePath(std::int64_t pid);

// The PID of the calling process.
std::int64_t SelfPid();

// The calling process's parent, its parent's parent and so on up to the
// first process of the system, nearest first. Stops early (without error)
// where a parent can no longer be read.
std::vector<std::int64_t> SelfAncestors();

// Forcibly ends the process `pid` and all its descendants (found through
// their parent PIDs; the tree is frozen before it is killed so that no
// member escapes by forking), then waits until every member is gone, at
// most `bound` or until `ctx` ends. The calling process and its own
// descendants are never part of the tree, even when `pid` is an ancestor of
// the caller; a `pid` that is the caller itself is an error. Returns no
// error when `pid` has ended (or was already gone); otherwise an error
// naming the PID.
base::Status KillProcessTree(const base::Context& ctx, std::int64_t pid, std::chrono::nanoseconds bound);

}  // namespace os
