#include "cmd/agent/instance_lock.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "paths/paths.h"

namespace cmdagent {

const base::Error ErrAlreadyRunning("another instance of the agent is already running");

namespace {

base::Status LockFileExclusive(os::LockFile& f) { return f.TryLockExclusive(kLockOffset, kLockLength); }

base::Status UnlockFile(os::LockFile& f) { return f.Unlock(kLockOffset, kLockLength); }

base::Status WritePID(os::LockFile& f) {
  if (auto st = f.Truncate(0); !st) return base::FailWrap(st.error(), "empty lock file");
  if (auto st = f.Seek(0); !st) return base::FailWrap(st.error(), "rewind lock file");
  if (auto st = f.Write(fmt::format("{}\n", ::getpid())); !st) return base::FailWrap(st.error(), "write PID");
  if (auto st = f.Sync(); !st) return base::FailWrap(st.error(), "flush lock file");
  return base::Ok();
}

}  // namespace

void InstanceLock::Release() {
  if (!file_) return;
  (void)UnlockFile(*file_);
  file_->Close();
  file_.reset();
}

base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock() {
  const std::string path = paths::LockFile();
  if (auto st = base::MakeDirs(base::Dir(path), 0755); !st) {
    return base::FailWrap(st.error(), "instance lock {}: create directory", path);
  }
  auto file = os::LockFile::Open(path, 0644);
  if (!file) return base::FailWrap(file.error(), "instance lock {}", path);
  os::LockFile& f = **file;
  if (auto st = LockFileExclusive(f); !st) {
    f.Close();
    if (st.error().Is(os::ErrLockViolation)) return base::Fail(ErrAlreadyRunning);
    return base::FailWrap(st.error(), "instance lock {}", path);
  }
  if (auto st = WritePID(f); !st) {
    (void)UnlockFile(f);
    f.Close();
    return base::FailWrap(st.error(), "instance lock {}", path);
  }
  return std::make_unique<InstanceLock>(path, std::move(*file));
}

}  // namespace cmdagent
