#pragma once
// The named-mutex stand-in: an exclusive flock(2) lock on one file of a lock
// directory that only this process's user may write.
//
// Every acquisition opens the lock file anew, so two acquisitions conflict
// whether they come from one process or from two; the lock ends when it is
// released, when its descriptor is closed or when the process ends, however
// it ends. Lock files are never removed: removing one while another process
// waits on it would let two holders lock different files of one name.
//
// The directory is the mutex namespace. Anyone who could create files in it
// could take a mutex before the agent does and hold every reader and writer
// off, so a directory that another user owns or may write to is refused, as
// is a lock file that another user owns or that is not a regular file.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace os {

// The mutex stayed held by someone else for the whole wait.
extern const base::Error ErrMutexTimeout;
// The lock directory or lock file may be changed by another user.
extern const base::Error ErrUnsafeLockDirectory;

// One held mutex. Move-only; destruction releases it.
class NamedMutexHold {
 public:
  NamedMutexHold() = default;
  NamedMutexHold(NamedMutexHold&&) noexcept = default;
  NamedMutexHold& operator=(NamedMutexHold&& other) noexcept {
    if (this != &other) {
      (void)Release();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~NamedMutexHold() { (void)Release(); }

  bool Held() const { return static_cast<bool>(fd_); }
  // Unlocks and closes the lock file; nothing when not held. The descriptor
  // is closed even when the unlock fails (which ends the lock too).
  base::Status Release();

 private:
  friend base::Result<NamedMutexHold> AcquireNamedMutex(const base::Context&, const std::string&,
                                                        std::string_view, std::chrono::nanoseconds);
  explicit NamedMutexHold(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// True for names that can be mutex names: 1 to 200 characters of letters,
// digits, '.', '_' and '-', not beginning with '.'.
bool ValidMutexName(std::string_view name);

// Creates `dir` (mode 0700, missing parents 0755) when it does not exist and
// checks that it is a directory (not a link) owned by this process's
// effective user that no group or other user may write to. Fails with
// ErrUnsafeLockDirectory in the chain when it is not.
base::Status PrepareLockDirectory(const std::string& dir);

// Takes the mutex `name` of the lock directory `dir` (prepared as above):
// opens (creating, mode 0600) the file <dir>/<name>.lock and takes an
// exclusive flock on it, waiting up to `timeout` while another descriptor
// holds it. Fails with ErrMutexTimeout after the wait, with the context's
// error when `ctx` ends first, with ErrUnsafeLockDirectory for a directory
// or lock file that others may change, and with an error naming the mutex
// for a name that is not ValidMutexName.
base::Result<NamedMutexHold> AcquireNamedMutex(const base::Context& ctx, const std::string& dir,
                                               std::string_view name, std::chrono::nanoseconds timeout);

}  // namespace os
