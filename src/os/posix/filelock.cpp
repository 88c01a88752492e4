// Byte-range locks as open-file-description locks (F_OFD_SETLK): unlike
// classic POSIX record locks they conflict between descriptors of one
// process and are not dropped when some other descriptor of the file closes.
#include "os/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace os {

const base::Error ErrLockViolation("the file region is locked by another process");

namespace {

base::Status SetLock(int fd, short type, std::int64_t offset, std::int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for OFD locks
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (type != F_UNLCK && (errno == EAGAIN || errno == EACCES)) return base::Fail(ErrLockViolation);
    return base::Fail(base::ErrnoError(type == F_UNLCK ? "unlock" : "lock", errno));
  }
  return base::Ok();
}

}  // namespace

LockFile::~LockFile() { Close(); }

base::Result<std::unique_ptr<LockFile>> LockFile::Open(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(base::ErrnoError("open", errno));
  return std::unique_ptr<LockFile>(new LockFile(path, fd));
}

base::Status LockFile::TryLockExclusive(std::int64_t offset, std::int64_t length) {
  if (fd_ < 0) return base::Fail("lock: file is closed");
  return SetLock(fd_, F_WRLCK, offset, length);
}

base::Status LockFile::Unlock(std::int64_t offset, std::int64_t length) {
  if (fd_ < 0) return base::Fail("unlock: file is closed");
  return SetLock(fd_, F_UNLCK, offset, length);
}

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

void LockFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace os
