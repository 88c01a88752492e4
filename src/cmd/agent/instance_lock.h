#pragma once
// The single-instance lock: one lock file per computer
// (<install root>/quorvel/lock/agent.lock), held for the life of the agent.
//
// The lock is an exclusive lock on the one byte at offset 4096, taken
// without waiting; the file's start holds the holder's PID and a newline,
// outside the locked byte. The PID is written only once the lock is held.
// The file is never deleted. The lock ends when the holder releases it,
// closes it or ends in any way.
//
// Any lock on the byte keeps the agent from starting, and a shared lock
// needs only read access: so the lock file (0600) and its directory (0700)
// are private to the agent's user. A directory open to others is
// tightened; a lock file that others could open (left by an earlier
// version), or that another user's process holds a shared lock on, is
// replaced in one step by a new private one, so whatever they hold is on a
// file that no longer counts. Only a lock directory that cannot be made
// private (another user's, not a directory) stops the start.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/filelock.h"

namespace cmdagent {

// Another process holds the instance lock. AcquireInstanceLock returns
// exactly this value; callers test with err.Is(ErrAlreadyRunning), which
// also sees it through wraps.
extern const base::Error ErrAlreadyRunning;

inline constexpr std::int64_t kLockOffset = 4096;
inline constexpr std::int64_t kLockLength = 1;

class InstanceLock {
 public:
  InstanceLock(std::string path, std::unique_ptr<os::LockFile> file, std::vector<std::string> notes = {})
      : path_(std::move(path)), file_(std::move(file)), notes_(std::move(notes)) {}
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Unlocks and closes the file; the file stays on disk with the PID.
  // Safe to call again.
  void Release();

  const std::string& Path() const { return path_; }
  // What was made private on the way (one line each), for the log.
  const std::vector<std::string>& Notes() const { return notes_; }

 private:
  std::string path_;
  std::unique_ptr<os::LockFile> file_;
  std::vector<std::string> notes_;
};

// Takes the lock at paths::LockFile(), creating its directory (0700, missing
// parents 0755) and the file (0600) when missing. ErrAlreadyRunning when
// another agent holds it; other failures name the lock file and the reason.
base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock();

}  // namespace cmdagent
