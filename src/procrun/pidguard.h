#pragma once
// The PID guard of one component and the supervision package's process tools.
//
// A component process may outlive the agent that started it. The guard keeps
// a PID file per component and, before a new process is spawned, decides
// whether a live instance is to be adopted or whether leftover instances of
// the component's executable (strays) are to be terminated.
//
// PID file: <PIDDir>/<guard name>.pid, the PID in decimal digits without a
// line end, mode 0644, replaced atomically. The directory is created 0700
// when missing and must belong to the agent's user and be writable by it
// alone; PID files are never opened through a symbolic link.
//
// The guard has no lock: the runner's "starting" state keeps two starts, or
// a start and an adoption, of one component from using it at the same time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "os/proctools.h"
#include "procrun/events.h"
#include "procrun/naming.h"

namespace procrun {

// Suffix of PID files.
inline constexpr std::string_view kPIDFileSuffix = ".pid";

struct PIDGuardConfig {
  // Directory of the PID file; required (the agent uses its run directory).
  std::string pid_dir;
  // Executable name of the component, with or without ".exe"; empty switches
  // off the image checks and the search for strays.
  std::string binary_name;
  // When not empty, only processes whose executable lies in this directory or
  // below count as strays.
  std::string components_dir;
  // Decides what happens to strays: true terminates them all, false adopts
  // the first and terminates the others. Unset: strays are terminated.
  std::function<bool(const std::string& guard_name, const std::vector<std::int64_t>& pids)> stray_action;
  // How long the tree kill of one stray waits for it to end.
  std::chrono::nanoseconds kill_wait = std::chrono::seconds(10);
};

class PIDGuard {
 public:
  // What the PID file says.
  struct FileState {
    std::int64_t pid = 0;  // 0 unless alive
    bool alive = false;    // the file names a live process of the component
    std::optional<base::Error> error;  // a read failure (the file was removed)
  };

  const std::string& Name() const { return name_; }
  const std::string& PIDFilePath() const { return pid_file_path_; }
  const PIDGuardConfig& Config() const { return cfg_; }

  // The PID to adopt, or 0. Validates the PID file (a file naming a live
  // process of the component wins), else looks for strays of the
  // component's executable (never the agent's own process) and terminates
  // or adopts them as the stray action decides; a stopped stray is never
  // adopted and always terminated. Every failure inside is
  // logged and handled; the result is never an error. Runs the tree kills
  // under `ctx`. Call without holding any lock.
  std::int64_t AcquireOrAdopt(const base::Context& ctx);

  // Writes the PID file. Fails for a PID of 0 or less, when the directory
  // cannot be created or is not the agent's own, or when the write fails.
  base::Status WritePID(std::int64_t pid);

  // Deletes the PID file; a missing file is no failure, any other failure
  // is logged as a warning.
  void Remove();

  // Reads and validates the PID file; a file that does not name a live
  // process of the component is removed (and logged). A process of the
  // component that is stopped (left frozen by a tree kill that was
  // interrupted) is not live: it is ended under `ctx` and the file removed.
  FileState EnsurePIDFileState(const base::Context& ctx = base::Context::Background());

 private:
  friend base::Result<PIDGuard> NewPIDGuard(std::string name, PIDGuardConfig cfg, std::shared_ptr<Logger> log);
  PIDGuard(std::string name, PIDGuardConfig cfg, std::shared_ptr<Logger> log, std::string path)
      : name_(std::move(name)), cfg_(std::move(cfg)), log_(std::move(log)), pid_file_path_(std::move(path)) {}
  void KillStrays(const base::Context& ctx, const std::vector<std::int64_t>& pids, bool log_success);

  std::string name_;
  PIDGuardConfig cfg_;
  std::shared_ptr<Logger> log_;
  std::string pid_file_path_;
};

// A guard named `name` (the runner's name; also the PID file's base name).
// Touches no file. Fails when `cfg.pid_dir` is empty or `name` is not a
// plain file name. A null logger is replaced by a discarding one.
base::Result<PIDGuard> NewPIDGuard(std::string name, PIDGuardConfig cfg, std::shared_ptr<Logger> log);

// Removes the PID files of `dir` that name no running process or hold no
// valid PID (logged at info level). Entries without the ".pid" suffix,
// directories and unreadable entries are left alone; executable names are
// not compared. Returns silently when the directory cannot be listed.
void CleanupStalePIDFiles(const std::string& dir, Logger& log);

// Trims white space, removes one trailing ".exe" and lower-cases.
std::string NormalizeImageName(std::string_view name);
// Whether image name `image` is executable `name`: after normalising both,
// equal or `name` followed by kVersionSeparator (a versioned executable of
// the component, "quorvel-monitoring@<build>"; "quorvel-monitoring2" and
// "quorvel-monitoring-helper" are other programs). An empty name matches.
bool ImageNameMatches(std::string_view image, std::string_view name);
// PIDs of the listed processes whose image matches one of `names` (names
// that are empty after trimming are dropped), in listing order.
std::vector<std::int64_t> MatchImages(const std::vector<os::ProcessEntry>& processes,
                                      const std::vector<std::string>& names);

// PIDs of the running processes whose executable matches one of `names`.
// An empty list gives no PIDs. Fails when the process table cannot be read.
base::Result<std::vector<std::int64_t>> FindPIDsByImage(const std::vector<std::string>& names);

// Forcibly ends `pid` and all its descendants and waits for them, at most
// `bound`. No error for a PID of 0 or less or a process that was already
// gone; an error naming the PID when it still runs at the end of the bound.
base::Status KillProcessTree(const base::Context& ctx, std::int64_t pid,
                             std::chrono::nanoseconds bound = std::chrono::seconds(10));

// Whether a process with this PID runs (a zombie does not).
bool ProcessExists(std::int64_t pid);
// Full path of the process's executable; fails with an error naming the PID.
base::Result<std::string> ProcessImagePath(std::int64_t pid);
// Whether the executable of `pid` is `name` (ImageNameMatches on its file
// name). An empty name matches; an unreadable executable does not.
bool ProcessMatchesImage(std::int64_t pid, std::string_view name);

// Asks a child to end by itself (SIGTERM to it alone); when that request
// cannot be made, kills it at once and returns that kill's result. `P` is a
// process handle with `base::Status Terminate()` and `base::Status Kill()`
// (os::Process); a null handle is no error.
template <class P>
base::Status RequestGracefulStop(P* process) {
  if (process == nullptr) return base::Ok();
  if (auto s = process->Terminate(); s) return base::Ok();
  return process->Kill();
}

}  // namespace procrun
