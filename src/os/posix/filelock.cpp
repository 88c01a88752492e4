// Byte-range locks as open-file-description locks (F_OFD_SETLK): unlike
// classic POSIX record locks they conflict between descriptors of one
// process and are not dropped when some other descriptor of the file closes.
#include "os/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"

namespace os {

// Also returned when the holder is another open of the file in this same process, since OFD locks
// belong to the open, not to the process.
const base::Error ErrLockViolation("the file region is locked by another process");
const base::Error ErrExchangeUnsupported("the file system cannot exchange two names");

namespace {

// Sets or clears a lock without waiting for a holder to let go. A length of 0 reaches to the end
// of the file, however far it grows.
base::Status SetLock(int fd, short type, std::int64_t offset, std::int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for OFD locks
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    // POSIX allows either errno for a conflicting lock. An unlock cannot conflict, so there they
    // count as plain errors.
    if (type != F_UNLCK && (errno == EAGAIN || errno == EACCES)) return base::Fail(ErrLockViolation);
    return base::Fail(base::ErrnoError(type == F_UNLCK ? "unlock" : "lock", errno));
  }
  return base::Ok();
}

}  // namespace

LockFile::~LockFile() { Close(); }

// The mode matters only when the file is created, and the umask reduces it. O_NOFOLLOW makes the
// open fail if the last path component is a symbolic link.
base::Result<std::unique_ptr<LockFile>> LockFile::Open(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(base::ErrnoError("open", errno));
  return std::unique_ptr<LockFile>(new LockFile(path, fd));
}

// The new file shares the directory of `path`, so that a later rename or exchange stays within one
// file system. For /a/cfg the name is /a/.cfg.tmp followed by 16 hex digits.
base::Result<std::unique_ptr<LockFile>> LockFile::CreateBeside(const std::string& path, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = base::Dir(path);
  const std::string name = base::Base(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = base::JoinPath({dir, fmt::format(".{}.tmp{:016x}", name, rng())});
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
      // O_EXCL refuses a name that exists, so a collision just draws another number.
      if (errno == EEXIST) continue;
      return base::Fail(base::ErrnoError("create", errno));
    }
    // From here the object closes the descriptor on an early return, but the name must be unlinked
    // by hand.
    std::unique_ptr<LockFile> f(new LockFile(tmp, fd));
    // open() applied the umask: 0666 under umask 022 became 0644. This sets the exact bits.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("chmod", e));
    }
    return f;
  }
  return base::Fail("create: no free temporary name");
}

// Asks whether a write lock would fit, because that conflicts with shared and exclusive locks
// alike. Locks taken through this same object do not conflict and show as kNone. The answer may be
// outdated as soon as it is returned.
base::Result<LockHolder> LockFile::Holder(std::int64_t offset, std::int64_t length) {
  if (fd_ < 0) return base::Fail("lock query: file is closed");
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) return base::Fail(base::ErrnoError("lock query", errno));
  switch (fl.l_type) {
    case F_UNLCK:
      return LockHolder::kNone;
    case F_RDLCK:
      return LockHolder::kShared;
    default:
      return LockHolder::kExclusive;
  }
}

base::Result<FileAccess> LockFile::Access() {
  if (fd_ < 0) return base::Fail("stat: file is closed");
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::ErrnoError("stat", errno));
  FileAccess a;
  a.kind = S_ISREG(st.st_mode) ? FileAccess::Kind::kFile : FileAccess::Kind::kOther;
  // Device and inode together identify the file whatever name it goes by.
  a.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  a.owner = st.st_uid;
  a.owned_by_current_user = st.st_uid == ::geteuid();
  a.mode = st.st_mode & 07777;
  return a;
}

// Swaps both names in one step, so `target` is never missing; both must exist. Afterwards path_
// follows the open file to `target`, and the returned name holds what `target` held before.
base::Result<std::string> LockFile::ExchangeWith(const std::string& target) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return base::Fail(ErrExchangeUnsupported);
    return base::Fail(base::ErrnoError("exchange", errno));
  }
  std::string former = std::move(path_);
  path_ = target;
  return former;
}

// Replaces an existing target atomically. Descriptor and locks stay as they are, since they belong
// to the open file and not to its name.
base::Status LockFile::RenameTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return base::Fail(base::ErrnoError("rename", errno));
  path_ = target;
  return base::Ok();
}

base::Status LockFile::TryLockExclusive(std::int64_t offset, std::int64_t length) {
  if (fd_ < 0) return base::Fail("lock: file is closed");
  return SetLock(fd_, F_WRLCK, offset, length);
}

base::Status LockFile::Unlock(std::int64_t offset, std::int64_t length) {
  if (fd_ < 0) return base::Fail("unlock: file is closed");
  return SetLock(fd_, F_UNLCK, offset, length);
}

// Does not move the file offset: a Write after shrinking needs a Seek first, or it leaves a gap of
// zeros.
base::Status LockFile::Truncate(std::int64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("truncate", errno));
  }
  return base::Ok();
}

base::Status LockFile::Seek(std::int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek", errno));
  return base::Ok();
}

base::Status LockFile::Write(std::string_view data) { return base::WriteAll(fd_, data); }

base::Status LockFile::Sync() {
  if (::fsync(fd_) != 0) return base::Fail(base::ErrnoError("sync", errno));
  return base::Ok();
}

// May be called repeatedly. The -1 is what the closed-file checks in the other methods look for.
void LockFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace os
