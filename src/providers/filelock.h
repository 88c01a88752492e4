#pragma once
// The named mutex that serialises readers and writers of one shared file
// across every process of the computer that uses the same name.
//
// On this platform the mutex is an exclusive lock on a file of the lock
// directory (paths::LockDir(), which only the agent's user may write; see
// os/named_mutex.h); each acquisition is a holder of its own, also within one
// process.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "os/named_mutex.h"

namespace providers {

// Put in front of every lock name; it decides the namespace, so every
// program that shares the guarded files uses the same one.
inline constexpr std::string_view kFileLockPrefix = "quorvel-";

// In the chain of the error of an acquisition that waited its whole time-out.
extern const base::Error& ErrLockTimeout;

// One held lock. Move-only; destruction releases it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // The full mutex name (prefix and lock name).
  const std::string& Name() const { return name_; }
  bool Held() const { return hold_.Held(); }
  // Releases the lock; nothing (and no error) when none is held.
  base::Status Release();

 private:
  friend base::Result<FileLock> AcquireFileLockIn(const std::string&, std::string_view, std::chrono::nanoseconds,
                                                  const base::Context&);
  FileLock(std::string name, os::NamedMutexHold hold) : name_(std::move(name)), hold_(std::move(hold)) {}
  std::string name_;
  os::NamedMutexHold hold_;
};

// Takes the lock kFileLockPrefix + `name`, waiting up to `timeout` (or until
// `ctx` ends) while another holder has it. Fails with an error naming the
// mutex: ErrLockTimeout after the wait, os::ErrUnsafeLockDirectory when the
// lock directory may be changed by another user, or the system error.
base::Result<FileLock> AcquireFileLock(std::string_view name, std::chrono::nanoseconds timeout,
                                       const base::Context& ctx = base::Context::Background());
// The same in another lock directory.
base::Result<FileLock> AcquireFileLockIn(const std::string& lock_dir, std::string_view name,
                                         std::chrono::nanoseconds timeout,
                                         const base::Context& ctx = base::Context::Background());

}  // namespace providers
