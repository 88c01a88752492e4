/*
 * Takes named locks by putting a shared prefix before the name and leaving waiting and holding to
 * the os mutex layer; the hold moves into the returned FileLock.
 */
#include "providers/filelock.h"

#include "paths/paths.h"

namespace providers {

// The same object as the mutex layer's error, so Is() matches under both names.
const base::Error& ErrLockTimeout = os::ErrMutexTimeout;

base::Status FileLock::Release() { return hold_.Release(); }

base::Result<FileLock> AcquireFileLock(std::string_view name, std::chrono::nanoseconds timeout,
                                       const base::Context& ctx) {
  return AcquireFileLockIn(paths::LockDir(), name, timeout, ctx);
}

base::Result<FileLock> AcquireFileLockIn(const std::string& lock_dir, std::string_view name,
                                         std::chrono::nanoseconds timeout, const base::Context& ctx) {
  std::string full(kFileLockPrefix);
  full.append(name);
  // The mutex layer's errors name the mutex already.
  os::NamedMutexHold hold = QV_TRY(os::AcquireNamedMutex(ctx, lock_dir, full, timeout));
  return FileLock(std::move(full), std::move(hold));
}

}  // namespace providers
