#pragma once
// The single-instance lock: one lock file per computer
// (<install root>/quorvel/lock/agent.lock), held for the life of the agent.
//
// The lock is an exclusive lock on the one byte at offset 4096, taken
// without waiting; the file's start holds the holder's PID and a newline,
// outside the locked byte, so anyone can read who holds it. The PID is
// written only once the lock is held. The file is never deleted. The lock
// ends when the holder releases it, closes it or ends in any way.

#include <memory>
#include <string>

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
  InstanceLock(std::string path, std::unique_ptr<os::LockFile> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Unlocks and closes the file; the file stays on disk with the PID.
  // Safe to call again.
  void Release();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<os::LockFile> file_;
};

// Takes the lock at paths::LockFile(), creating its directory (0755) and
// the file (0644) when missing. ErrAlreadyRunning when another process
// holds it; other failures name the lock file and the failing step.
base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock();

}  // namespace cmdagent
